#include "design/cr_term.hpp"

#include <cmath>

#include "basis/cr_spline.hpp"
#include "numerics/linalg.hpp"
#include "transform/sum_to_zero.hpp"

namespace zelvo {

namespace {

// Largest absolute row sum (0 for no rows; NaN rows never win).
double inf_norm(const Matrix& m) {
  double best = 0.0;
  for (std::size_t r = 0; r < m.rows(); ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < m.cols(); ++c) s += std::fabs(m(r, c));
    if (s > best) best = s;
  }
  return best;
}

}  // namespace

Matrix congruence(const Matrix& z, const Matrix& s) { return mat_mul(mat_mul(transpose(z), s), z); }

Result<CentredCr> centre_cr(const VectorView& column, std::size_t k) {
  ZELVO_TRY_ASSIGN(Vector knots, cr_knots(column, k));
  return centre_cr_at_knots(std::move(knots), column, nullptr, 0);
}

CentredCr centre_cr_at_knots(Vector knots, const VectorView& column, double* raw_rows, std::size_t ld) {
  const std::size_t k = knots.size();
  const CrBasisTable table(knots);
  // One pass over the basis rows: the largest absolute row sum f and the
  // column sums c, both in row order.
  Vector scratch(raw_rows == nullptr ? k : 0), col_sums(k, 0.0);
  double basis_norm = 0.0;
  for (std::size_t r = 0; r < column.size; ++r) {
    double* row = raw_rows == nullptr ? scratch.data() : raw_rows + r * ld;
    table.eval_row(column[r], row);
    double abs_sum = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      abs_sum += std::fabs(row[j]);
      col_sums[j] += row[j];
    }
    if (abs_sum > basis_norm) basis_norm = abs_sum;
  }
  return centred_cr_from_sums(std::move(knots), col_sums, basis_norm);
}

CentredCr centred_cr_from_sums(Vector knots, const Vector& col_sums, double basis_norm) {
  Matrix penalty = cr_penalty(knots);
  const double penalty_norm = inf_norm(penalty);
  const double factor = penalty_norm > 0.0 ? basis_norm * basis_norm / penalty_norm : 1.0;
  for (double& v : penalty.storage()) v *= factor;
  return CentredCr{std::move(knots), std::move(penalty), sum_to_zero_transform(col_sums)};
}

Result<CrTermBlock> build_cr_term(const MatrixView& x, std::size_t col, std::size_t k) {
  ZELVO_TRY_ASSIGN(CentredCr cr, centre_cr(x.column(col), k));
  Matrix penalty = congruence(cr.centring, cr.scaled_penalty);
  return CrTermBlock{CrPredictor{std::move(cr.knots), std::move(cr.centring)}, std::move(penalty)};
}

}  // namespace zelvo
