// Fits of an identity-link family whose scale has the units of y (the
// scaled t, the quantile loss), run in units where y varies by about 1.
//
// The fit of c y is the fit of y scaled by c: the same effective degrees of
// freedom (and the same t degrees of freedom or quantile level), with
//
//   mu = c mu'              -> beta = c beta' (every coefficient)
//   loss scale              -> sigma (t: sigma^2 = c^2 sigma'^2) and the
//                              quantile loss's width scale by c
//   W, X'WX scale 1/c^2     -> lambda = lambda' / c^2; vcov = c^2 vcov'
//   log density of each y   -> the criterion rises by (n - M_p) log c
//                              (n rows, M_p the penalty null space dimension).
//
// But the search starts from fixed values (rho = 0, the t's sigma^2 = 1, the
// quantile start's ridge and variance floor) that only mean something in
// units where y varies by about 1: in other units the t fit failed in its
// first inner fit or never converged, and the quantile fit smoothed to a
// line. These fits therefore run on y / c, c the smallest power of two at
// least the standard deviation of y. Dividing by a power of two is exact, so a y
// already in such units (a spread in (1/2, 1]: c = 1) is fitted exactly as
// before, and the mapping back is exact but for the logarithms.
//
// With a smoothing parameter fixed by the caller (sp) the fit runs in the
// caller's units: a fixed lambda only means something in those.
#pragma once

#include <cstddef>
#include <optional>

#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"

namespace zelvo {

// The data unit c: the smallest power of two at least the standard deviation of y,
// each row counted by its prior weight (a row of weight 0 is left out, one
// of weight 2 counts as two rows), computed without overflow; 1 when that is
// not a positive finite number (a constant y, no rows) or when options.sp
// fixes a smoothing parameter. The weights are checked (finite, >= 0).
double response_unit(const VectorView& y, const std::optional<VectorView>& weights, const FitOptions& options);

// y / c and the options with their offset / c (the offset is part of the
// mean); the views in `options` point into this object.
struct ScaledResponse {
  ScaledResponse(const VectorView& y, const FitOptions& caller, double c);
  ScaledResponse(const ScaledResponse&) = delete;
  ScaledResponse& operator=(const ScaledResponse&) = delete;

  Vector y;
  Vector offset;
  FitOptions options;
};

// The part of the mapping above that every such family shares: beta, rho,
// lambda, vcov (dense or by levels) and the criterion. The family's scale
// and shape parameters are its caller's to map.
void coefficients_to_data_units(FittedGam& gam, double c, double n_minus_null_dim);

}  // namespace zelvo
