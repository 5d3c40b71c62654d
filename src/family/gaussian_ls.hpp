// Gaussian location-scale family: y ~ N(mu, sigma^2) with
//   mu    = eta_1                       (identity link)
//   sigma = exp(eta_2) + sigma_floor    (log link, softened at the floor)
//
// Why the floor: with sigma = exp(eta_2) alone, a smooth of eta_2 that
// follows a few nearly exact observations drives sigma towards 0 and the
// log-likelihood to +inf. Adding a fixed floor keeps sigma > sigma_floor
// for every eta_2, keeps every derivative finite, and leaves sigma =
// exp(eta_2) to within sigma_floor wherever the data have real spread. The
// fit sets sigma_floor = kSigmaFloorFraction * sd(y), so it moves with the
// units of y and is far below any spread a model can estimate. It is stored
// with the fit (its only shape parameter) so predictions use the same map.
#pragma once

#include <array>
#include <cmath>
#include <optional>

#include "family/link.hpp"
#include "family/multi_family.hpp"
#include "numerics/format.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// sigma_floor = kSigmaFloorFraction * sd(y).
constexpr double kSigmaFloorFraction = 1e-6;

// The plain standard deviation of y (0 for fewer than two values).
inline double response_sd(const Vector& y) {
  if (y.size() < 2) return 0.0;
  double mean = 0.0;
  for (double v : y) mean += v;
  mean /= static_cast<double>(y.size());
  double ss = 0.0;
  for (double v : y) ss += (v - mean) * (v - mean);
  return std::sqrt(ss / static_cast<double>(y.size() - 1));
}

struct GaussianLs {
  static constexpr std::size_t num_predictors = 2;
  static constexpr std::array<LinkKind, 2> links{LinkKind::Identity, LinkKind::Log};
  static constexpr double kHalfLogTwoPi = 0.91893853320467274178;

  double sigma_floor = 0.0;

  // A response without spread has no scale to model (finite values are
  // checked before this).
  static Status validate_response(const VectorView& y) {
    for (std::size_t i = 1; i < y.size; ++i) {
      if (y[i] != y[0]) return Ok{};
    }
    return ZelvoError::invalid_parameter("the gaussian_ls family models the spread of y, but every y equals " +
                                         format_number(y.size ? y[0] : 0.0) + "; give a response that varies");
  }

  // The family for a response: its sigma floor in the units of y.
  static GaussianLs for_response(const Vector& y) { return GaussianLs{kSigmaFloorFraction * response_sd(y)}; }

  // What the fit stores to rebuild the family: the sigma floor.
  Vector constants() const { return {sigma_floor}; }

  double sigma(double eta2) const { return std::exp(eta2) + sigma_floor; }

  // With s = sigma, e = exp(eta_2), a = e / s, r = y - mu and u = r^2 / s^2:
  //   f      = log s + r^2 / (2 s^2) + log(2 pi) / 2
  //   f_1    = -r / s^2            f_11  = 1 / s^2         f_111 = 0
  //   f_2    = a (1 - u)           f_12  = 2 a r / s^2     f_112 = -2 a / s^2
  //   f_22   = a (1 - a)(1 - u) + 2 a^2 u                 f_122 = 2 a r (1 - 3a) / s^2
  //   f_222  = a (1 - a)(1 - 2a)(1 - u) + 6 a^2 u (1 - a) - 4 a^3 u
  // (da/deta_2 = a (1 - a), du/deta_2 = -2 a u.) Without a floor a = 1.
  RowDerivatives<2> derivatives(double y, const std::array<double, 2>& eta, bool with_third) const {
    const double e = std::exp(eta[1]);
    const double s = e + sigma_floor;
    const double a = e / s;
    const double r = y - eta[0];
    const double inv_s2 = 1.0 / (s * s);
    const double u = r * r * inv_s2;
    RowDerivatives<2> d;
    d.value = std::log(s) + 0.5 * u + kHalfLogTwoPi;
    d.grad = {-r * inv_s2, a * (1.0 - u)};
    d.hess = {inv_s2, 2.0 * a * r * inv_s2, a * (1.0 - a) * (1.0 - u) + 2.0 * a * a * u};
    if (with_third) {
      d.third = {0.0, -2.0 * a * inv_s2, 2.0 * a * r * (1.0 - 3.0 * a) * inv_s2,
                 a * (1.0 - a) * (1.0 - 2.0 * a) * (1.0 - u) + 6.0 * a * a * u * (1.0 - a) - 4.0 * a * a * a * u};
    }
    return d;
  }

  // mu: the weighted mean of y; sigma: the weighted standard deviation
  // (log of it less the floor, when that is positive).
  std::array<double, 2> initial_intercepts(const Vector& y, const std::optional<Vector>& w) const {
    double sw = 0.0, sy = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double wi = w ? (*w)[i] : 1.0;
      sw += wi;
      sy += wi * y[i];
    }
    const double mean = sw > 0.0 ? sy / sw : 0.0;
    double ss = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double wi = w ? (*w)[i] : 1.0;
      ss += wi * (y[i] - mean) * (y[i] - mean);
    }
    const double sd = sw > 0.0 ? std::sqrt(ss / sw) : 1.0;
    const double excess = sd - sigma_floor;
    return {mean, std::log(excess > 0.0 ? excess : sd)};
  }
};

}  // namespace zelvo
