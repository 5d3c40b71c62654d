// The pieces of the marginal-likelihood (ML) criterion that differ from
// REML. Integrating only the penalised coefficients out of the Laplace
// approximation replaces log|A| by log|U'AU|, U an orthonormal basis of the
// range of the penalties, and drops the (M_p / 2) log(2 pi phi) of the
// unpenalised coefficients.
#pragma once

#include <cstddef>
#include <vector>

#include "inner/fit_context.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// U from the eigenvectors of sum_j S_j / max|S_j| (each p x p, p =
// num_coefs) with the p - null_dim largest eigenvalues, and U'S_jU for every
// penalty. Without penalties U is p x 0. A symmetric eigen-decomposition
// failure is a Linalg error.
Result<MlBasis> make_ml_basis(const std::vector<Matrix>& penalties, std::size_t num_coefs, std::size_t null_dim);

// log|U'AU| and lambda-free traces tr((U'AU)^{-1} U'S_jU), with A = L L'
// from the Cholesky factor of the penalised Hessian. A range block that is
// not positive definite gives a NaN log-determinant (the optimiser rejects
// the point).
struct RangeBlock {
  double log_det = 0.0;
  Vector traces;
};
RangeBlock range_block(const MlBasis& basis, const Matrix& hessian_chol);

}  // namespace zelvo
