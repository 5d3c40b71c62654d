#include "inner/local_gram.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "inner/weighted_products.hpp"
#include "numerics/blas.hpp"
#include "numerics/hot_clones.hpp"

// Every function taking or returning a vector type here is inlined into its
// caller, so the ABI note about passing them without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zelvo {
namespace {

int as_int(std::size_t v) { return static_cast<int>(v); }

// A row's table updates read and write scattered entries, where the
// model-matrix Gram streams its row through registers: one local
// multiply-add is counted as this many of the model-matrix route's.
constexpr double kLocalRowCost = 1.5;

// The rows of one term within a block.
struct TermRows {
  const double* u;          // dim coordinates per row
  const std::uint32_t* bin;
};

TermRows term_rows(const LocalTerm& term, std::size_t begin) {
  return {term.coords.data() + begin * term.dim, term.bins.data() + begin};
}

// Four doubles; on a baseline build the compiler splits it into two SSE2
// registers, on an AVX2 clone it is one register. Loads and stores go
// through memcpy, so the table updates are vector code whatever the
// compiler can prove about aliasing.
typedef double Lane4 __attribute__((vector_size(32)));

__attribute__((always_inline)) inline Lane4 load4(const double* p) {
  Lane4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((always_inline)) inline void store4(double* p, const Lane4& v) { std::memcpy(p, &v, sizeof v); }

// row[0, DT) += wa * ut[0, DT).
template <std::size_t DT>
__attribute__((always_inline)) inline void add_scaled(double* row, double wa, const double* ut) {
  if constexpr (DT % 4 == 0) {
    for (std::size_t q = 0; q < DT; q += 4) store4(row + q, load4(row + q) + wa * load4(ut + q));
  } else {
    for (std::size_t b = 0; b < DT; ++b) row[b] += wa * ut[b];
  }
}

// table[bin_s][bin_t][a][b] += w_i u_s[a] u_t[b] for the listed rows of two
// different terms, bins_t the second term's bin count: each bin pair's
// DS x DT block is contiguous, so a row's update touches as few cache lines
// as it can.
template <std::size_t DS, std::size_t DT>
__attribute__((always_inline)) inline void add_pair(const std::uint32_t* idx, std::size_t count, const double* w,
                                                    const TermRows& s, const TermRows& t, std::size_t bins_t,
                                                    double* table) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t i = idx[r];
    const double* us = s.u + i * DS;
    const double* ut = t.u + i * DT;
    double* c = table + (std::size_t{s.bin[i]} * bins_t + std::size_t{t.bin[i]}) * (DS * DT);
    const double wi = w[i];
    for (std::size_t a = 0; a < DS; ++a) add_scaled<DT>(c + a * DT, wi * us[a], ut);
  }
}

// One term with itself: table[bin][a][b] += w_i u[a] u[b] (one D x D block
// per bin) and, with kCross, cross[bin][a] += wz_i u[a], in one sweep over
// the rows.
template <std::size_t D, bool kCross>
__attribute__((always_inline)) inline void add_diagonal(const std::uint32_t* idx, std::size_t count, const double* w,
                                                        const double* wz, const TermRows& s, double* table,
                                                        double* cross) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::size_t i = idx[r];
    const double* u = s.u + i * D;
    const std::size_t bin = s.bin[i];
    double* c = table + bin * (D * D);
    const double wi = w[i];
    if constexpr (D % 4 == 0) {
      // Row a of the symmetric block up to the end of a's own lane: the
      // entries right of it are mirrored in at the finalisation.
      for (std::size_t a = 0; a < D; ++a) {
        const double wa = wi * u[a];
        double* row = c + a * D;
        for (std::size_t q = 0; q <= (a & ~std::size_t{3}); q += 4) store4(row + q, load4(row + q) + wa * load4(u + q));
      }
    } else {
      for (std::size_t a = 0; a < D; ++a) add_scaled<D>(c + a * D, wi * u[a], u);
    }
    if constexpr (kCross) add_scaled<D>(cross + bin * D, wz[i], u);
  }
}

// The entries a diagonal block's row updates leave out: (a, b) for b past
// the end of a's lane, from (b, a).
void mirror_diagonal_blocks(const LocalTerm& term, double* c) {
  const std::size_t d = term.dim;
  for (std::size_t bin = 0; bin < term.num_bins; ++bin) {
    double* block = c + bin * d * d;
    for (std::size_t a = 0; a < d; ++a)
      for (std::size_t b = (a | 3) + 1; b < d; ++b) block[a * d + b] = block[b * d + a];
  }
}

using PairKernel = void (*)(const std::uint32_t*, std::size_t, const double*, const TermRows&, const TermRows&,
                            std::size_t, double*);
using DiagonalKernel = void (*)(const std::uint32_t*, std::size_t, const double*, const double*, const TermRows&,
                                double*, double*);

std::size_t dim_index(std::size_t d) {
  if (d == 1) return 0;
  if (d == 4) return 1;
  assert(d == 16);
  return 2;
}

template <std::size_t DS, std::size_t DT>
ZELVO_HOT_CLONES void cross_pair(const std::uint32_t* idx, std::size_t count, const double* w, const TermRows& s,
                                const TermRows& t, std::size_t bins_t, double* table) {
  add_pair<DS, DT>(idx, count, w, s, t, bins_t, table);
}

template <std::size_t D, bool kCross>
ZELVO_HOT_CLONES void diagonal_pair(const std::uint32_t* idx, std::size_t count, const double* w, const double* wz,
                                   const TermRows& s, double* table, double* cross) {
  add_diagonal<D, kCross>(idx, count, w, wz, s, table, cross);
}

PairKernel pair_kernel(std::size_t ds, std::size_t dt) {
  static const PairKernel kernels[3][3] = {
      {cross_pair<1, 1>, cross_pair<1, 4>, cross_pair<1, 16>},
      {cross_pair<4, 1>, cross_pair<4, 4>, cross_pair<4, 16>},
      {cross_pair<16, 1>, cross_pair<16, 4>, cross_pair<16, 16>},
  };
  return kernels[dim_index(ds)][dim_index(dt)];
}

DiagonalKernel diagonal_kernel(std::size_t d, bool cross) {
  static const DiagonalKernel kernels[2][3] = {
      {diagonal_pair<1, false>, diagonal_pair<4, false>, diagonal_pair<16, false>},
      {diagonal_pair<1, true>, diagonal_pair<4, true>, diagonal_pair<16, true>},
  };
  return kernels[cross ? 1 : 0][dim_index(d)];
}

std::size_t pair_table_size(const LocalTerm& s, const LocalTerm& t, bool diagonal) {
  if (diagonal) return s.num_bins * s.dim * s.dim;
  return s.num_bins * s.dim * t.num_bins * t.dim;
}

// G (w_s x w_t) = Vs' C Vt for the pair table of terms s and t (blocks by
// bin pair, see add_pair) and their stacked bin matrices: C is laid out as
// a (bins_s d_s) x (bins_t d_t) matrix first.
Matrix sandwich(const LocalTerm& ts, const double* table, const LocalTerm& tt) {
  const Matrix& vs = ts.bin_matrices;
  const Matrix& vt = tt.bin_matrices;
  const std::size_t rows_s = vs.rows(), rows_t = vt.rows(), ds = ts.dim, dt = tt.dim;
  Matrix c(rows_s, rows_t);
  for (std::size_t bs = 0; bs < ts.num_bins; ++bs)
    for (std::size_t bt = 0; bt < tt.num_bins; ++bt) {
      const double* block = table + (bs * tt.num_bins + bt) * ds * dt;
      for (std::size_t a = 0; a < ds; ++a)
        for (std::size_t b = 0; b < dt; ++b) c(bs * ds + a, bt * dt + b) = block[a * dt + b];
    }
  Matrix cv(rows_s, vt.cols(), 0.0), out(vs.cols(), vt.cols(), 0.0);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, as_int(rows_s), as_int(vt.cols()), as_int(rows_t), 1.0,
              c.data(), as_int(rows_t), vt.data(), as_int(vt.cols()), 0.0, cv.data(), as_int(vt.cols()));
  cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, as_int(vs.cols()), as_int(vt.cols()), as_int(rows_s), 1.0,
              vs.data(), as_int(vs.cols()), cv.data(), as_int(vt.cols()), 0.0, out.data(), as_int(vt.cols()));
  return out;
}

// The same for a diagonal pair, whose C is block diagonal (one d x d block
// per bin): C V bin by bin, then one product over all bins.
Matrix diagonal_sandwich(const LocalTerm& term, const double* c) {
  const std::size_t d = term.dim, w = term.columns.size();
  const Matrix& v = term.bin_matrices;
  Matrix cv(term.num_bins * d, w, 0.0), out(w, w, 0.0);
  for (std::size_t b = 0; b < term.num_bins; ++b) {
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, as_int(d), as_int(w), as_int(d), 1.0, c + b * d * d,
                as_int(d), v.row(b * d), as_int(w), 0.0, cv.row(b * d), as_int(w));
  }
  cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, as_int(w), as_int(w), as_int(term.num_bins * d), 1.0,
              v.data(), as_int(w), cv.data(), as_int(w), 0.0, out.data(), as_int(w));
  return out;
}

// X'v (p values) from the summed per-bin tables c_s (term s's at
// total + offset[s]): block s is V_s' c_s.
void cross_from_tables(const LocalRows& local, const double* total, const std::vector<std::size_t>& offset,
                       Vector& cross) {
  cross.assign(local.num_coefs, 0.0);
  for (std::size_t s = 0; s < local.terms.size(); ++s) {
    const LocalTerm& a = local.terms[s];
    const double* c = total + offset[s];
    const Matrix& v = a.bin_matrices;
    for (std::size_t j = 0; j < a.columns.size(); ++j) {
      double sum = 0.0;
      for (std::size_t r = 0; r < v.rows(); ++r) sum += c[r] * v(r, j);
      cross[a.columns[j]] = sum;
    }
  }
}

}  // namespace

bool local_gram_layout(const LocalRows& local, bool with_cross, LocalGramLayout& layout) {
  const std::size_t m = local.terms.size();
  layout = LocalGramLayout{};
  layout.num_terms = m;
  layout.pair_offset.assign(m * m, 0);
  std::size_t at = 0;
  for (std::size_t s = 0; s < m; ++s) {
    for (std::size_t t = s; t < m; ++t) {
      const std::size_t size = pair_table_size(local.terms[s], local.terms[t], s == t);
      if (size > kMaxLocalPairTable) return false;
      layout.pair_offset[s * m + t] = at;
      at += size;
    }
  }
  layout.gram_size = at;
  layout.cross_offset.assign(m, 0);
  if (with_cross) {
    for (std::size_t s = 0; s < m; ++s) {
      layout.cross_offset[s] = at;
      at += local.terms[s].num_bins * local.terms[s].dim;
    }
  }
  layout.total_size = at;
  return at <= kMaxLocalTables;
}

bool local_gram_pays(const LocalRows& local, const LocalGramLayout& layout, std::size_t num_tasks) {
  const std::size_t p = local.num_coefs;
  double row_local = 0.0, finalise = 0.0;
  for (std::size_t s = 0; s < local.terms.size(); ++s) {
    const LocalTerm& a = local.terms[s];
    const double rows_a = static_cast<double>(a.num_bins * a.dim), wa = static_cast<double>(a.columns.size());
    // A diagonal block's rows stop at the end of their own lane of four.
    std::size_t diagonal_row = 0;
    for (std::size_t r = 0; r < a.dim; ++r) diagonal_row += std::min(a.dim, (r | 3) + 1);
    row_local += static_cast<double>(diagonal_row + a.dim);
    finalise += rows_a * static_cast<double>(a.dim) * wa + rows_a * wa * wa;
    for (std::size_t t = s + 1; t < local.terms.size(); ++t) {
      const LocalTerm& b = local.terms[t];
      const double rows_b = static_cast<double>(b.num_bins * b.dim), wb = static_cast<double>(b.columns.size());
      row_local += static_cast<double>(a.dim * b.dim);
      finalise += rows_a * rows_b * wb + rows_a * wa * wb;
    }
  }
  const double n = static_cast<double>(local.num_rows);
  const double local_cost =
      n * kLocalRowCost * row_local + static_cast<double>(num_tasks * layout.total_size) + finalise;
  const double dense_cost = n * static_cast<double>(p * (p + 1) / 2 + p);
  return local_cost < dense_cost;
}

LocalGramTables::LocalGramTables(const LocalGramLayout& layout, bool with_cross)
    : layout_(&layout), with_cross_(with_cross) {}

void LocalGramTables::add(const LocalRows& local, std::size_t begin, std::size_t rows, const double* w,
                          const double* wz) {
  const LocalGramLayout& layout = *layout_;
  // Allocated by the task that fills it, on first use.
  if (values_.empty()) values_.assign(with_cross_ ? layout.total_size : layout.gram_size, 0.0);
  const std::size_t m = local.terms.size();
  std::uint32_t idx[kBlockRows];
  thread_local std::vector<TermRows> terms;
  terms.resize(m);
  for (std::size_t b0 = 0; b0 < rows; b0 += kBlockRows) {
    const std::size_t count = std::min(rows, b0 + kBlockRows) - b0;
    // Zero weights skip their rows outright.
    std::size_t active = 0;
    for (std::size_t r = 0; r < count; ++r) {
      idx[active] = static_cast<std::uint32_t>(r);
      active += w[b0 + r] != 0.0 ? 1 : 0;
    }
    for (std::size_t s = 0; s < m; ++s) terms[s] = term_rows(local.terms[s], begin + b0);
    for (std::size_t s = 0; s < m; ++s) {
      const LocalTerm& a = local.terms[s];
      diagonal_kernel(a.dim, with_cross_)(idx, active, w + b0, with_cross_ ? wz + b0 : nullptr, terms[s],
                                          values_.data() + layout.pair_offset[s * m + s],
                                          values_.data() + layout.cross_offset[s]);
      for (std::size_t t = s + 1; t < m; ++t) {
        const LocalTerm& b = local.terms[t];
        pair_kernel(a.dim, b.dim)(idx, active, w + b0, terms[s], terms[t], b.num_bins,
                                  values_.data() + layout.pair_offset[s * m + t]);
      }
    }
  }
}

void finalise_local_gram(const LocalRows& local, const LocalGramLayout& layout, std::vector<LocalGramTables>& parts,
                         Matrix& gram, Vector* cross) {
  const std::size_t p = local.num_coefs, m = local.terms.size();
  std::vector<double> total(cross ? layout.total_size : layout.gram_size, 0.0);
  for (const LocalGramTables& part : parts) {
    // A task skipped by a cancellation has no tables; the caller's next
    // check ends the fit.
    if (part.values().size() != total.size()) continue;
    for (std::size_t e = 0; e < total.size(); ++e) total[e] += part.values()[e];
  }
  gram = Matrix(p, p, 0.0);
  // Entry (i, j) of a block goes to the lower triangle of the Gram.
  auto put = [&](std::size_t i, std::size_t j, double v) { gram(std::max(i, j), std::min(i, j)) = v; };
  for (std::size_t s = 0; s < m; ++s) {
    const LocalTerm& a = local.terms[s];
    mirror_diagonal_blocks(a, total.data() + layout.pair_offset[s * m + s]);
    const Matrix diagonal = diagonal_sandwich(a, total.data() + layout.pair_offset[s * m + s]);
    for (std::size_t i = 0; i < a.columns.size(); ++i)
      for (std::size_t j = 0; j <= i; ++j) put(a.columns[i], a.columns[j], diagonal(i, j));
    for (std::size_t t = s + 1; t < m; ++t) {
      const LocalTerm& b = local.terms[t];
      const Matrix block = sandwich(a, total.data() + layout.pair_offset[s * m + t], b);
      for (std::size_t i = 0; i < a.columns.size(); ++i)
        for (std::size_t j = 0; j < b.columns.size(); ++j) put(a.columns[i], b.columns[j], block(i, j));
    }
  }
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < i; ++j) gram(j, i) = gram(i, j);
  if (cross) cross_from_tables(local, total.data(), layout.cross_offset, *cross);
}

LocalLinearPredictor::LocalLinearPredictor(const LocalRows& local, const Vector& beta) : local_(local) {
  bin_values_.reserve(local.terms.size());
  for (const LocalTerm& term : local.terms) {
    const Matrix& v = term.bin_matrices;
    Vector g(v.rows(), 0.0);
    for (std::size_t r = 0; r < v.rows(); ++r) {
      double sum = 0.0;
      for (std::size_t c = 0; c < term.columns.size(); ++c) sum += v(r, c) * beta[term.columns[c]];
      g[r] = sum;
    }
    bin_values_.push_back(std::move(g));
  }
}

namespace {

// eta[r] (= or +=) u_r' g[bin_r], the sum over a in order.
template <std::size_t D>
ZELVO_HOT_CLONES void add_term_eta(const double* u, const std::uint32_t* bin, const double* g, std::size_t count,
                                  bool first, double* eta) {
  for (std::size_t r = 0; r < count; ++r) {
    const double* gb = g + std::size_t{bin[r]} * D;
    const double* ur = u + r * D;
    double sum = 0.0;
    for (std::size_t a = 0; a < D; ++a) sum += ur[a] * gb[a];
    eta[r] = first ? sum : eta[r] + sum;
  }
}

}  // namespace

void LocalLinearPredictor::rows(std::size_t begin, std::size_t count, double* eta) const {
  rows(local_, begin, count, eta);
}

void LocalLinearPredictor::rows(const LocalRows& local, std::size_t begin, std::size_t count, double* eta) const {
  assert(local.terms.size() == local_.terms.size());
  using EtaKernel = void (*)(const double*, const std::uint32_t*, const double*, std::size_t, bool, double*);
  static const EtaKernel kernels[3] = {add_term_eta<1>, add_term_eta<4>, add_term_eta<16>};
  if (local.terms.empty()) std::fill(eta, eta + count, 0.0);
  for (std::size_t s = 0; s < local.terms.size(); ++s) {
    const LocalTerm& term = local.terms[s];
    kernels[dim_index(term.dim)](term.coords.data() + begin * term.dim, term.bins.data() + begin,
                                 bin_values_[s].data(), count, s == 0, eta);
  }
}

namespace {

// c[bin_r] += v_r u_r for the rows of one term.
template <std::size_t D>
ZELVO_HOT_CLONES void add_term_cross(const double* u, const std::uint32_t* bin, const double* v, std::size_t count,
                                    double* c) {
  for (std::size_t r = 0; r < count; ++r) add_scaled<D>(c + std::size_t{bin[r]} * D, v[r], u + r * D);
}

}  // namespace

LocalCrossTables::LocalCrossTables(const LocalRows& local) {
  offset_.reserve(local.terms.size() + 1);
  std::size_t at = 0;
  for (const LocalTerm& term : local.terms) {
    offset_.push_back(at);
    at += term.num_bins * term.dim;
  }
  offset_.push_back(at);
}

void LocalCrossTables::add(const LocalRows& rows, std::size_t begin, std::size_t count, const double* v) {
  assert(rows.terms.size() + 1 == offset_.size());
  // Allocated by the task that fills it, on first use.
  if (values_.empty()) values_.assign(offset_.back(), 0.0);
  using CrossKernel = void (*)(const double*, const std::uint32_t*, const double*, std::size_t, double*);
  static const CrossKernel kernels[3] = {add_term_cross<1>, add_term_cross<4>, add_term_cross<16>};
  for (std::size_t s = 0; s < rows.terms.size(); ++s) {
    const LocalTerm& term = rows.terms[s];
    kernels[dim_index(term.dim)](term.coords.data() + begin * term.dim, term.bins.data() + begin, v, count,
                                 values_.data() + offset_[s]);
  }
}

void finalise_local_cross(const LocalRows& local, const std::vector<LocalCrossTables>& parts, Vector& cross) {
  const LocalCrossTables layout(local);
  std::vector<double> total(layout.offsets().back(), 0.0);
  for (const LocalCrossTables& part : parts) {
    // A task skipped by a cancellation has no tables; the caller's next
    // check ends the fit.
    if (part.values().size() != total.size()) continue;
    for (std::size_t e = 0; e < total.size(); ++e) total[e] += part.values()[e];
  }
  cross_from_tables(local, total.data(), layout.offsets(), cross);
}

bool local_linear_predictor_pays(const LocalRows& local) {
  std::size_t reads = 0;
  for (const LocalTerm& term : local.terms) reads += term.dim;
  return reads < local.num_coefs;
}

}  // namespace zelvo
