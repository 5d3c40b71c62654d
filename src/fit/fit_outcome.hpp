// The last check before a fit is handed to the user: a record whose
// coefficients, effective degrees of freedom or scale are not finite numbers
// is refused, never returned as if it were a model.
#pragma once

#include "fit/fitted_gam.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// NonFiniteResult naming the first non-finite quantity (beta in index order,
// then edf_total, then the scale) and what to do about it. A NaN scale with
// finite coefficients means that the rows do not exceed what the model
// spends on its unpenalised part and smooths: the message says how many rows
// the fit has and how many it needs.
Status check_fit_outcome(const FittedGam& gam);

// A binary-response fit whose penalised Hessian became singular: the usual
// cause is perfect separation (a term predicts every 0 and 1, its working
// weights vanish and its coefficients grow without bound). The error is
// restated as NonFiniteResult saying so and what to do; other errors are
// returned unchanged.
ZelvoError explain_binary_failure(ZelvoError error);

}  // namespace zelvo
