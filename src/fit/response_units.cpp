#include "fit/response_units.hpp"

#include <algorithm>
#include <cmath>

namespace zelvo {

double response_unit(const VectorView& y, const std::optional<VectorView>& weights, const FitOptions& options) {
  if (options.sp) {
    for (std::size_t j = 0; j < options.sp->size; ++j) {
      if ((*options.sp)[j] > 0.0) return 1.0;  // NaN and negative entries are free
    }
  }
  const auto weight = [&weights](std::size_t i) { return weights ? (*weights)[i] : 1.0; };
  double largest = 0.0;
  double total_weight = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (weight(i) > 0.0) largest = std::max(largest, std::abs(y[i]));
    total_weight += weight(i);
  }
  if (!(largest > 0.0 && std::isfinite(largest) && total_weight > 0.0 && std::isfinite(total_weight))) return 1.0;
  // Moments of y / largest (in [-1, 1]): no sum overflows for y near the
  // largest double, nor underflows for y near the smallest.
  double mean = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (weight(i) > 0.0) mean += weight(i) * (y[i] / largest);
  }
  mean /= total_weight;
  double variance = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (!(weight(i) > 0.0)) continue;  // its y may be far outside the others
    const double d = y[i] / largest - mean;
    variance += weight(i) * d * d;
  }
  variance /= total_weight;
  const double sd = std::sqrt(variance) * largest;
  if (!(sd > 0.0 && std::isfinite(sd))) return 1.0;
  // The smallest power of two at least sd: y / c has a spread in (1/2, 1].
  return std::ldexp(1.0, static_cast<int>(std::ceil(std::log2(sd))));
}

ScaledResponse::ScaledResponse(const VectorView& caller_y, const FitOptions& caller, double c)
    : y(caller_y.size), options(caller) {
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = caller_y[i] / c;
  if (caller.offset) {
    offset.resize(caller.offset->size);
    for (std::size_t i = 0; i < offset.size(); ++i) offset[i] = (*caller.offset)[i] / c;
    options.offset = VectorView(offset);
  }
}

void coefficients_to_data_units(FittedGam& gam, double c, double n_minus_null_dim) {
  const double log_c = std::log(c);
  const double c2 = c * c;  // exact: c is a power of two
  for (double& b : gam.beta) b *= c;
  for (std::size_t j = 0; j < gam.rho.size(); ++j) {
    gam.rho[j] -= 2.0 * log_c;
    gam.lambda[j] = std::exp(gam.rho[j]);
  }
  for (double& v : gam.vcov.storage()) v *= c2;
  if (gam.level_vcov) {
    // V = v'(scale P)v + sum_l x_l^2 scale / D_l with v = x_F - U'x_Z: U is
    // a ratio of coefficients and keeps its units.
    for (double& v : gam.level_vcov->level_variance) v *= c2;
    for (double& v : gam.level_vcov->dense_block.storage()) v *= c2;
  }
  gam.reml_value += n_minus_null_dim * log_c;
}

}  // namespace zelvo
