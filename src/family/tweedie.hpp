// Tweedie: compound Poisson-gamma family with log link for non-negative
// responses with exact zeros. V(mu) = mu^p with power 1 < p < 2 and
// dispersion phi, both estimated jointly with the smoothing parameters on the
// coordinates log phi and log((p - 1)/(2 - p)).
//
// The normalising term needs the series density W(y; p, phi) = sum_j W_j,
// summed around its dominant index (tweedie_series.cpp); the same series
// gives the analytic gradient of the joint criterion in (log phi, theta_p).
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "family/family.hpp"
#include "family/response_check.hpp"
#include "family/shape_family.hpp"
#include "family/shape_rows.hpp"
#include "family/standard_rows.hpp"

namespace zelvo {

// Decoding floors and clamps of the shape coordinates.
constexpr double kTweediePhiFloor = 1e-6;
constexpr double kTweediePowerLow = 1.05;
constexpr double kTweediePowerHigh = 1.95;

// ls(y_i; p, phi) of every response, in order.
Vector tweedie_saturated_terms(const VectorView& y, double p, double phi);
// sum_i ls(y_i; p, phi): the series log-density at the saturated mean mu = y
// (0 for y <= 0 or NaN).
double tweedie_saturated_loglik(const VectorView& y, double p, double phi);

// log W(y; p, phi) of one response y > 0 (the log of the series sum).
double tweedie_log_series(double y, double p, double phi);

// The parts of the joint criterion and its shape gradient that depend on
// the response and the shape alone (not on mu), from one series walk per
// response: for a fit, once per shape value.
struct TweedieSeriesSums {
  double saturated = 0.0;  // l_s when asked for (bit for bit tweedie_saturated_loglik), else 0
  double a = 0.0;          // sum_i of sum_j W_j j / (1 - p) / W over the series of y_i
  double b = 0.0;          // sum_i of sum_j W_j (d log W_j / dp) / W
  double t = 0.0;          // sum_i y^(2-p) (1/(1-p) - 1/(2-p)) / phi
  double t_prime = 0.0;    // sum_i y^(2-p) (1/(1-p)^2 - 1/(2-p)^2 - log y (1/(1-p) - 1/(2-p))) / phi
  // With has_slopes: the derivatives of a and b in (log phi, p), [0] and
  // [1], from the same walks, d t_prime / dp, and the point they were taken
  // at (log phi of the phi the series used). dt/dlog phi = -t, dt/dp =
  // t_prime and d t_prime / dlog phi = -t_prime need no sums of their own.
  bool has_slopes = false;
  double a_slope[2] = {0.0, 0.0};
  double b_slope[2] = {0.0, 0.0};
  double t_prime_slope = 0.0;
  double p = 0.0;
  double log_phi = 0.0;
};
TweedieSeriesSums tweedie_series_sums(const VectorView& y, double p, double phi, bool with_saturated,
                                      bool with_slopes = false);
// a, b, t and t_prime at (p, phi) to first order from sums taken with their
// slopes nearby (saturated is not carried; the result has no slopes). For
// the central differences of frozen-fit gradients, whose steps of 1e-5 leave
// an error of order 1e-10 relative in the derivative, as the differences of
// exact sums do.
TweedieSeriesSums tweedie_series_sums_near(const TweedieSeriesSums& at, double p, double phi);

// (dV/dlog phi, dV/dtheta_p) of the joint criterion with beta, mu and the
// penalised Hessian held fixed. w: prior weights of the deviance (absent:
// all 1); penalised_deviance = lambda b'Sb + D; n_minus_null_dim = n - M_p.
Vector tweedie_shape_gradient(const VectorView& y, const std::optional<Vector>& w, const Vector& mu, double p,
                              double phi, double penalised_deviance, double n_minus_null_dim);
// The same from the series sums of y at (p, phi).
Vector tweedie_shape_gradient(const TweedieSeriesSums& sums, const VectorView& y, const std::optional<Vector>& w,
                              const Vector& mu, double p, double phi, double penalised_deviance,
                              double n_minus_null_dim);

struct Tweedie {
  static constexpr const char* display_name = "Tweedie";
  static constexpr LinkKind link_kind = LinkKind::Log;
  static constexpr Dispersion dispersion = Dispersion::Fixed;
  static constexpr ScaleRule scale_rule = ScaleRule::Fixed;
  static constexpr bool scale_is_fixed = false;
  static constexpr bool has_analytic_shape_grad = true;
  static constexpr bool has_observed_info_step = false;
  static constexpr bool uses_closed_form = false;

  double p = 1.5;
  double phi = 1.0;
  // phi not given by the caller: the search starts it from a pilot fit
  // (start_from_pilot) instead.
  bool phi_from_data = false;

  Status validate_response(const VectorView& y) const { return check_response_nonnegative(display_name, y); }
  double initial_mean(double y) const { return std::max(y, 0.1); }
  double link(double mu) const { return std::log(floor_mean(mu)); }
  double inverse_link(double eta) const { return std::exp(eta); }
  // W = w / (max(m^p, 1e-300) c^2), z = eta + (y - mu) c with m = mu*, c = 1/m.
  WorkingPair working_weight_and_response(double y, double w, double eta, double mu) const {
    const double m = floor_mean(mu);
    const double c = 1.0 / m;
    return {w / (std::max(std::pow(m, p), kMeanFloor) * (c * c)), eta + (y - mu) * c};
  }
  double unit_deviance(double y, double mu) const {
    const double m = floor_mean(mu);
    const double m2 = std::pow(m, 2.0 - p) / (2.0 - p);
    if (y > 0.0) {
      return 2.0 * (std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p)) - y * std::pow(m, 1.0 - p) / (1.0 - p) + m2);
    }
    return 2.0 * m2;
  }
  // The two above over arrays of rows (FamilyRows takes them): the same
  // formulas with the powers as exps of logs (family/shape_rows.hpp).
  // Rows of the y the value was prepared for take y^(2-p) from its table;
  // the working rows take mu^(1-p) from the scratch the deviance left; the
  // means alone as those rows form them.
  void mean_and_deviance_rows(const double* y, const double* eta, double* mu, double* dev, double* scratch,
                              std::size_t n) const {
    tweedie_mean_and_deviance(p, y, eta, mu, dev, scratch, n, y_powers_of(y, n));
  }
  void working_rows(const double* y, const double* prior, const double* eta, const double* mu, double* w, double* z,
                    std::size_t n) const {
    tweedie_working(p, y, prior, eta, mu, w, z, n);
  }
  void mean_rows(const double* eta, double* mu, std::size_t n) const { log_link_mean(eta, mu, n); }
  void working_rows_after_mean(const double* y, const double* prior, const double* eta, const double* mu,
                               const double* scratch, double* w, double* z, std::size_t n) const {
    tweedie_working_from_power(y, prior, eta, mu, scratch, w, z, n);
  }

  // The value to fit y with: log y of its rows computed once, from which
  // each shape value's y^(2-p) is formed once, on its first pass, instead
  // of in every pass (the same values: the passes' own formula).
  Tweedie prepared_for(const VectorView& y) const;
  // y^(2-p) of the n rows from y on when they are rows of the prepared y;
  // null otherwise. Safe to call from the passes' threads at once.
  const double* y_powers_of(const double* y, std::size_t n) const;
  double variance(double mu) const { return std::pow(floor_mean(mu), p); }
  double pearson_term(double y, double mu) const { return (y - mu) * (y - mu) / variance(mu); }
  double saturated_loglik(const VectorView& y, double) const { return tweedie_saturated_loglik(y, p, phi); }

  bool wants_pilot_start() const { return phi_from_data; }
  // phi, when the caller left it out, from the Pearson statistic of a fit
  // with means mu: sum_i w_i (y_i - mu_i)^2 / mu_i^p / n, p kept; this value
  // when that is not a positive finite number. The inner fit does not depend
  // on phi, so the pilot's fit is that of the new start too. y and the
  // weights are read contiguously.
  Tweedie start_from_pilot(const VectorView& y, const std::optional<VectorView>& weights, const Vector& mu) const {
    Tweedie out = *this;
    out.phi_from_data = false;
    if (!phi_from_data || y.stride != 1 || (weights && weights->stride != 1) || mu.empty()) return out;
    const double pearson = tweedie_pearson_sum(p, y.data, weights ? weights->data : nullptr, mu.data(), mu.size());
    const double estimate = pearson / static_cast<double>(mu.size());
    if (estimate > 0.0 && std::isfinite(estimate)) out.phi = std::max(estimate, kTweediePhiFloor);
    return out;
  }

  // Joint coordinates (log phi, log((p - 1)/(2 - p))).
  Vector shape_coordinates() const { return {std::log(phi), std::log((p - 1.0) / (2.0 - p))}; }
  Tweedie with_shape(const VectorView& s) const {
    const double power = 1.0 + 1.0 / (1.0 + std::exp(-s[1]));
    Tweedie out{std::clamp(power, kTweediePowerLow, kTweediePowerHigh), std::max(std::exp(s[0]), kTweediePhiFloor)};
    out.adopt_rows(*this);
    return out;
  }
  double criterion_dispersion() const { return phi; }
  double reported_scale() const { return phi; }

  // The prepared y's rows, shared by every value made from the prepared one.
  struct PreparedRows {
    const double* y_begin = nullptr;
    std::size_t num_rows = 0;
    Vector log_y;
  };
  // y^(2-p) of those rows at one power, formed on first use.
  struct RowPowers {
    std::once_flag once;
    Vector y_power;
  };
  std::shared_ptr<const PreparedRows> rows{};
  std::shared_ptr<RowPowers> powers{};
  // Takes other's prepared rows, with a power table of its own.
  void adopt_rows(const Tweedie& other) {
    rows = other.rows;
    powers = rows ? std::make_shared<RowPowers>() : nullptr;
  }
  Vector analytic_shape_score_gradient(const VectorView& y, const std::optional<Vector>& w, const Vector& mu,
                                       double penalised_deviance, double n_minus_null_dim) const {
    return tweedie_shape_gradient(y, w, mu, p, phi, penalised_deviance, n_minus_null_dim);
  }

  // The shape-only terms of one shape value (see ShapeAwareScore): l_s, the
  // series part of the gradient and its slopes from one walk per response.
  using ShapeTerms = TweedieSeriesSums;
  ShapeTerms shape_terms(const VectorView& y) const { return tweedie_series_sums(y, p, phi, true, true); }
  // The gradient's part of the terms at this value from those of a value
  // near it, to first order (tweedie_series_sums_near): no series walk.
  ShapeTerms shape_terms_near(const ShapeTerms& at) const { return tweedie_series_sums_near(at, p, phi); }
  double saturated_loglik(const ShapeTerms& terms) const { return terms.saturated; }
  Vector analytic_shape_score_gradient(const ShapeTerms& terms, const VectorView& y, const std::optional<Vector>& w,
                                       const Vector& mu, double penalised_deviance, double n_minus_null_dim) const {
    return tweedie_shape_gradient(terms, y, w, mu, p, phi, penalised_deviance, n_minus_null_dim);
  }
};

static_assert(Family<Tweedie> && ShapeFamily<Tweedie>);

}  // namespace zelvo
