/*
 * Builds small per-bin tables once in make, then evaluates each row's x_i' M x_i and x_i' D[:, c]
 * by looking up its bins and contracting the tables with its local coordinates. make first checks
 * the shapes of M and D, the total table size and a cost comparison against the model-matrix
 * products, and only then builds the tables. rows zeroes its outputs and lets fixed-size kernels,
 * chosen by each term's dimension, add every term pair's and every term's share. Each row's result
 * reads only that row's coordinates and bins.
 */
#include "inner/local_row_products.hpp"

#include <cassert>

namespace zelvo {
namespace {

// V_s[b] A for the p x q matrix A restricted to the rows cols_s: d_s x q
// per bin, row-major, appended to out.
void bin_times(const LocalTerm& term, std::size_t bin, const Matrix& a, const std::vector<std::size_t>& a_cols,
               std::vector<double>& out) {
  // Each output entry (r, c) is the sum over j of V_s[bin * dim + r, j] times A(cols_s[j],
  // a_cols[c]); a bin appends dim x q values in row-major order, so successive calls lay bins end
  // to end.
  const std::size_t q = a_cols.size();
  for (std::size_t r = 0; r < term.dim; ++r) {
    const std::size_t vr = bin * term.dim + r;
    for (std::size_t c = 0; c < q; ++c) {
      double sum = 0.0;
      for (std::size_t j = 0; j < term.columns.size(); ++j)
        sum += term.bin_matrices(vr, j) * a(term.columns[j], a_cols[c]);
      out.push_back(sum);
    }
  }
}

}  // namespace

std::optional<LocalRowProducts> LocalRowProducts::make(const LocalRows& local, const Matrix& m, const Matrix& d) {
  const std::size_t p = local.num_coefs, k = d.cols(), terms = local.terms.size();
  // No terms, or an M or D whose row count differs from p, yields no tables.
  if (terms == 0 || m.rows() != p || m.cols() != p || d.rows() != p) return std::nullopt;
  // Sizes and costs first: per row sum_{s<=t} d_s d_t + k sum_s d_s against
  // the model matrix's p (p + k); the tables once, against n rows.
  std::size_t table_size = 0, per_row = 0, build = 0;
  for (std::size_t s = 0; s < terms; ++s) {
    const LocalTerm& a = local.terms[s];
    per_row += k * a.dim;
    table_size += a.num_bins * a.dim * k;
    for (std::size_t t = s; t < terms; ++t) {
      const LocalTerm& b = local.terms[t];
      table_size += a.num_bins * b.num_bins * a.dim * b.dim;
      per_row += a.dim * b.dim;
      build += a.num_bins * a.dim * a.columns.size() * b.columns.size() +
               a.num_bins * b.num_bins * a.dim * b.dim * b.columns.size();
    }
  }
  // table_size counts the doubles of every pair table plus every linear table, matching what the
  // loops below push.
  if (table_size > kMaxLocalProductTables) return std::nullopt;
  const double n = static_cast<double>(local.num_rows);
  // Per pass the local route costs n * per_row plus the one-off build. For example, one term of
  // dim 4 with k = 1 gives per_row = 16 + 4 = 20 against p (p + 1) = 420 at p = 20, so any
  // sizeable n favours the tables.
  if (!(n * static_cast<double>(per_row) + static_cast<double>(build) < n * static_cast<double>(p * (p + k))))
    return std::nullopt;

  // x' M x equals x' Msym x, and Msym is symmetric, so one table per pair s < t, weighted by 2,
  // covers both orders.
  Matrix sym(p, p);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < p; ++j) sym(i, j) = 0.5 * (m(i, j) + m(j, i));
  // All k columns of D, in order, so bin_times yields L_s[b] = V_s[b] D[cols_s, :].
  std::vector<std::size_t> d_cols(k);
  for (std::size_t c = 0; c < k; ++c) d_cols[c] = c;

  LocalRowProducts out;
  out.k_ = k;
  for (std::size_t s = 0; s < terms; ++s) {
    const LocalTerm& a = local.terms[s];
    std::vector<double> lin;
    lin.reserve(a.num_bins * a.dim * k);
    for (std::size_t b = 0; b < a.num_bins; ++b) bin_times(a, b, d, d_cols, lin);
    out.lin_.push_back(std::move(lin));
    for (std::size_t t = s; t < terms; ++t) {
      const LocalTerm& tb = local.terms[t];
      // P_b = V_s[b] Msym[cols_s, cols_t] (d_s x c_t), then P_b V_t[c]'.
      Pair pair;
      pair.s = s;
      pair.t = t;
      pair.factor = s == t ? 1.0 : 2.0;
      pair.q.reserve(a.num_bins * tb.num_bins * a.dim * tb.dim);
      const std::size_t ct = tb.columns.size();
      // left holds V_s[b] Msym[cols_s, cols_t] (dim_s x ct) and is reused for every bin c of term
      // t; q is filled in [b][c][r][e] order.
      for (std::size_t b = 0; b < a.num_bins; ++b) {
        std::vector<double> left;
        left.reserve(a.dim * ct);
        bin_times(a, b, sym, tb.columns, left);
        for (std::size_t c = 0; c < tb.num_bins; ++c) {
          for (std::size_t r = 0; r < a.dim; ++r) {
            for (std::size_t e = 0; e < tb.dim; ++e) {
              double sum = 0.0;
              for (std::size_t j = 0; j < ct; ++j) sum += left[r * ct + j] * tb.bin_matrices(c * tb.dim + e, j);
              pair.q.push_back(sum);
            }
          }
        }
      }
      out.pairs_.push_back(std::move(pair));
    }
  }
  return out;
}

namespace {

// quad[i] += factor u_s' Q[b_s, b_t] u_t over count rows from row begin.
template <std::size_t DS, std::size_t DT>
void add_pair_rows(const LocalTerm& a, const LocalTerm& b, const double* table, double factor, std::size_t begin,
                   std::size_t count, double* quad) {
  const std::size_t nbt = b.num_bins;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t row = begin + i;
    const double* ua = a.coords.data() + row * DS;
    const double* ub = b.coords.data() + row * DT;
    // Same [b][c] block order as make: block (b_s * nb_t + b_t), each of DS * DT values.
    const double* q = table + (std::size_t{a.bins[row]} * nbt + b.bins[row]) * DS * DT;
    double sum = 0.0;
    for (std::size_t r = 0; r < DS; ++r) {
      double inner = 0.0;
      for (std::size_t e = 0; e < DT; ++e) inner += q[r * DT + e] * ub[e];
      sum += ua[r] * inner;
    }
    quad[i] += factor * sum;
  }
}

// lin[c][i] += u_s' L[b_s][:, c] over count rows from row begin.
template <std::size_t D>
void add_lin_rows(const LocalTerm& a, const double* table, std::size_t k, std::size_t begin, std::size_t count,
                  const std::vector<double*>& lin) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t row = begin + i;
    const double* u = a.coords.data() + row * D;
    const double* l = table + std::size_t{a.bins[row]} * D * k;
    for (std::size_t c = 0; c < k; ++c) {
      double sum = 0.0;
      for (std::size_t r = 0; r < D; ++r) sum += u[r] * l[r * k + c];
      lin[c][i] += sum;
    }
  }
}

// Dimension 1 selects slot 0, 4 selects slot 1, and every other dimension selects slot 2, the
// 16-wide kernels.
std::size_t dim_slot(std::size_t d) { return d == 1 ? 0 : d == 4 ? 1 : 2; }

using PairKernel = void (*)(const LocalTerm&, const LocalTerm&, const double*, double, std::size_t, std::size_t,
                            double*);
using LinKernel = void (*)(const LocalTerm&, const double*, std::size_t, std::size_t, std::size_t,
                           const std::vector<double*>&);
constexpr PairKernel kPairKernels[3][3] = {
    {add_pair_rows<1, 1>, add_pair_rows<1, 4>, add_pair_rows<1, 16>},
    {add_pair_rows<4, 1>, add_pair_rows<4, 4>, add_pair_rows<4, 16>},
    {add_pair_rows<16, 1>, add_pair_rows<16, 4>, add_pair_rows<16, 16>}};
constexpr LinKernel kLinKernels[3] = {add_lin_rows<1>, add_lin_rows<4>, add_lin_rows<16>};

}  // namespace

void LocalRowProducts::rows(const LocalRows& rows, std::size_t begin, std::size_t count, double* quad,
                            const std::vector<double*>& lin) const {
  assert(lin.size() == k_);
  // The pair kernels only add into quad, so it must start at zero.
  for (std::size_t i = 0; i < count; ++i) quad[i] = 0.0;
  for (const Pair& pair : pairs_) {
    const LocalTerm& a = rows.terms[pair.s];
    const LocalTerm& b = rows.terms[pair.t];
    // a and b come from rows, not from the local form used by make, so rows must keep that form's
    // term order, dimensions and bin counts.
    kPairKernels[dim_slot(a.dim)][dim_slot(b.dim)](a, b, pair.q.data(), pair.factor, begin, count, quad);
  }
  for (std::size_t c = 0; c < k_; ++c)
    for (std::size_t i = 0; i < count; ++i) lin[c][i] = 0.0;
  for (std::size_t s = 0; s < rows.terms.size(); ++s) {
    const LocalTerm& a = rows.terms[s];
    // lin_[s] was built in the same term order as rows.terms.
    kLinKernels[dim_slot(a.dim)](a, lin_[s].data(), k_, begin, count, lin);
  }
}

}  // namespace zelvo
