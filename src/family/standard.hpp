// The seven standard families: Gaussian, Poisson, QuasiPoisson, Bernoulli,
// QuasiBinomial, Gamma, InverseGaussian. None holds parameters; each pair
// (Poisson/QuasiPoisson, Bernoulli/QuasiBinomial) shares its formulas and
// differs only in the dispersion and the criterion's normalising term.
#pragma once

#include <cmath>

#include "family/family.hpp"
#include "family/response_check.hpp"
#include "numerics/special.hpp"
#include "family/standard_rows.hpp"

namespace zelvo {

// Sum over observations of -1/2 log(2 pi phi).
inline double profiled_normal_loglik(std::size_t n, double phi) {
  // One product: n subtractions in turn would cost a pass's worth of
  // dependent adds per criterion evaluation and round n times.
  return -static_cast<double>(n) * (0.5 * std::log(2.0 * M_PI * phi));
}

// ---------------------------------------------------------------- Gaussian
struct Gaussian {
  // Gaussian is the only one of the seven with uses_closed_form true. With QuasiPoisson,
  // QuasiBinomial and InverseGaussian it is one of the four whose dispersion is Profiled.
  static constexpr const char* display_name = "Gaussian";
  static constexpr LinkKind link_kind = LinkKind::Identity;
  static constexpr Dispersion dispersion = Dispersion::Profiled;
  static constexpr ScaleRule scale_rule = ScaleRule::PenalisedRss;
  static constexpr bool scale_is_fixed = false;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool has_observed_info_step = false;
  static constexpr bool uses_closed_form = true;

  // Any response is accepted, NaN and negative values included.
  Status validate_response(const VectorView&) const { return Ok{}; }
  double initial_mean(double y) const { return y; }
  double link(double mu) const { return mu; }
  double inverse_link(double eta) const { return eta; }
  // With the identity link g' = 1 and the variance is 1, so the working weight is the prior weight
  // and the working response is y itself; eta and mu are not read.
  WorkingPair working_weight_and_response(double y, double w, double, double) const { return {w, y}; }
  double unit_deviance(double y, double mu) const { return (y - mu) * (y - mu); }
  double variance(double) const { return 1.0; }
  double pearson_term(double y, double mu) const { return (y - mu) * (y - mu); }
  // Depends on n and phi only: n = 4, phi = 1 gives -4 * 0.5 log(2 pi) ≈ -3.676 whatever the
  // values of y.
  double saturated_loglik(const VectorView& y, double phi) const { return profiled_normal_loglik(y.size, phi); }
};

// ---------------------------------------------------- log-link count family
struct PoissonFormulas {
  static constexpr LinkKind link_kind = LinkKind::Log;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool has_observed_info_step = false;
  static constexpr bool uses_closed_form = false;

  // The start is raised to 0.1 so that a zero count still has a finite log: y = 0 starts at mu =
  // 0.1, eta = log 0.1 ≈ -2.303.
  double initial_mean(double y) const { return std::max(y, 0.1); }
  // floor_mean keeps the log finite when mu is 0 or has underflowed.
  double link(double mu) const { return std::log(floor_mean(mu)); }
  double inverse_link(double eta) const { return std::exp(eta); }
  // W = w mu*, z = eta + (y - mu) / mu*.
  WorkingPair working_weight_and_response(double y, double w, double eta, double mu) const {
    // With V = mu* and g' = 1/mu*, w / (V g'^2) reduces to w mu*, while the residual y - mu uses
    // the unfloored mean. Example: y = 3, mu = 2, eta = log 2 gives W = 2w and z = log 2 + 0.5.
    const double ms = floor_mean(mu);
    const double gp = 1.0 / ms;
    return {w / (ms * (gp * gp)), eta + (y - mu) * gp};
  }
  double unit_deviance(double y, double mu) const {
    const double ms = floor_mean(mu);
    // For y > 0 this is 2[y log(y/mu) - (y - mu)]; at y = 0 the y log y part tends to 0, leaving 2
    // mu*, so y = 0, mu = 3 gives 6.
    if (y > 0.0) return 2.0 * (y * std::log(y / ms) - (y - ms));
    return 2.0 * ms;
  }
  // The two above and working_weight_and_response over arrays of rows, and
  // the means alone.
  void mean_and_deviance_rows(const double* y, const double* eta, double* mu, double* dev, double*,
                              std::size_t n) const {
    poisson_mean_and_deviance(y, eta, mu, dev, n);
  }
  void mean_rows(const double* eta, double* mu, std::size_t n) const { log_link_mean(eta, mu, n); }
  void working_rows(const double* y, const double* prior, const double* eta, const double* mu, double* w, double* z,
                    std::size_t n) const {
    poisson_working(y, prior, eta, mu, w, z, n);
  }
  double variance(double mu) const { return floor_mean(mu); }
  // Unlike the working pair, both the residual and the divisor use the floored mean: y = 3, mu = 2
  // gives 1 / 2 = 0.5.
  double pearson_term(double y, double mu) const {
    const double ms = floor_mean(mu);
    return (y - ms) * (y - ms) / ms;
  }
};

struct Poisson : PoissonFormulas {
  static constexpr const char* display_name = "Poisson";
  static constexpr Dispersion dispersion = Dispersion::Fixed;
  static constexpr ScaleRule scale_rule = ScaleRule::Fixed;
  static constexpr bool scale_is_fixed = true;

  // Negative counts are rejected with the first offending row; NaN passes this check.
  Status validate_response(const VectorView& y) const { return check_response_nonnegative(display_name, y); }
  // sum over y_i > 0 of y log y - y.
  double saturated_loglik(const VectorView& y, double) const {
    // Zero counts add nothing, the limit of y log y - y at 0, and phi is ignored. Example: y = {0,
    // 1, e} sums 0 + (-1) + 0 = -1.
    double total = 0.0;
    for (std::size_t i = 0; i < y.size; ++i) {
      if (y[i] > 0.0) total += y[i] * std::log(y[i]) - y[i];
    }
    return total;
  }
};

struct QuasiPoisson : PoissonFormulas {
  static constexpr const char* display_name = "QuasiPoisson";
  static constexpr Dispersion dispersion = Dispersion::Profiled;
  static constexpr ScaleRule scale_rule = ScaleRule::Pearson;
  static constexpr bool scale_is_fixed = false;

  Status validate_response(const VectorView& y) const { return check_response_nonnegative(display_name, y); }
  // Poisson's sum of y log y - y is replaced by the Gaussian phi-only term, so any two responses
  // of equal length give the same value at the same phi.
  double saturated_loglik(const VectorView& y, double phi) const { return profiled_normal_loglik(y.size, phi); }
};

// ---------------------------------------------------- logit binary family
struct BinomialFormulas {
  static constexpr LinkKind link_kind = LinkKind::Logit;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool has_observed_info_step = false;
  static constexpr bool uses_closed_form = false;

  // Halfway between y and 0.5: y = 0 starts at 0.25 and y = 1 at 0.75, so every start from [0, 1]
  // lies strictly inside and has a finite logit.
  double initial_mean(double y) const { return (y + 0.5) / 2.0; }
  double link(double mu) const {
    // Clamping keeps log(c / (1 - c)) finite at mu = 0 or 1.
    const double c = clamp_probability(mu);
    return std::log(c / (1.0 - c));
  }
  double inverse_link(double eta) const { return inverse_logit(eta); }
  // The variance factor uses the unclamped mu, the link derivative the clamped one.
  WorkingPair working_weight_and_response(double y, double w, double eta, double mu) const {
    const double c = clamp_probability(mu);
    const double gp = 1.0 / (c * (1.0 - c));
    // Example with mu = 0.25 taken as inside the clamp and y = 1: v = 0.1875 and g' = 1/0.1875, so
    // W = 0.1875 w and z = eta + 0.75/0.1875 = eta + 4. The floor keeps v positive when mu is
    // exactly 0 or 1.
    const double v = std::max(mu * (1.0 - mu), kMeanFloor);
    return {w / (v * (gp * gp)), eta + (y - mu) * gp};
  }
  double unit_deviance(double y, double mu) const {
    const double c = clamp_probability(mu);
    // Each term drops out when y sits at its boundary, the limit of 0 log 0. Example: y = 1, mu =
    // 0.5 gives 2 log 2 ≈ 1.386.
    const double a = y > 0.0 ? y * std::log(y / c) : 0.0;
    const double b = y < 1.0 ? (1.0 - y) * std::log((1.0 - y) / (1.0 - c)) : 0.0;
    return 2.0 * (a + b);
  }
  // The two above and working_weight_and_response over arrays of rows, and
  // the means alone.
  void mean_and_deviance_rows(const double* y, const double* eta, double* mu, double* dev, double* scratch,
                              std::size_t n) const {
    binomial_mean_and_deviance(y, eta, mu, dev, scratch, n);
  }
  void mean_rows(const double* eta, double* mu, std::size_t n) const { logit_link_mean(eta, mu, n); }
  void working_rows(const double* y, const double* prior, const double* eta, const double* mu, double* w, double* z,
                    std::size_t n) const {
    binomial_working(y, prior, eta, mu, w, z, n);
  }
  double variance(double mu) const {
    const double c = clamp_probability(mu);
    return c * (1.0 - c);
  }
  double pearson_term(double y, double mu) const {
    // The residual lifts mu only at the lower end, to kProbLow, while variance(mu) clamps both
    // ends. Example: y = 1, mu = 0.5 gives 0.25 / 0.25 = 1.
    const double r = y - std::max(mu, kProbLow);
    return r * r / variance(mu);
  }
};

struct Bernoulli : BinomialFormulas {
  static constexpr const char* display_name = "Bernoulli";
  static constexpr Dispersion dispersion = Dispersion::Fixed;
  static constexpr ScaleRule scale_rule = ScaleRule::Fixed;
  static constexpr bool scale_is_fixed = true;

  // Values outside [0, 1] fail, and so does NaN; a fractional y such as 0.3 is accepted.
  Status validate_response(const VectorView& y) const { return check_response_unit_interval(display_name, y); }
  // sum over 0 < y_i < 1 of c log c + (1 - c) log(1 - c), c the clamped y.
  double saturated_loglik(const VectorView& y, double) const {
    // Only 0 < y < 1 adds a term, since c log c + (1 - c) log(1 - c) tends to 0 at both ends.
    // Example: y = 0.5 adds 2 * 0.5 log 0.5 ≈ -0.693.
    double total = 0.0;
    for (std::size_t i = 0; i < y.size; ++i) {
      if (y[i] > 0.0 && y[i] < 1.0) {
        const double c = clamp_probability(y[i]);
        total += c * std::log(c) + (1.0 - c) * std::log(1.0 - c);
      }
    }
    return total;
  }
};

struct QuasiBinomial : BinomialFormulas {
  static constexpr const char* display_name = "QuasiBinomial";
  static constexpr Dispersion dispersion = Dispersion::Profiled;
  static constexpr ScaleRule scale_rule = ScaleRule::Pearson;
  static constexpr bool scale_is_fixed = false;

  Status validate_response(const VectorView& y) const { return check_response_unit_interval(display_name, y); }
  // Uses the profiled-normal term, as QuasiPoisson does, in place of the Bernoulli sum.
  double saturated_loglik(const VectorView& y, double phi) const { return profiled_normal_loglik(y.size, phi); }
};

// ---------------------------------------------------------------- Gamma
struct Gamma {
  static constexpr const char* display_name = "Gamma";
  static constexpr LinkKind link_kind = LinkKind::Log;
  static constexpr Dispersion dispersion = Dispersion::Solved;
  static constexpr ScaleRule scale_rule = ScaleRule::Pearson;
  static constexpr bool scale_is_fixed = false;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool has_observed_info_step = false;
  static constexpr bool uses_closed_form = false;

  Status validate_response(const VectorView& y) const { return check_response_positive(display_name, y); }
  // The start is raised to 0.001, so a tiny positive response does not put the log-link start near
  // the mean floor.
  double initial_mean(double y) const { return std::max(y, 0.001); }
  double link(double mu) const { return std::log(floor_mean(mu)); }
  double inverse_link(double eta) const { return std::exp(eta); }
  WorkingPair working_weight_and_response(double y, double w, double eta, double mu) const {
    // With V = mu^2 and g' = 1/mu*, W = w mu^2 / mu*^2, which is w itself whenever mu is above the
    // floor: mu = 2 gives w / (4 * 0.25) = w.
    const double gp = 1.0 / floor_mean(mu);
    return {w / (std::max(mu * mu, kMeanFloor) * (gp * gp)), eta + (y - mu) * gp};
  }
  double unit_deviance(double y, double mu) const {
    const double ms = floor_mean(mu);
    // Both y and mu are floored so that the log ratio is finite. y = mu gives 0, and y = 2, mu = 1
    // gives 2 (log 0.5 + 1) ≈ 0.614.
    const double ys = std::max(y, kMeanFloor);
    return 2.0 * (std::log(ms / ys) + (ys - ms) / ms);
  }
  // The two above and working_weight_and_response over arrays of rows, and
  // the means alone.
  void mean_and_deviance_rows(const double* y, const double* eta, double* mu, double* dev, double*,
                              std::size_t n) const {
    gamma_mean_and_deviance(y, eta, mu, dev, n);
  }
  void mean_rows(const double* eta, double* mu, std::size_t n) const { log_link_mean(eta, mu, n); }
  void working_rows(const double* y, const double* prior, const double* eta, const double* mu, double* w, double* z,
                    std::size_t n) const {
    // The 2 here and the 3 passed by InverseGaussian are the powers of mu in the scalar variances.
    log_link_power_working(2, y, prior, eta, mu, w, z, n);
  }
  double variance(double mu) const { return floor_mean(mu) * floor_mean(mu); }
  double pearson_term(double y, double mu) const {
    const double ms = floor_mean(mu);
    return (y - ms) * (y - ms) / (ms * ms);
  }
  // sum_i [-lgamma(1/phi) - (1/phi) log phi - 1/phi - log max(y_i, 1e-300)].
  double saturated_loglik(const VectorView& y, double phi) const {
    // The per-observation constant depends on phi alone and is computed once. Example: phi = 1
    // gives -lgamma(1) - 0 - 1 = -1, so each row adds -1 - log y.
    const double inv = 1.0 / phi;
    const double per_obs = -zelvo::lgamma(inv) - inv * std::log(phi) - inv;
    double total = 0.0;
    // y is floored before the log so that a zero or underflowed response still gives a finite
    // term.
    for (std::size_t i = 0; i < y.size; ++i) total += per_obs - std::log(std::max(y[i], kMeanFloor));
    return total;
  }
};

// ------------------------------------------------------- InverseGaussian
struct InverseGaussian {
  static constexpr const char* display_name = "InverseGaussian";
  static constexpr LinkKind link_kind = LinkKind::Log;
  static constexpr Dispersion dispersion = Dispersion::Profiled;
  static constexpr ScaleRule scale_rule = ScaleRule::Pearson;
  static constexpr bool scale_is_fixed = false;
  static constexpr bool has_analytic_shape_grad = false;
  // The only one of the seven families with this flag set.
  static constexpr bool has_observed_info_step = true;
  static constexpr bool uses_closed_form = false;

  Status validate_response(const VectorView& y) const { return check_response_positive(display_name, y); }
  double initial_mean(double y) const { return std::max(y, 0.001); }
  double link(double mu) const { return std::log(floor_mean(mu)); }
  double inverse_link(double eta) const { return std::exp(eta); }
  WorkingPair working_weight_and_response(double y, double w, double eta, double mu) const {
    const double gp = 1.0 / floor_mean(mu);
    // For means above the floor, W = w mu^2 / mu^3 = w / mu, so mu = 4 gives W = w / 4. The floor
    // on mu^3 keeps the divisor positive.
    return {w / (std::max(mu * mu * mu, kMeanFloor) * (gp * gp)), eta + (y - mu) * gp};
  }
  double unit_deviance(double y, double mu) const {
    const double ms = floor_mean(mu);
    const double ys = std::max(y, kMeanFloor);
    // (y - mu)^2 / (y mu^2) is zero at y = mu; y = 2, mu = 1 gives 1 / 2 = 0.5.
    return (ys - ms) * (ys - ms) / (ys * ms * ms);
  }
  // The two above and working_weight_and_response over arrays of rows, and
  // the means alone.
  void mean_and_deviance_rows(const double* y, const double* eta, double* mu, double* dev, double*,
                              std::size_t n) const {
    inverse_gaussian_mean_and_deviance(y, eta, mu, dev, n);
  }
  void mean_rows(const double* eta, double* mu, std::size_t n) const { log_link_mean(eta, mu, n); }
  void working_rows(const double* y, const double* prior, const double* eta, const double* mu, double* w, double* z,
                    std::size_t n) const {
    log_link_power_working(3, y, prior, eta, mu, w, z, n);
  }
  double variance(double mu) const {
    const double ms = floor_mean(mu);
    return ms * ms * ms;
  }
  double pearson_term(double y, double mu) const {
    const double ms = floor_mean(mu);
    return (y - ms) * (y - ms) / (ms * ms * ms);
  }
  // sum_i [-1/2 log(2 pi phi) - 1.5 log max(y_i, 1e-300)].
  double saturated_loglik(const VectorView& y, double phi) const {
    // Computed once since it depends on phi only. Each row then adds -half_log - 1.5 log y, with y
    // floored as in Gamma.
    const double half_log = 0.5 * std::log(2.0 * M_PI * phi);
    double total = 0.0;
    for (std::size_t i = 0; i < y.size; ++i) total += -half_log - 1.5 * std::log(std::max(y[i], kMeanFloor));
    return total;
  }
};

// Each of the seven is checked against the Family concept here, so a missing or mistyped member
// stops compilation at this line rather than where the family is first used.
static_assert(Family<Gaussian> && Family<Poisson> && Family<QuasiPoisson> && Family<Bernoulli> &&
              Family<QuasiBinomial> && Family<Gamma> && Family<InverseGaussian>);

}  // namespace zelvo
