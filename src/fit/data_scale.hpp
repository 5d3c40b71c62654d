// What the fit driver learns from the response's own scale: a floor for a
// profiled dispersion that moves with the units of y, and the test for a
// response that the model reproduces exactly.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "family/family.hpp"
#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"

namespace zelvo {

// A profiled dispersion is floored at kRelativeDispersionFloor times the null
// deviance per observation (the deviance of the intercept-only fit, in the
// units of the family's deviance). It binds only for a model that explains
// all but that fraction of the null deviance, which is rounding, not
// residual variance; an absolute floor instead binds on real data measured
// in small units and over-smooths them.
constexpr double kRelativeDispersionFloor = 1e-14;

// A response counts as reproduced exactly when every residual |y_i - mu_i|
// is at most kExactSpreadTol times the spread max_i |y_i - y_0| of y plus
// kExactMagnitudeTol times max_i |y_i| (rounding in the solve).
constexpr double kExactSpreadTol = 1e-8;
constexpr double kExactMagnitudeTol = 1e-10;

// Weighted mean of y (plain mean when there are no weights or they do not
// sum to a positive number).
inline double weighted_mean(const Vector& y, const std::optional<Vector>& w) {
  double sum = 0.0, weight = 0.0, plain = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double wi = w ? (*w)[i] : 1.0;
    sum += wi * y[i];
    weight += wi;
    plain += y[i];
  }
  return weight > 0.0 ? sum / weight : plain / static_cast<double>(y.size());
}

// kRelativeDispersionFloor * D_null / n; the smallest normal double when that
// is not a positive finite number (a constant response), which still keeps
// log(phi) finite.
template <Family F>
double relative_dispersion_floor(const F& family, const FitContext& ctx) {
  const double n = static_cast<double>(ctx.y.size());
  const Vector null_mu(ctx.y.size(), weighted_mean(ctx.y, ctx.weights));
  const double floor = kRelativeDispersionFloor * deviance(family, VectorView(ctx.y), null_mu, ctx.weights) / n;
  return std::isfinite(floor) && floor > 0.0 ? floor : std::numeric_limits<double>::min();
}

// The largest residual |y_i - mu_i| that still counts as reproducing y
// exactly (see the constants); NaN for an empty y, which nothing reproduces.
inline double exact_residual_limit(const Vector& y) {
  if (y.empty()) return std::numeric_limits<double>::quiet_NaN();
  double spread = 0.0, magnitude = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    spread = std::max(spread, std::fabs(y[i] - y[0]));
    magnitude = std::max(magnitude, std::fabs(y[i]));
  }
  return kExactSpreadTol * spread + kExactMagnitudeTol * magnitude;
}

// True when the inner fit's means equal y up to rounding (see the constants).
inline bool reproduces_exactly(const Vector& y, const Vector& mu) {
  const double limit = exact_residual_limit(y);
  if (std::isnan(limit)) return false;
  double residual = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double r = std::fabs(y[i] - mu[i]);
    if (!std::isfinite(r)) return false;
    residual = std::max(residual, r);
  }
  return residual <= limit;
}

}  // namespace zelvo
