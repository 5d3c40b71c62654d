// The Tweedie fit in the data's own units. The power of a Tweedie
// distribution does not depend on the units of y, nor do the fitted means up
// to the same factor; but the joint search starts from fixed values (rho = 0,
// phi = 1), the PIRLS start floors the means at 0.1 and the dispersion is
// floored at 1e-6, all in the units of y. The fit therefore runs on y / c,
// c the mean of y, where every one of those constants means the same thing
// whatever the units, and the result is mapped back:
//
//   mu = c mu'            -> beta_0 = beta'_0 + log c (intercept, log link)
//   phi = c^(2-p) phi'    -> scale and log phi shift by (2 - p) log c
//   W, X'WX scale c^(2-p) -> lambda = c^(2-p) lambda'; vcov = phi A^{-1} unchanged
//   log density of y > 0  -> the criterion rises by log c per positive y.
//
// With a smoothing parameter fixed by the caller (sp) the fit runs in the
// caller's units: a fixed lambda only means something in those.
#pragma once

#include <cstddef>
#include <optional>

#include "design/design.hpp"
#include "family/tweedie.hpp"
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"

namespace zelvo {

// start: the starting family in the caller's units (phi in units of
// y^(2-p)); phi_given: false when phi is the default starting value, which
// is then taken in the rescaled units. Checks and errors as fit_shape_aware.
Result<FittedGam> fit_tweedie_unit_free(const Tweedie& start, bool phi_given, Design design, std::size_t n_rows,
                                        const VectorView& y, const std::optional<VectorView>& weights,
                                        const FitOptions& options);

// The data unit c: the mean of y computed without overflow; 1 when it is
// not a positive finite number (every y zero).
double tweedie_data_unit(const VectorView& y);

}  // namespace zelvo
