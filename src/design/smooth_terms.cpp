/*
 * Builds the predictor and the term penalties for cyclic, by-variable, factor-smooth and
 * thin-plate terms. A single-column smooth starts from raw_smooth, which returns an uncentred Cr
 * or Cc predictor, its training basis and a penalty scaled to that basis. A smooth that needs
 * centring then takes the sum-to-zero transform of its basis column sums, and its penalty is
 * carried over by congruence with that transform. Factor levels come from build_re_term, and
 * training rows are matched to them with re_level_index. The thin-plate builder never stores its
 * raw basis: it streams it in row chunks through write_term_block to get column sums and row
 * norms.
 */
#include "design/smooth_terms.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "basis/cc_spline.hpp"
#include "basis/cr_spline.hpp"
#include "basis/tp_spline.hpp"
#include "design/cr_term.hpp"
#include "design/design.hpp"
#include "design/re_term.hpp"
#include "design/term_blocks.hpp"
#include "numerics/format.hpp"
#include "numerics/cancel.hpp"
#include "numerics/linalg.hpp"
#include "transform/sum_to_zero.hpp"

namespace zelvo {

namespace {

std::string num(std::size_t v) { return format_number(std::uint64_t{v}); }

// Largest absolute row sum (0 for no rows).
double inf_norm(const Matrix& m) {
  double best = 0.0;
  for (std::size_t r = 0; r < m.rows(); ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < m.cols(); ++c) s += std::fabs(m(r, c));
    if (s > best) best = s;
  }
  return best;
}

// The raw (uncentred) basis of a single-column smooth at its training
// column, with its penalty scaled to the basis as the cr term does.
struct RawSmooth {
  Predictor uncentred;  // Cr or Cc with an identity centring
  Matrix basis;         // n x m
  Matrix penalty;       // m x m, scaled
};

void scale_to_basis(Matrix& penalty, const Matrix& basis) {
  const double basis_norm = inf_norm(basis), penalty_norm = inf_norm(penalty);
  // After scaling, the penalty's infinity norm equals the square of the basis's. For example,
  // basis norm 2 and penalty norm 8 give a factor of 0.5, and the penalty norm becomes 4. An
  // all-zero penalty keeps factor 1 and stays zero.
  const double factor = penalty_norm > 0.0 ? basis_norm * basis_norm / penalty_norm : 1.0;
  for (double& v : penalty.storage()) v *= factor;
}

// Errors from cc_knots or cr_knots are returned unchanged. The predictor's centring is an identity
// of the basis width, so the raw basis and penalty have the same width m.
Result<RawSmooth> raw_smooth(const VectorView& column, BySmooth kind, std::size_t k, const Period& period) {
  if (kind == BySmooth::Cc) {
    ZELVO_TRY_ASSIGN(Vector knots, cc_knots(column, k, period.given, period.lo, period.hi));
    Matrix basis = cc_basis(knots, column);
    Matrix penalty = cc_penalty(knots);
    scale_to_basis(penalty, basis);
    // The cyclic predictor gets an identity of one fewer than the number of knots, while the cr
    // predictor below gets one per knot.
    const std::size_t m = knots.size() - 1;
    return RawSmooth{Predictor(CcPredictor{std::move(knots), Matrix::identity(m)}), std::move(basis),
                     std::move(penalty)};
  }
  ZELVO_TRY_ASSIGN(Vector knots, cr_knots(column, k));
  Matrix basis = cr_basis(knots, column);
  Matrix penalty = cr_penalty(knots);
  scale_to_basis(penalty, basis);
  const std::size_t m = knots.size();
  return RawSmooth{Predictor(CrPredictor{std::move(knots), Matrix::identity(m)}), std::move(basis),
                   std::move(penalty)};
}

// The same smooth with centring z in place of the identity.
Predictor with_centring(const Predictor& uncentred, Matrix z) {
  // The uncentred predictor must hold Cr or Cc, as raw_smooth builds it; any other alternative
  // makes std::get throw. Only the knots are kept, and the centring is replaced.
  if (const auto* cr = std::get_if<CrPredictor>(&uncentred.value)) return Predictor(CrPredictor{cr->knots, std::move(z)});
  const auto& cc = std::get<CcPredictor>(uncentred.value);
  return Predictor(CcPredictor{cc.knots, std::move(z)});
}

// Only NaN is rejected here; infinite values are not. The error names the first NaN row.
Status check_finite_column(const VectorView& column, std::size_t col, const char* what) {
  for (std::size_t r = 0; r < column.size; ++r) {
    if (std::isnan(column[r])) {
      return ZelvoError::invalid_parameter(std::string(what) + " (column " + num(col) +
                                           ") must not hold missing values; got NaN at row " + num(r));
    }
  }
  return Ok{};
}

// Ascending bitwise-distinct levels of a column (as the re term finds them).
Result<Vector> column_levels(const MatrixView& x, std::size_t col) {
  // Errors from build_re_term, for an empty x or a NaN, are passed on unchanged.
  ZELVO_TRY_ASSIGN(ReTermBlock re, build_re_term(x, col));
  return std::move(re.predictor.levels);
}

// Block-diagonal matrix with `count` copies of s.
Matrix block_diagonal(const Matrix& s, std::size_t count) {
  // The result is (m count) x (m count) with copy l at offset l m. A count of zero gives a 0 x 0
  // matrix.
  const std::size_t m = s.rows();
  Matrix out(m * count, m * count, 0.0);
  for (std::size_t l = 0; l < count; ++l)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) out(l * m + i, l * m + j) = s(i, j);
  return out;
}

// s (w_l x w_l) placed at rows and columns [start, start + w_l) of a w x w zero matrix.
Matrix placed(const Matrix& s, std::size_t start, std::size_t w) {
  // Needs start + s.rows() <= w. Every entry outside that square stays zero.
  Matrix out(w, w, 0.0);
  for (std::size_t i = 0; i < s.rows(); ++i)
    for (std::size_t j = 0; j < s.cols(); ++j) out(start + i, start + j) = s(i, j);
  return out;
}

Result<SmoothTermBlock> build_numeric_by(const MatrixView& x, const ByTerm& term) {
  if (term.smooth == BySmooth::Re) {
    ZELVO_TRY_ASSIGN(ReTermBlock re, build_re_term(x, term.col));
    // A random-effect by uses one ridge over its levels, an L x L identity. It has an empty level
    // list and a single smooth, whereas the factor path has one smooth per level.
    Matrix ridge = Matrix::identity(re.predictor.levels.size());
    return SmoothTermBlock{Predictor(ByPredictor{{}, {Predictor(std::move(re.predictor))}}), {std::move(ridge)}};
  }
  // f(x) z is identifiable next to the intercept without centring; its
  // constant part is the linear effect of z.
  ZELVO_TRY_ASSIGN(RawSmooth raw, raw_smooth(x.column(term.col), term.smooth, term.k, term.period));
  return SmoothTermBlock{Predictor(ByPredictor{{}, {std::move(raw.uncentred)}}), {std::move(raw.penalty)}};
}

Result<SmoothTermBlock> build_factor_by(const MatrixView& x, const ByTerm& term) {
  // The by column has already been checked for NaN by build_by_term. Both levels and raw basis
  // come from the training column.
  ZELVO_TRY_ASSIGN(Vector levels, column_levels(x, term.by_col));
  ZELVO_TRY_ASSIGN(RawSmooth raw, raw_smooth(x.column(term.col), term.smooth, term.k, term.period));
  const std::size_t m = raw.basis.cols(), num_levels = levels.size();
  const VectorView z = x.column(term.by_col);
  // Each level's smooth sums to zero over that level's rows; the level
  // means belong to the factor's main effect.
  std::vector<Vector> sums(num_levels, Vector(m, 0.0));
  for (std::size_t r = 0; r < x.rows; ++r) {
    // The levels were taken from this same column, so every row finds its level and l stays below
    // num_levels.
    const std::size_t l = re_level_index(levels, z[r]);
    for (std::size_t j = 0; j < m; ++j) sums[l][j] += raw.basis(r, j);
  }
  ByPredictor by{levels, {}};
  std::vector<Matrix> level_penalties;
  for (std::size_t l = 0; l < num_levels; ++l) {
    // Each level's transform takes m columns to m - 1. The level's penalty becomes Z' S Z on those
    // columns.
    Matrix centring = sum_to_zero_transform(sums[l]);
    level_penalties.push_back(congruence(centring, raw.penalty));
    by.smooths.push_back(with_centring(raw.uncentred, std::move(centring)));
  }
  // For example, 3 levels with m = 10 give w = 27, with level l at columns [9 l, 9 l + 9).
  const std::size_t w = num_levels * (m - 1);
  std::vector<Matrix> penalties;
  // A shared smoothing parameter gives one penalty holding every level's block. Otherwise each
  // level gets its own penalty and its own parameter, in level order.
  if (term.share_sp) {
    Matrix shared(w, w, 0.0);
    for (std::size_t l = 0; l < num_levels; ++l) {
      const Matrix one = placed(level_penalties[l], l * (m - 1), w);
      // The placed blocks do not overlap, so adding the whole matrices entry by entry builds the
      // block diagonal.
      for (std::size_t e = 0; e < shared.size(); ++e) shared.data()[e] += one.data()[e];
    }
    penalties.push_back(std::move(shared));
  } else {
    for (std::size_t l = 0; l < num_levels; ++l) penalties.push_back(placed(level_penalties[l], l * (m - 1), w));
  }
  return SmoothTermBlock{Predictor(std::move(by)), std::move(penalties)};
}

// Rows per pass over the raw thin-plate basis (its column sums and row norms).
constexpr std::size_t kTpPassRows = 4096;

// Rejects NaN and both infinities, reporting the first offending row.
Status check_tp_column(const VectorView& column, std::size_t col) {
  for (std::size_t r = 0; r < column.size; ++r) {
    if (!std::isfinite(column[r])) {
      return ZelvoError::invalid_parameter("a thin-plate spline covariate (column " + num(col) +
                                           ") must be finite; got " + format_number(column[r]) + " at row " + num(r));
    }
  }
  return Ok{};
}

// Rows r0 .. r0 + rows - 1 of a two-column view.
MatrixView row_block(const MatrixView& x, std::size_t r0, std::size_t rows) {
  // The view shares x's data and strides and only moves the start by r0 rows. Nothing is copied.
  return MatrixView(x.data + static_cast<std::ptrdiff_t>(r0) * x.row_stride, rows, x.cols, x.row_stride, x.col_stride);
}

// Column sums of the raw basis and the largest squared norm of a row's
// kernel part, in one pass over the rows.
void raw_tp_pass(const TpPredictor& raw, const MatrixView& x, Vector& sums, double& largest_row) {
  // At this point the centring is the k x k identity, so k is the raw basis width.
  const std::size_t k = raw.centring.cols();
  sums.assign(k, 0.0);
  largest_row = 0.0;
  // With no rows, chunk is 0, the loop never runs, and the sums stay zero with largest_row 0.
  const std::size_t chunk = std::min(kTpPassRows, x.rows);
  Vector block(chunk * k);
  for (std::size_t r0 = 0; r0 < x.rows; r0 += chunk) {
    const std::size_t rows = std::min(chunk, x.rows - r0);
    // Each chunk's rows are written contiguously, k values per row, into the reused buffer.
    write_term_block(Predictor(raw), row_block(x, r0, rows), block.data(), k);
    for (std::size_t r = 0; r < rows; ++r) {
      const double* row = block.data() + r * k;
      double norm2 = 0.0;
      for (std::size_t j = 0; j < k; ++j) sums[j] += row[j];
      // The columns before kTpNullDim are the polynomial part, [1, a, b] in the raw basis, and are
      // left out of the norm.
      for (std::size_t j = kTpNullDim; j < k; ++j) norm2 += row[j] * row[j];
      largest_row = std::max(largest_row, norm2);
    }
  }
}

}  // namespace

// The points, radial transform and penalty are fixed first. The raw basis over all rows is then
// needed only for the column sums and the penalty scale.
Result<SmoothTermBlock> build_tp_term(const MatrixView& x, const TpTerm& term) {
  ZELVO_TRY(check_tp_column(x.column(term.col_a), term.col_a));
  ZELVO_TRY(check_tp_column(x.column(term.col_b), term.col_b));
  const Matrix distinct = tp_distinct_points(x.column(term.col_a), x.column(term.col_b));
  // Keeps TpTerm's default max_points equal to the builder's cap.
  static_assert(kTpMaxPoints == TpTerm{}.max_points);
  // This check applies only for k at least kTpMinK. A smaller k passes it and goes on to
  // tp_radial_basis.
  if (term.k > distinct.rows() && term.k >= kTpMinK) {
    return ZelvoError::invalid_parameter("thin-plate spline k = " + num(term.k) + " is more than the " +
                                         num(distinct.rows()) + " distinct points of its columns; use k ≤ " +
                                         num(distinct.rows()));
  }
  // term.max_points can lower the subset size but never raise it above kTpMaxPoints.
  Matrix points = tp_point_subset(distinct, std::min(term.max_points, kTpMaxPoints));
  ZELVO_TRY_ASSIGN(TpRadialBasis radial, tp_radial_basis(points, term.k));
  const std::size_t k = term.k;
  // This is the distance from col_a to col_b in x's storage, and it may be negative. For example,
  // col_a = 3 and col_b = 1 with column stride s give -2 s, so column 1 of the pair view is col_b.
  const std::ptrdiff_t step =
      (static_cast<std::ptrdiff_t>(term.col_b) - static_cast<std::ptrdiff_t>(term.col_a)) * x.col_stride;
  const MatrixView pair(x.data + static_cast<std::ptrdiff_t>(term.col_a) * x.col_stride, x.rows, 2, x.row_stride,
                        step);
  // The identity centring makes the pass below see the uncentred raw basis.
  TpPredictor tp{std::move(points), std::move(radial.transform), Matrix::identity(k)};
  Vector sums;
  double largest_row = 0.0;
  raw_tp_pass(tp, pair, sums, largest_row);
  // The check comes after the full row pass and before the eigen-decomposition.
  ZELVO_TRY(check_cancelled());
  ZELVO_TRY_ASSIGN(Vector eigenvalues, [&]() -> Result<Vector> {
    auto values = symmetric_eigenvalues(radial.penalty);
    if (!values.ok()) return ZelvoError::linalg("eigh failed in thin-plate penalty scaling: " + values.error().text());
    return std::move(values).value();
  }());
  // back() is used as the largest eigenvalue, which needs the values in ascending order. An empty
  // set counts as 0.
  const double largest_eigen = eigenvalues.empty() ? 0.0 : eigenvalues.back();
  // For example, largest_row 50 and largest_eigen 200 give factor 0.25. If either is not positive,
  // the penalty is left unscaled.
  const double factor = largest_eigen > 0.0 && largest_row > 0.0 ? largest_row / largest_eigen : 1.0;
  // The radial penalty sits at offset kTpNullDim. The leading polynomial rows and columns stay
  // zero, so those functions are unpenalised.
  Matrix raw_penalty(k, k, 0.0);
  for (std::size_t i = kTpNullDim; i < k; ++i)
    for (std::size_t j = kTpNullDim; j < k; ++j)
      raw_penalty(i, j) = factor * radial.penalty(i - kTpNullDim, j - kTpNullDim);
  // The sums from the raw pass define the centring, so the stored predictor carries the same
  // transform used for the penalty.
  tp.centring = sum_to_zero_transform(sums);
  Matrix penalty = congruence(tp.centring, raw_penalty);
  return SmoothTermBlock{Predictor(std::move(tp)), {std::move(penalty)}};
}

// The threshold scales with the largest eigenvalue only above 1. For example, with tolerance
// 1e-10, a largest of 0.5 gives a threshold of 1e-10 and a largest of 1e4 gives 1e-6. Negative
// eigenvalues always count as null directions. If the eigen-decomposition fails, the zero matrix
// is returned without an error.
Matrix null_space_penalty(const Matrix& s) {
  const std::size_t m = s.rows();
  Matrix out(m, m, 0.0);
  auto eigen = symmetric_eigen(s);
  if (!eigen.ok()) return out;
  const Vector& values = eigen.value().values;
  double largest = 0.0;
  for (double v : values)
    if (v > largest) largest = v;
  const double threshold = kPenaltyRankTol * std::max(largest, 1.0);
  const Matrix& u = eigen.value().vectors;
  for (std::size_t k = 0; k < m; ++k) {
    if (values[k] > threshold) continue;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) out(i, j) += u(i, k) * u(j, k);
  }
  return out;
}

Result<SmoothTermBlock> build_cc_term(const MatrixView& x, std::size_t col, std::size_t k, const Period& period) {
  const VectorView column = x.column(col);
  ZELVO_TRY_ASSIGN(RawSmooth raw, raw_smooth(column, BySmooth::Cc, k, period));
  // Column sums of the raw cyclic basis over the training rows, which the sum-to-zero transform
  // needs.
  Vector sums(raw.basis.cols(), 0.0);
  for (std::size_t r = 0; r < raw.basis.rows(); ++r)
    for (std::size_t j = 0; j < raw.basis.cols(); ++j) sums[j] += raw.basis(r, j);
  Matrix centring = sum_to_zero_transform(sums);
  Matrix penalty = congruence(centring, raw.penalty);
  return SmoothTermBlock{with_centring(raw.uncentred, std::move(centring)), {std::move(penalty)}};
}

Result<SmoothTermBlock> build_by_term(const MatrixView& x, const ByTerm& term) {
  // The by column is checked for NaN before either path, so build_numeric_by and build_factor_by
  // see no NaN in it.
  ZELVO_TRY(check_finite_column(x.column(term.by_col), term.by_col, "the by variable"));
  return term.factor ? build_factor_by(x, term) : build_numeric_by(x, term);
}

Result<SmoothTermBlock> build_fs_term(const MatrixView& x, const FsTerm& term) {
  // The group column is checked for NaN before its levels are read.
  ZELVO_TRY(check_finite_column(x.column(term.group_col), term.group_col, "the fs group variable"));
  ZELVO_TRY_ASSIGN(Vector levels, column_levels(x, term.group_col));
  // The fs smooth is always a cr spline, with a default Period.
  ZELVO_TRY_ASSIGN(RawSmooth raw, raw_smooth(x.column(term.col), BySmooth::Cr, term.k, Period{}));
  const std::size_t num_levels = levels.size();
  // Every level gets the same uncentred smooth, so the block width is num_levels m.
  ByPredictor by{std::move(levels), std::vector<Predictor>(num_levels, raw.uncentred)};
  // There are two penalties, each block-diagonal over the levels: the scaled wiggliness penalty,
  // then a penalty on its null space. Together they penalise every direction of each level's
  // smooth.
  Matrix wiggly = block_diagonal(raw.penalty, num_levels);
  Matrix null = block_diagonal(null_space_penalty(raw.penalty), num_levels);
  return SmoothTermBlock{Predictor(std::move(by)), {std::move(wiggly), std::move(null)}};
}

}  // namespace zelvo
