// Sum-to-zero identifiability transform ("centring") of a term's basis.
#pragma once

#include "numerics/matrix.hpp"

namespace zelvo {

// Z (k x (k-1)) for the constraint vector c (length k >= 1): all columns but
// the first of the Householder reflector that maps c onto a multiple of e_0,
// so Z has orthonormal columns orthogonal to c and a basis X times Z has
// columns with c'(X Z) = 0. When |c| < 2^-52 the constraint is treated as
// absent and Z is the first k-1 columns of the identity (the last basis
// column is dropped).
Matrix sum_to_zero_transform(const VectorView& c);

}  // namespace zelvo
