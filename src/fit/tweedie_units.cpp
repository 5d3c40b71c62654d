#include "fit/tweedie_units.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "fit/fit_typed.hpp"
#include "fit/shape_fit.hpp"

namespace zelvo {
namespace {

bool any_fixed(const std::optional<VectorView>& sp) {
  if (!sp) return false;
  for (std::size_t j = 0; j < sp->size; ++j) {
    if ((*sp)[j] > 0.0) return true;  // NaN and negative entries are free
  }
  return false;
}

// The fit of y / c mapped back to the units of y (see the header).
void to_data_units(FittedGam& gam, double c, std::size_t positive_rows) {
  const double log_c = std::log(c);
  const double p = 1.0 + 1.0 / (1.0 + std::exp(-gam.shape_params[1]));
  const double power_shift = (2.0 - std::clamp(p, kTweediePowerLow, kTweediePowerHigh)) * log_c;
  gam.beta[0] += log_c;
  for (std::size_t j = 0; j < gam.rho.size(); ++j) {
    gam.rho[j] += power_shift;
    gam.lambda[j] = std::exp(gam.rho[j]);
  }
  gam.shape_params[0] += power_shift;
  // The scale of the shifted coordinate as a fit in data units decodes it
  // (exp(s + shift), not exp(s) exp(shift), which can differ in the last bit).
  gam.scale = std::max(std::exp(gam.shape_params[0]), kTweediePhiFloor);
  gam.reml_value += static_cast<double>(positive_rows) * log_c;
}

}  // namespace

double tweedie_data_unit(const VectorView& y) {
  // A running mean: no partial sum overflows for y near the largest double.
  double mean = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) mean += (y[i] - mean) / static_cast<double>(i + 1);
  return mean > 0.0 && std::isfinite(mean) ? mean : 1.0;
}

Result<FittedGam> fit_tweedie_unit_free(const Tweedie& start, bool phi_given, Design design, std::size_t n_rows,
                                        const VectorView& y, const std::optional<VectorView>& weights,
                                        const FitOptions& options) {
  // The checks run on the caller's y so that messages quote its values.
  ZELVO_TRY(check_fit_request(StandardFamily::Gaussian, n_rows, y, weights, options.offset));
  ZELVO_TRY(start.validate_response(y));
  const double c = any_fixed(options.sp) ? 1.0 : tweedie_data_unit(y);
  if (c == 1.0) return fit_shape_aware(start, std::move(design), n_rows, y, weights, options);

  Vector scaled(y.size);
  std::size_t positive_rows = 0;
  for (std::size_t i = 0; i < y.size; ++i) {
    scaled[i] = y[i] / c;
    if (y[i] > 0.0) ++positive_rows;
  }
  Tweedie scaled_start = start;
  if (phi_given) scaled_start.phi = start.phi / std::pow(c, 2.0 - start.p);
  ZELVO_TRY_ASSIGN(FittedGam gam, fit_shape_aware(scaled_start, std::move(design), n_rows, VectorView(scaled),
                                                  weights, options));
  to_data_units(gam, c, positive_rows);
  return gam;
}

}  // namespace zelvo
