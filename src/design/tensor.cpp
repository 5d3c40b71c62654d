#include "design/tensor.hpp"

#include <algorithm>
#include <cassert>
#include <string>

#include "basis/cr_spline.hpp"
#include "basis/cc_spline.hpp"
#include "design/cr_term.hpp"
#include "design/margin_basis.hpp"
#include "numerics/checked_size.hpp"
#include "numerics/format.hpp"
#include "numerics/linalg.hpp"
#include "transform/sum_to_zero.hpp"

namespace zelvo {

namespace {

// Divides s by its largest eigenvalue when that is positive.
Status normalise_by_largest_eigenvalue(Matrix& s) {
  // After this, the largest eigenvalue is 1. A matrix with no positive eigenvalue is left
  // unchanged.
  auto eig = symmetric_eigen(s);
  if (!eig.ok()) return ZelvoError::linalg("eigh failed in tensor penalty rescale: " + eig.error().text());
  double largest = 0.0;
  for (double v : eig.value().values)
    if (v > largest) largest = v;  // NaN never replaces the running maximum
  if (largest > 0.0)
    for (double& v : s.storage()) v /= largest;
  return Ok{};
}

// Column sums of the product basis over the training rows, streamed one
// row at a time (the basis itself is never stored).
Vector tensor_column_sums(const std::vector<VectorView>& columns, const std::vector<MarginTable>& tables) {
  // Needs two or three tables and columns of equal length. rows[1] is always read.
  std::vector<Vector> rows;
  for (const MarginTable& t : tables) rows.emplace_back(t.num_functions());
  std::size_t width = 1;
  for (const Vector& r : rows) width = checked_product(width, r.size(), "a tensor basis row");
  Vector kron(width), partial(width), sums(width, 0.0);
  for (std::size_t r = 0; r < columns[0].size; ++r) {
    for (std::size_t j = 0; j < tables.size(); ++j) tables[j].eval_row(columns[j][r], rows[j].data());
    row_kron_rows(rows[0].data(), rows[0].size(), rows[1].data(), rows[1].size(), 1, kron.data());
    if (tables.size() == 3) {
      // The first product is copied out, so the second product does not read kron while writing
      // into it.
      partial.assign(kron.begin(), kron.begin() + rows[0].size() * rows[1].size());
      row_kron_rows(partial.data(), partial.size(), rows[2].data(), rows[2].size(), 1, kron.data());
    }
    for (std::size_t j = 0; j < kron.size(); ++j) sums[j] += kron[j];
  }
  return sums;
}

// I_left ⊗ S ⊗ I_right from the non-zero entries of S.
Matrix kron_identities(std::size_t left, const Matrix& s, std::size_t right) {
  // Entry s(i, i2) of block l goes to row (l m + i) right + r. For example, left 2, m 3 and right
  // 4 give width 24, and s(1, 2) at l = 1, r = 0 lands at (16, 20). Zero entries are skipped on
  // the zero-filled result.
  const std::size_t m = s.rows();
  const std::size_t width = checked_product(checked_product(left, m, "a tensor penalty"), right, "a tensor penalty");
  Matrix p(width, width, 0.0);
  for (std::size_t l = 0; l < left; ++l)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t i2 = 0; i2 < m; ++i2)
        if (s(i, i2) != 0.0)
          for (std::size_t r = 0; r < right; ++r) p((l * m + i) * right + r, (l * m + i2) * right + r) = s(i, i2);
  return p;
}

struct MarginSetup {
  std::size_t col;
  MarginBasis bs;
  Vector knots;
  Matrix penalty;  // normalised, on the margin's (possibly centred) coefficients
  Matrix xp;
};

Result<Vector> margin_knots(const VectorView& column, std::size_t k, const TensorMarginOptions& opt) {
  if (opt.bs == MarginBasis::Cc) return cc_knots(column, k, opt.period.given, opt.period.lo, opt.period.hi);
  return cr_knots(column, k);
}

// Sum-to-zero transform of one margin's basis over the training rows.
Matrix margin_centring(const MarginTable& table, const VectorView& column) {
  const std::size_t m = table.num_functions();
  Vector row(m), sums(m, 0.0);
  for (std::size_t r = 0; r < column.size; ++r) {
    table.eval_row(column[r], row.data());
    for (std::size_t j = 0; j < m; ++j) sums[j] += row[j];
  }
  return sum_to_zero_transform(sums);
}

}  // namespace

// Row r of out holds m_a m_b values, with entry i m_b + j equal to a_i b_j. out must not overlap a
// or b.
void row_kron_rows(const double* a, std::size_t m_a, const double* b, std::size_t m_b, std::size_t rows,
                   double* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    const double* ar = a + r * m_a;
    const double* br = b + r * m_b;
    double* o = out + r * m_a * m_b;
    for (std::size_t i = 0; i < m_a; ++i)
      for (std::size_t j = 0; j < m_b; ++j) o[i * m_b + j] = ar[i] * br[j];
  }
}

Matrix row_kron(const MatrixView& a, const MatrixView& b) {
  assert(a.rows == b.rows);
  // Copies the views into contiguous matrices, because row_kron_rows reads rows at a stride equal
  // to the column count.
  const Matrix ca(a), cb(b);
  Matrix out(a.rows, checked_product(a.cols, b.cols, "a row-wise Kronecker product"));
  row_kron_rows(ca.data(), a.cols, cb.data(), b.cols, a.rows, out.data());
  return out;
}

namespace {

std::string k_list(const std::vector<std::size_t>& ks) {
  std::string out;
  for (std::size_t j = 0; j < ks.size(); ++j) out += (j ? ", " : "") + format_number(std::uint64_t{ks[j]});
  return out;
}

// Each of the term's penalties is a dense (prod k) x (prod k) matrix: a
// size whose penalties cannot fit in the machine's memory is refused before
// the margins' O(k^3) work starts.
Status check_tensor_size(const std::vector<std::size_t>& ks) {
  // The size is computed in double so that a large k cannot wrap. For example, k = (100, 100)
  // gives 1e4 coefficients and 8e8 bytes. When memory is reported as zero or less, the check
  // passes.
  double coefs = 1.0;
  for (std::size_t k : ks) coefs *= static_cast<double>(k);
  const double bytes = coefs * coefs * static_cast<double>(sizeof(double));
  const double memory = physical_memory_bytes();
  if (memory <= 0.0 || bytes <= memory) return Ok{};
  return ZelvoError::invalid_parameter(
      "tensor term k=(" + k_list(ks) + ") has " +
      format_compact(coefs) + " coefficients, whose penalty matrices need " + format_compact(bytes) +
      " bytes, more than this machine's memory (" + format_compact(memory) + " bytes): use smaller k");
}

}  // namespace

Result<TensorTermPenalties> build_tensor_term(const MatrixView& x, const TensorTerm& term) {
  if (term.col_a == term.col_b) {
    return ZelvoError::invalid_parameter("Tensor term must have distinct margin columns (got col_a == col_b == " +
                                         format_number(std::uint64_t{term.col_a}) + ")");
  }
  if (term.has_c && (term.col_c == term.col_a || term.col_c == term.col_b)) {
    return ZelvoError::invalid_parameter("Tensor term must have distinct margin columns (got col_c == " +
                                         format_number(std::uint64_t{term.col_c}) + ")");
  }
  std::vector<std::size_t> cols{term.col_a, term.col_b}, ks{term.k_a, term.k_b};
  std::vector<TensorMarginOptions> opts{term.opt_a, term.opt_b};
  if (term.has_c) {
    cols.push_back(term.col_c);
    ks.push_back(term.k_c);
    opts.push_back(term.opt_c);
  }
  std::vector<MarginSetup> margins;
  for (std::size_t j = 0; j < cols.size(); ++j) {
    ZELVO_TRY_ASSIGN(Vector knots, margin_knots(x.column(cols[j]), ks[j], opts[j]));
    // The penalty and xp are filled in below, after the size check.
    margins.push_back({cols[j], opts[j].bs, std::move(knots), {}, {}});
  }
  // Runs after knot placement, so knot errors are reported first. It also comes before any margin
  // penalty or eigen work.
  ZELVO_TRY(check_tensor_size(ks));
  std::vector<MarginTable> tables;
  std::vector<VectorView> columns;
  for (MarginSetup& m : margins) {
    m.penalty = margin_penalty(m.bs, m.knots);
    ZELVO_TRY(normalise_by_largest_eigenvalue(m.penalty));
    tables.emplace_back(m.bs, m.knots);
    columns.push_back(x.column(m.col));
    const std::size_t functions = tables.back().num_functions();
    // Centring each margin drops one column per margin, so z stays an identity below and each
    // penalty is used as built.
    if (term.interaction_only) {
      m.xp = margin_centring(tables.back(), columns.back());
      m.penalty = congruence(m.xp, m.penalty);
    } else {
      m.xp = Matrix::identity(functions);
    }
  }
  std::vector<std::size_t> dims;
  for (const MarginSetup& m : margins) dims.push_back(m.xp.cols());
  std::size_t width = 1;
  for (std::size_t d : dims) width = checked_product(width, d, "a tensor basis row");

  // Without interaction_only, one sum-to-zero transform over the full product basis removes a
  // single column from the whole term.
  Matrix z = term.interaction_only ? Matrix::identity(width) : sum_to_zero_transform(tensor_column_sums(columns, tables));
  std::vector<Matrix> penalties;
  std::size_t left = 1;
  for (std::size_t j = 0; j < margins.size(); ++j) {
    // right is the product of the dims after margin j. For example, dims (5, 6, 7) give (left,
    // right) of (1, 42), then (5, 7), then (30, 1).
    const std::size_t right = width / (left * dims[j]);
    Matrix p = kron_identities(left, margins[j].penalty, right);
    penalties.push_back(term.interaction_only ? std::move(p) : congruence(z, p));
    left *= dims[j];
  }
  TensorPredictor predictor;
  predictor.col_a = margins[0].col;
  predictor.col_b = margins[1].col;
  predictor.bs_a = margins[0].bs;
  predictor.bs_b = margins[1].bs;
  predictor.knots_a = std::move(margins[0].knots);
  predictor.knots_b = std::move(margins[1].knots);
  predictor.xp_a = std::move(margins[0].xp);
  predictor.xp_b = std::move(margins[1].xp);
  predictor.centring = std::move(z);
  // The third margin's fields are set only when has_c is true.
  if (term.has_c) {
    predictor.col_c = margins[2].col;
    predictor.bs_c = margins[2].bs;
    predictor.knots_c = std::move(margins[2].knots);
    predictor.xp_c = std::move(margins[2].xp);
  }
  return TensorTermPenalties{std::move(predictor), std::move(penalties)};
}

// Two-margin form with TensorTerm's default margin options. With exactly two margins, penalties[0]
// and penalties[1] always exist.
Result<TensorTermBlock> build_tensor_term(const MatrixView& x, std::size_t col_a, std::size_t col_b,
                                          std::size_t k_a, std::size_t k_b) {
  TensorTerm term;
  term.col_a = col_a;
  term.col_b = col_b;
  term.k_a = k_a;
  term.k_b = k_b;
  ZELVO_TRY_ASSIGN(TensorTermPenalties built, build_tensor_term(x, term));
  return TensorTermBlock{std::move(built.predictor), std::move(built.penalties[0]), std::move(built.penalties[1])};
}

}  // namespace zelvo
