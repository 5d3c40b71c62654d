// The Family interface shared by the inner solvers, the REML criterion and
// the fit drivers, and the constants every family shares.
//
// A family is a plain immutable value. Its per-observation operations are
// inline member functions so that the solvers, which are templates over the
// family type, evaluate them inside their loops without dispatch. The
// whole-vector operations (deviance, response checks, saturated term) are
// free templates over the same per-observation operations.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <optional>

#include "family/link.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// mu* = max(mu, kMeanFloor) inside logarithms, divisions and variances.
constexpr double kMeanFloor = 1e-300;
// Logit-family means are clamped into [kProbLow, kProbHigh] wherever the
// link derivative or a logarithm of mu or 1 - mu is taken.
constexpr double kProbLow = 1e-15;
constexpr double kProbHigh = 0.999999999999999;

inline double floor_mean(double mu) { return std::max(mu, kMeanFloor); }
// Lower bound first, then the upper; NaN stays NaN.
inline double clamp_probability(double mu) {
  double c = mu < kProbLow ? kProbLow : mu;
  return c > kProbHigh ? kProbHigh : c;
}

// The inner solver a family names (see inner/inner_solver.hpp): the
// closed form, PIRLS, the full-Newton fit or the Armijo line-search fit.
enum class InnerSolver { ClosedForm, Pirls, FullNewton, Armijo };

// How the dispersion enters the REML criterion.
enum class Dispersion {
  Fixed,     // phi = 1 by definition
  Profiled,  // phi = max(D_p / max(n - M_p, 1), 1e-8)
  Solved,    // phi from gamma_scale_newton
};

// How the fit driver estimates the reported scale.
enum class ScaleRule {
  Fixed,         // 1
  PenalisedRss,  // (D + sum_j lambda_j b'S_j b) / (n - M_p)
  Pearson,       // sum_i w_i N_i / V_i / (n - edf_total)
};

// Working weight and working response of one observation.
struct WorkingPair {
  double weight;
  double response;
};

// The operations a family gives to PIRLS, the criterion and the driver.
// Families whose inner fit is the Gaussian closed form still provide them
// (PIRLS is simply never instantiated for them).
template <class F>
concept Family = requires(const F& f, double y, double w, double eta, double mu, double phi,
                          const VectorView& yv) {
  { F::display_name } -> std::convertible_to<const char*>;
  { F::link_kind } -> std::convertible_to<LinkKind>;
  { F::dispersion } -> std::convertible_to<Dispersion>;
  { F::scale_rule } -> std::convertible_to<ScaleRule>;
  { F::scale_is_fixed } -> std::convertible_to<bool>;
  { F::has_analytic_shape_grad } -> std::convertible_to<bool>;
  { F::has_observed_info_step } -> std::convertible_to<bool>;
  { F::uses_closed_form } -> std::convertible_to<bool>;
  { f.validate_response(yv) } -> std::same_as<Status>;
  { f.initial_mean(y) } -> std::convertible_to<double>;
  { f.link(mu) } -> std::convertible_to<double>;
  { f.inverse_link(eta) } -> std::convertible_to<double>;
  { f.working_weight_and_response(y, w, eta, mu) } -> std::same_as<WorkingPair>;
  { f.unit_deviance(y, mu) } -> std::convertible_to<double>;
  { f.variance(mu) } -> std::convertible_to<double>;
  { f.pearson_term(y, mu) } -> std::convertible_to<double>;
  { f.saturated_loglik(yv, phi) } -> std::convertible_to<double>;
};

// The first two derivatives in eta of the unit deviance d_i of one
// observation.
struct DevianceDerivatives {
  double first;   // g_i = dd_i / d eta
  double second;  // h_i = d^2 d_i / d eta^2
};

// The operations a family gives to the full-Newton inner solver, for
// families whose deviance is not of the exponential-family form PIRLS
// assumes: a starting linear predictor per observation, and the unit
// deviance with its derivatives at a given eta.
template <class F>
concept NewtonFamily = requires(const F& f, double y, double eta) {
  { F::display_name } -> std::convertible_to<const char*>;
  { F::link_kind } -> std::convertible_to<LinkKind>;
  { f.starting_eta(y) } -> std::convertible_to<double>;
  { f.unit_deviance(y, eta) } -> std::convertible_to<double>;
  { f.deviance_derivatives(y, eta) } -> std::same_as<DevianceDerivatives>;
};

// Shape-parameter gradients (analytic_shape_score_gradient,
// eval_grad_frozen_beta) exist only on families whose has_analytic_shape_grad
// is true; callers gate on it at compile time. A generic caller that reaches
// eval_grad_frozen_beta for any other family calls this, which aborts with
// the internal-assertion text.
[[noreturn]] void shape_gradient_unavailable();

// D = sum_i w_i d(y_i, mu_i); w absent means unit weights.
template <Family F>
double deviance(const F& family, const VectorView& y, const Vector& mu, const std::optional<Vector>& w) {
  double total = 0.0;
  for (std::size_t i = 0; i < mu.size(); ++i) {
    const double d = family.unit_deviance(y[i], mu[i]);
    total += w ? (*w)[i] * d : d;
  }
  return total;
}

// True when every unit deviance d(y_i, mu_i) is finite.
template <Family F>
bool deviance_terms_finite(const F& family, const VectorView& y, const Vector& mu) {
  for (std::size_t i = 0; i < mu.size(); ++i) {
    if (!std::isfinite(family.unit_deviance(y[i], mu[i]))) return false;
  }
  return true;
}

}  // namespace zelvo
