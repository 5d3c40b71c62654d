// The n x p products of the inner solvers, through BLAS and without forming
// any n x p or p x n intermediate: the weighted Gram X' diag(w) X is
// accumulated with dsyrk over blocks of sqrt(|w|)-scaled rows, and the
// weighted cross-product X' diag(w) z with dgemv over the same blocks.
#pragma once

#include "numerics/matrix.hpp"

namespace zelvo {

// X' diag(w) X (p x p, both triangles filled) for any sign of w: rows with
// negative weights are subtracted, rows with zero weight skipped, and a NaN
// weight makes the result NaN. When cross is non-null it receives
// X' diag(w) z (z must then be non-null too).
Matrix weighted_gram_cross(const Matrix& x, const Vector& w, const Vector* z, Vector* cross);

// out = X beta (out resized to n).
void model_times(const Matrix& x, const Vector& beta, Vector& out);

}  // namespace zelvo
