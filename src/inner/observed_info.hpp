// The InverseGaussian post-convergence step of PIRLS: the log-determinant of
// the observed-information Hessian and the block the REML gradient uses to
// account for the dependence of the observed weights on beta-hat.
#pragma once

#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"

namespace zelvo {

// Sets fit.log_det_hessian and fit.observed_info from the converged mu, y,
// the prior weights and S_lambda = sum_j exp(rho_j) S_j; each is left absent
// when its weights, eigen-decomposition or eigenvalues are not usable.
// Never fails.
void add_inverse_gaussian_observed_info(const FitContext& ctx, const VectorView& rho, const Matrix& s_lambda,
                                        InnerFit& fit);

}  // namespace zelvo
