// log|M| for M = sum_j lambda_j P_j, the weighted sum of a penalty group's
// members on the range space of their unweighted sum (so M is positive
// definite for every lambda > 0), with the traces lambda_k tr(M^{-1} P_k)
// that make up its gradient in rho.
//
// Plain eigenvalues of M lose the small end of the spectrum once one
// lambda_j P_j dominates by many orders of magnitude. The evaluation
// therefore splits off the range of the dominant term and works with the
// Schur complement there (where the dominant term sets the scale) and with
// the remaining terms on its null space (recursively), so that every
// quantity is formed at its own scale and the result stays accurate for any
// ratio of the smoothing parameters.
#pragma once

#include <vector>

#include "numerics/matrix.hpp"

namespace zelvo {

struct GroupLogDet {
  double log_det = 0.0;  // log|M|
  Vector traces;         // lambda_k tr(M^{-1} P_k), one per member; they sum to dim M
};

// parts: the members' P_j (all d x d, symmetric, their sum positive
// definite, d >= 0); lambda: one positive weight per part. Never fails: a
// failed eigen-decomposition or a non-positive pivot block gives NaN.
GroupLogDet group_log_det(const std::vector<Matrix>& parts, const Vector& lambda);

}  // namespace zelvo
