// The full-Newton inner fit: beta(rho) for a family whose deviance is not of
// the exponential-family form PIRLS assumes (the ordered categorical
// family). Minimises PD(beta) = sum_i w_i d_i(eta_i) + beta' S_lambda beta by
// Newton's method in working-response form:
//
//   W_i = max(w_i h_i / 2, 1e-12),  z_i = eta_i - (w_i g_i / 2) / W_i,
//   beta_new = (X'WX + S_lambda)^{-1} X'Wz,
//
// g_i, h_i the first two derivatives of the unit deviance in eta (w_i the
// prior weight). Without an active floor z_i = eta_i - g_i / h_i and this is
// exactly one Newton step on PD from beta; with one, the step still uses the
// exact gradient of PD and a curvature bounded below, so the iteration's
// fixed point is always the minimiser of PD. Step halving
// keeps PD from rising after the first iteration (the first starts from the
// family's starting eta, which no beta produced, and is taken whole when
// finite).
//
// With an offset in the context, eta = X beta + offset throughout (the
// family's starting eta is on that full scale too).
//
// Generic over the family (NewtonFamily in family/family.hpp); one instance
// per family type. Every call starts afresh; the context is never modified.
#pragma once

#include "family/family.hpp"
#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Returns an InnerFit with eta = mu (identity link), W and z at the final
// eta, the Cholesky factor of X'WX + S_lambda for that W (no ridge), the
// deviance at the final eta and sum_i W_i (z_i - eta_i)^2. Failure: a
// Cholesky factorisation of the penalised Hessian, inside the loop or at the
// final point (SingularSystem "Cholesky failed: {linalg text}"). A step that
// stays bad after 100 halvings, and the iteration cap, end the fit with
// converged = false; no fit from the family's start is marked converged on
// its first iteration, nor from a warm start (the converged fit at nearby
// smoothing parameters), whose first step must also descend; a warm fit
// that does not converge is run again from the family's start.
template <NewtonFamily F>
Result<InnerFit> full_newton(const FitContext& ctx, const F& family, const VectorView& rho,
                             const WarmStart* warm = nullptr);

// Instantiated in full_newton.cpp for Ocat (family/ocat.hpp).

}  // namespace zelvo
