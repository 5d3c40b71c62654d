#include "design/design.hpp"

#include "numerics/cancel.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "design/assemble.hpp"
#include "basis/cr_spline.hpp"
#include "design/cr_term.hpp"
#include "design/re_term.hpp"
#include "design/term_blocks.hpp"
#include "numerics/error.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {

namespace {

// Penalty dimension above which only eigenvalues are computed.
constexpr std::size_t kVectorsFreeDim = 400;

}  // namespace

std::pair<std::size_t, double> penalty_rank_logdet(const MatrixView& s) {
  // Rank and log determinant need only the eigenvalues. Up to
  // kVectorsFreeDim the decomposition with vectors is kept (its values are
  // those every stored fit was computed with); above it, where the vectors
  // would cost most of the design's time (and that time cannot be
  // interrupted), the values alone are computed.
  Vector values;
  if (s.rows > kVectorsFreeDim) {
    auto eig = symmetric_eigenvalues(s);
    if (!eig.ok()) return {0, std::numeric_limits<double>::quiet_NaN()};
    values = std::move(eig).value();
  } else {
    auto eig = symmetric_eigen(s);
    if (!eig.ok()) return {0, std::numeric_limits<double>::quiet_NaN()};
    values = std::move(eig.value().values);
  }
  double largest = 0.0;
  for (double v : values)
    if (v > largest) largest = v;  // NaN never replaces the running maximum
  const double threshold = kPenaltyRankTol * std::max(largest, 1.0);
  std::size_t rank = 0;
  double log_det = 0.0;
  for (double v : values) {  // ascending order
    if (v > threshold) {
      ++rank;
      log_det += std::log(v);
    }
  }
  return {rank, log_det};
}

std::pair<std::size_t, double> term_penalty_rank_logdet(const Predictor& term, const MatrixView& block) {
  if (std::holds_alternative<RePredictor>(term.value)) return {block.rows, 0.0};
  return penalty_rank_logdet(block);
}

Matrix with_intercept(const MatrixView& x) {
  Matrix out(x.rows, x.cols + 1);
  for (std::size_t r = 0; r < x.rows; ++r) {
    double* row = out.row(r);
    row[0] = 1.0;
    for (std::size_t j = 0; j < x.cols; ++j) row[j + 1] = x(r, j);
  }
  return out;
}

Matrix penalty_sum(const std::vector<Matrix>& penalties, const VectorView& rho) {
  assert(!penalties.empty() && rho.size == penalties.size());
  const std::size_t p = penalties.front().rows();
  Matrix out(p, p, 0.0);
  for (std::size_t j = 0; j < penalties.size(); ++j) {
    const double lambda = std::exp(rho[j]);
    const MatrixStorage& s = penalties[j].storage();
    MatrixStorage& acc = out.storage();
    for (std::size_t e = 0; e < acc.size(); ++e) acc[e] = s[e] * lambda + acc[e];
  }
  return out;
}

Matrix penalty_sum(const std::vector<Matrix>& penalties, const VectorView& rho, std::size_t p) {
  if (penalties.empty()) return Matrix(p, p, 0.0);
  return penalty_sum(penalties, rho);
}

Result<Design> build_cr_design(const MatrixView& x, std::size_t k) {
  const VectorView column = x.column(0);
  ZELVO_TRY_ASSIGN(Vector knots, cr_knots(column, k));
  // The basis is evaluated once: its raw rows fill the model matrix (k
  // columns, as many as the intercept and the k - 1 centred columns) while
  // the column sums that fix the centring are taken, and are then centred
  // in place by the kernel prediction uses.
  Matrix model_matrix = Matrix::uninitialised(x.rows, k);
  CentredCr cr = centre_cr_at_knots(std::move(knots), column, model_matrix.data(), k);
  if (x.rows > 0) {
    centre_raw_cr_rows(cr.centring, x.rows, model_matrix.data(), k);
    for (std::size_t r = 0; r < x.rows; ++r) model_matrix(r, 0) = 1.0;
  }
  // Each step below is O(k^3) (or O(n k^2)) for a large basis: a Ctrl-C
  // between them ends the build.
  ZELVO_TRY(check_cancelled());
  Matrix penalty = congruence(cr.centring, cr.scaled_penalty);
  ZELVO_TRY(check_cancelled());
  CrPredictor predictor{std::move(cr.knots), std::move(cr.centring)};
  Design design = single_smooth_design(Predictor(std::move(predictor)), penalty, std::move(model_matrix));
  design.local_rows = build_local_rows(design.predictor, x);
  return design;
}

Result<Design> build_re_design(const MatrixView& x) {
  ZELVO_TRY_ASSIGN(ReTermBlock term, build_re_term(x, 0));
  // Not centred and not scaled: the intercept equals the sum of the indicator
  // columns, and the ridge on every level keeps the fit identifiable.
  const Matrix ridge = Matrix::identity(term.predictor.levels.size());
  return single_smooth_design(Predictor(std::move(term.predictor)), ridge, x);
}

}  // namespace zelvo
