// Closed-form Gaussian inner fit: one penalised weighted least-squares solve
// (X'WX + S_lambda) beta = X'Wy from the context's precomputed gram and
// gram_rhs. Works on p x p quantities only: the deviance comes from the
// context's expansion about its reference point (a residual pass only when
// that expansion has cancelled too far), and eta, mu and the working vectors
// are left empty; complete_closed_form_fit fills them for a fit that is
// reported.
#pragma once

#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Requires a context prepared by prepare_gaussian_context. Never modifies
// the context. The only failure is the factorisation of X'WX + S_lambda
// (SingularSystem "Cholesky failed: ..."), returned unchanged.
Result<InnerFit> closed_form_fit(const FitContext& ctx, const VectorView& rho);

// One pass at fit.beta: eta = mu = X beta + offset, the working weights (the
// prior weights or 1), the working response y, and the deviance and working
// RSS summed from the residuals.
void complete_closed_form_fit(const FitContext& ctx, InnerFit& fit);

// The deviance (and working RSS) of fit.beta from one residual pass, the
// same sum complete_closed_form_fit forms, without keeping any per-row
// vector: for a reported fit whose means nobody reads.
void finish_closed_form_deviance(const FitContext& ctx, InnerFit& fit);

// A lower bound on max_i |y_i - offset_i - x_i'beta| known without a pass
// over the rows: r'Wr <= max_i r_i^2 sum_i |w_i|, so the largest residual
// is at least sqrt(deviance / sum_i |w_i|), halved to cover the rounding of
// a deviance taken from the p x p expansion. 0 when the deviance is not a
// finite non-negative number.
double closed_form_residual_floor(const FitContext& ctx, const InnerFit& fit);

// X'WX, X'Wy and the deviance reference point a Gaussian context needs (W the
// prior weights or I; y less the offset). One pass over the rows for the
// sums and one for the reference residuals.
void prepare_gaussian_context(FitContext& ctx);

}  // namespace zelvo
