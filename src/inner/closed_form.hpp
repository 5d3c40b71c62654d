// Closed-form Gaussian inner fit: one penalised weighted least-squares solve
// (X'WX + S_lambda) beta = X'Wy from the context's precomputed gram and
// gram_rhs. Fills the same InnerFit record as PIRLS.
#pragma once

#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Requires ctx.gram and ctx.gram_rhs. Never modifies the context. The only
// failure is the factorisation of X'WX + S_lambda (SingularSystem
// "Cholesky failed: ..."), returned unchanged.
Result<InnerFit> closed_form_fit(const FitContext& ctx, const VectorView& rho);

// The X'WX and X'Wy a Gaussian context needs (W the prior weights or I).
void prepare_gaussian_context(FitContext& ctx);

}  // namespace zelvo
