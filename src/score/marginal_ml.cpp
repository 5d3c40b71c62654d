/*
 * Builds the pieces of the marginal-likelihood criterion that replace REML's log|A|. make_ml_basis
 * sums the penalties, each scaled to unit size, and takes its eigenvectors. It drops the first
 * null_dim of them and keeps the rest as the range basis U, with each U'S_jU. range_block then
 * takes the penalised Hessian's Cholesky factor L and forms U'AU. It factors that block, returning
 * its log-determinant and a trace per projected penalty.
 */
#include "score/marginal_ml.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/linalg.hpp"

namespace zelvo {

Result<MlBasis> make_ml_basis(const std::vector<Matrix>& penalties, std::size_t num_coefs, std::size_t null_dim) {
  const std::size_t p = num_coefs;
  // Clamping keeps rank = p - null_dim from wrapping; with p = 5 and null_dim = 7, null_dim
  // becomes 5 and U is 5 x 0.
  null_dim = std::min(null_dim, p);
  // Each penalty scaled to unit size, so that the range does not depend on
  // the units of the columns; the null space is the same for any positive
  // weights.
  Matrix total(p, p, 0.0);
  for (const Matrix& s : penalties) {
    double size = 0.0;
    for (double v : s.storage()) size = std::max(size, std::fabs(v));
    // An all-zero penalty is skipped rather than divided by zero; it adds nothing to the sum
    // anyway.
    if (size == 0.0) continue;
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < p; ++j) total(i, j) += s(i, j) / size;
  }
  auto eigen = symmetric_eigen(total);
  if (!eigen.ok()) return ZelvoError::linalg(eigen.error().text());
  const std::size_t rank = p - null_dim;
  MlBasis basis;
  basis.range = Matrix(p, rank, 0.0);
  for (std::size_t c = 0; c < rank; ++c)
    for (std::size_t i = 0; i < p; ++i) basis.range(i, c) = eigen.value().vectors(i, null_dim + c);
  const Matrix range_t = transpose(basis.range);
  for (const Matrix& s : penalties) basis.range_penalties.push_back(mat_mul(range_t, mat_mul(s, basis.range)));
  return basis;
}

RangeBlock range_block(const MlBasis& basis, const Matrix& hessian_chol) {
  RangeBlock block;
  block.traces.assign(basis.range_penalties.size(), std::numeric_limits<double>::quiet_NaN());
  // U'AU = (L'U)'(L'U).
  const Matrix lt_u = mat_mul(transpose(hessian_chol), basis.range);
  const Matrix a_range = mat_mul(transpose(lt_u), lt_u);
  auto chol = cholesky_lower(a_range);
  // On failure the traces stay NaN as filled above.
  if (!chol.ok()) {
    block.log_det = std::numeric_limits<double>::quiet_NaN();
    return block;
  }
  const Matrix& l = chol.value();
  // With L diagonal (2, 3), this adds 2(log 2 + log 3) = log 36 = log|U'AU|.
  for (std::size_t i = 0; i < l.rows(); ++i) block.log_det += 2.0 * std::log(l(i, i));
  const Matrix inverse = spd_inverse(l);
  for (std::size_t j = 0; j < basis.range_penalties.size(); ++j)
    block.traces[j] = trace_product(inverse, basis.range_penalties[j]);
  return block;
}

}  // namespace zelvo
