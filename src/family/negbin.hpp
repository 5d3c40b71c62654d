// NegBin: negative binomial family with log link for overdispersed counts.
// V(mu) = mu + mu^2 / theta; theta -> infinity approaches Poisson. theta is
// a shape parameter, estimated jointly with the smoothing parameters on the
// coordinate log theta.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "family/family.hpp"
#include "family/response_check.hpp"
#include "family/shape_rows.hpp"
#include "family/shape_family.hpp"
#include "family/standard_rows.hpp"
#include "numerics/special.hpp"

namespace zelvo {

// lgamma differences switch to Stirling's series at this argument (its
// remainder is below 1e-30 there).
constexpr double kStirlingThreshold = 1e4;

// 1/(12z) - 1/(360z^3) + 1/(1260z^5): Stirling's series after its leading terms.
inline double stirling_tail(double z) {
  const double r = 1.0 / z;
  const double r2 = r * r;
  return r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 / 1260.0));
}

// The distinct positive responses of one fit with their multiplicities, so
// that the normalising term and its theta derivative take one lgamma or
// digamma difference per distinct count rather than per row (counts repeat).
// Tied to the response it was made from by address and length.
struct NegBinResponseCounts {
  const double* source = nullptr;
  std::size_t size = 0;
  std::vector<double> values;  // ascending, each > 0
  std::vector<double> counts;  // rows holding each value

  // Null when y has a NaN or a non-unit stride (the per-row sums serve then).
  static std::shared_ptr<const NegBinResponseCounts> of(const VectorView& y) {
    if (y.stride != 1) return nullptr;
    std::vector<double> sorted;
    sorted.reserve(y.size);
    for (std::size_t i = 0; i < y.size; ++i) {
      if (std::isnan(y[i])) return nullptr;
      if (y[i] > 0.0) sorted.push_back(y[i]);
    }
    std::sort(sorted.begin(), sorted.end());
    auto out = std::make_shared<NegBinResponseCounts>();
    out->source = y.data;
    out->size = y.size;
    for (double v : sorted) {
      if (out->values.empty() || out->values.back() != v) {
        out->values.push_back(v);
        out->counts.push_back(0.0);
      }
      out->counts.back() += 1.0;
    }
    return out;
  }
  bool describes(const VectorView& y) const { return y.stride == 1 && y.data == source && y.size == size; }
};

struct NegBin {
  static constexpr const char* display_name = "NegBin";
  static constexpr LinkKind link_kind = LinkKind::Log;
  static constexpr Dispersion dispersion = Dispersion::Fixed;
  static constexpr ScaleRule scale_rule = ScaleRule::Fixed;
  static constexpr bool scale_is_fixed = true;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool has_observed_info_step = false;
  static constexpr bool uses_closed_form = false;

  double theta = 2.0;
  // Set by prepared_for; absent, the normalising terms are summed row by row.
  std::shared_ptr<const NegBinResponseCounts> response_counts = nullptr;
  // theta was not given by the caller: the search starts from the moment
  // estimate of a pilot fit (start_from_pilot) instead of theta.
  bool theta_from_data = false;

  Status validate_response(const VectorView& y) const { return check_response_nonnegative(display_name, y); }
  double initial_mean(double y) const { return std::max(y, 0.1); }
  double link(double mu) const { return std::log(floor_mean(mu)); }
  double inverse_link(double eta) const { return std::exp(eta); }
  // W = w mu^2 / V(mu) with both floors, z = eta + (y - mu) / mu*.
  WorkingPair working_weight_and_response(double y, double w, double eta, double mu) const {
    const double c = 1.0 / floor_mean(mu);
    return {w / (std::max(mu + mu * mu / theta, kMeanFloor) * (c * c)), eta + (y - mu) * c};
  }
  // With m = mu*: 2 [y log(y/m) - (y + theta) log((y + theta)/(m + theta))] for
  // y > 0, else 2 theta log((m + theta)/theta). The ratios are near 1 when theta
  // is large, so their logarithms are taken as log1p of the difference.
  double unit_deviance(double y, double mu) const {
    const double m = floor_mean(mu);
    if (y > 0.0) return 2.0 * (y * std::log(y / m) - (y + theta) * std::log1p((y - m) / (m + theta)));
    return 2.0 * theta * std::log1p(m / theta);
  }
  // The two above over arrays of rows (FamilyRows takes them), and the
  // means alone as those rows form them.
  void mean_and_deviance_rows(const double* y, const double* eta, double* mu, double* dev, double* scratch,
                              std::size_t n) const {
    negbin_mean_and_deviance(theta, y, eta, mu, dev, scratch, n);
  }
  void mean_rows(const double* eta, double* mu, std::size_t n) const { log_link_mean(eta, mu, n); }
  void working_rows(const double* y, const double* prior, const double* eta, const double* mu, double* w, double* z,
                    std::size_t n) const {
    negbin_working(theta, y, prior, eta, mu, w, z, n);
  }
  double variance(double mu) const {
    const double m = floor_mean(mu);
    return m + m * m / theta;
  }
  double pearson_term(double y, double mu) const { return (y - mu) * (y - mu) / variance(mu); }
  // l_s = sum_i [theta log(theta/(theta+y)) + lgamma(theta+y) - lgamma(theta)
  //              + (y > 0 ? y log(y/(theta+y)) : 0)], no prior weights. A
  // zero response adds exactly 0.
  double saturated_loglik(const VectorView& y, double) const {
    double total = 0.0;
    if (response_counts && response_counts->describes(y)) {
      const NegBinResponseCounts& c = *response_counts;
      for (std::size_t j = 0; j < c.values.size(); ++j) total += c.counts[j] * saturated_term(c.values[j]);
      return total;
    }
    for (std::size_t i = 0; i < y.size; ++i) total += saturated_term(y[i]);
    return total;
  }
  double saturated_term(double yi) const {
    double term = -theta * std::log1p(yi / theta) + lgamma_difference(theta, yi);
    if (yi > 0.0) term += yi * std::log(yi / (theta + yi));
    return term;
  }
  // The value to fit y with: this one with y's distinct counts at hand.
  NegBin prepared_for(const VectorView& y) const {
    NegBin out = *this;
    out.response_counts = NegBinResponseCounts::of(y);
    return out;
  }

  bool wants_pilot_start() const { return theta_from_data; }
  // The moment estimate of theta from the Pearson residuals of a fit with
  // means mu, each row counted by its prior weight:
  //   sum_i w_i ((y_i - m_i)^2 - m_i) = sum_i w_i m_i^2 / theta,
  // confined to [kPilotThetaMin, kPilotThetaMax] (no excess variance gives
  // the upper end: the data look Poisson). theta itself when the caller gave it.
  NegBin start_from_pilot(const VectorView& y, const std::optional<VectorView>& weights, const Vector& mu) const {
    NegBin out = *this;
    out.theta_from_data = false;
    if (!theta_from_data) return out;
    double excess = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < mu.size(); ++i) {
      const double w = weights ? (*weights)[i] : 1.0;
      const double m = floor_mean(mu[i]);
      const double r = y[i] - m;
      excess += w * (r * r - m);
      squares += w * m * m;
    }
    const double estimate = excess > 0.0 ? squares / excess : kPilotThetaMax;
    if (std::isfinite(estimate)) out.theta = std::clamp(estimate, kPilotThetaMin, kPilotThetaMax);
    return out;
  }
  static constexpr double kPilotThetaMin = 1e-2;
  static constexpr double kPilotThetaMax = 1e3;

  // lgamma(x + y) - lgamma(x). For large x the two log-gammas are large and
  // nearly equal, so the difference comes from Stirling's series, which is
  // exact to rounding there; below the threshold from lgamma itself.
  static double lgamma_difference(double x, double y) {
    if (!(x >= kStirlingThreshold && x + y >= kStirlingThreshold)) return zelvo::lgamma(x + y) - zelvo::lgamma(x);
    const double z = x + y;
    return (x - 0.5) * std::log1p(y / x) + y * std::log(z) - y + stirling_tail(z) - stirling_tail(x);
  }

  // Joint coordinate log theta.
  Vector shape_coordinates() const { return {std::log(theta)}; }
  NegBin with_shape(const VectorView& s) const { return NegBin{std::exp(s[0]), response_counts, false}; }
  double criterion_dispersion() const { return 1.0; }
  double reported_scale() const { return theta; }

  // The exact shape gradient (score/shape_gradient.hpp), row parameter theta.
  // With m = mu*, s = m + theta and l = w d / 2:
  //   dl/deta = w theta (m - y) / s,   d2l/deta2 = w theta m (theta + y) / s^2,
  //   dl/dtheta = w [log(s / (y + theta)) + (y - m) / s],
  //   d2l/deta dtheta = w m (m - y) / s^2,
  //   W = w m theta / s,  dW/deta = w theta^2 m / s^2,  dW/dtheta = w m^2 / s^2.
  static constexpr bool working_weight_is_curvature = false;
  std::size_t num_row_params() const { return 1; }
  ShapeRowDerivatives shape_row(double y, double w, double, double mu, double* dl, double* cross,
                                double* dw) const {
    const double m = floor_mean(mu);
    const double s = m + theta;
    const double s2 = s * s;
    dl[0] = w * (std::log1p((m - y) / (y + theta)) + (y - m) / s);
    cross[0] = w * m * (m - y) / s2;
    dw[0] = w * m * m / s2;
    return {w * theta * m * (theta + y) / s2, w * theta * theta * m / s2};
  }
  // The rows of shape_row at once (see shape_rows.hpp); scratch holds n doubles.
  void shape_rows(const double* y, const double* w, const double* mu, std::size_t n, double* dl_sum,
                  double* const* cross, double* curvature, double* scratch) const {
    negbin_shape_rows(theta, y, w, mu, n, dl_sum, cross, curvature, scratch);
  }
  // dW/dtheta into dw and dW/deta returned, as shape_row gives them, without
  // the logarithm of dl/dtheta.
  double shape_row_weights(double, double w, double, double mu, double* dw) const {
    const double m = floor_mean(mu);
    const double s = m + theta;
    const double s2 = s * s;
    dw[0] = w * m * m / s2;
    return w * theta * theta * m / s2;
  }
  Matrix row_param_jacobian() const { return Matrix(1, 1, theta); }
  // dl_s/dtheta = sum_i [log(theta / (theta + y)) + psi(theta + y) - psi(theta)].
  Vector saturated_loglik_gradient(const VectorView& y) const {
    double total = 0.0;
    if (response_counts && response_counts->describes(y)) {
      const NegBinResponseCounts& c = *response_counts;
      for (std::size_t j = 0; j < c.values.size(); ++j) total += c.counts[j] * saturated_theta_derivative(theta, c.values[j]);
      return {total};
    }
    for (std::size_t i = 0; i < y.size; ++i) total += saturated_theta_derivative(theta, y[i]);
    return {total};
  }

  // log(x / (x + y)) + psi(x + y) - psi(x), which vanishes as x grows: from
  // the asymptotic series of psi for large x (remainder below 1e-30 there),
  // as a finite sum for small integral y, from digamma otherwise.
  static double saturated_theta_derivative(double x, double y) {
    if (!(y > 0.0)) return 0.0;
    const double z = x + y;
    if (x >= kStirlingThreshold) {
      // psi(t) = log t - 1/(2t) - 1/(12t^2) + 1/(120t^4) - ...
      const double x2 = x * x, z2 = z * z;
      return y / (2.0 * x * z) + y * (z + x) / (12.0 * x2 * z2) - (z2 - x2) * (z2 + x2) / (120.0 * x2 * x2 * z2 * z2);
    }
    double digamma_difference;
    if (y <= kDigammaSumLimit && y == std::floor(y)) {
      digamma_difference = 0.0;
      for (double j = 0.0; j < y; j += 1.0) digamma_difference += 1.0 / (x + j);
    } else {
      digamma_difference = zelvo::digamma(z) - zelvo::digamma(x);
    }
    return digamma_difference - std::log1p(y / x);
  }
  // Integral responses up to this take psi(x + y) - psi(x) as sum_j 1/(x + j).
  static constexpr double kDigammaSumLimit = 64.0;
};

static_assert(Family<NegBin> && ShapeFamily<NegBin>);

}  // namespace zelvo
