// The ordered categorical (cumulative logit) family: responses are category
// numbers 1 ... R, R >= 3. The linear predictor eta is a latent location;
// category k is observed when a standard logistic variable centred at eta
// falls between the cut points alpha_{k-1} and alpha_k:
//
//   alpha_0 = -inf, alpha_1 = -1, alpha_k = alpha_{k-1} + exp(theta_{k-1})
//   (k = 2 ... R-1), alpha_R = +inf.
//
// The first finite cut point is fixed at -1 (the model's intercept absorbs
// the location); theta holds the R - 2 log gaps above it. The family is a
// value carrying R, theta and the cut points derived from them; its
// coefficient fit is the full-Newton solver (inner/full_newton.hpp), which
// reads the per-observation deviance and its first two derivatives in eta.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "family/family.hpp"
#include "family/link.hpp"
#include "family/shape_family.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Category probabilities are floored at the smallest normal double, so the
// unit deviance -2 log P stays finite (at most about 1416.79) for any eta.
constexpr double kOcatProbabilityFloor = 2.2250738585072014e-308;

// F(x) = 1 / (1 + e^{-x}), the logistic distribution function (exact 0 and 1
// at the infinities).
inline double logistic_cdf(double x) { return inverse_logit(x); }

// f(x) = e^{-|x|} / (1 + e^{-|x|})^2, symmetric, never overflows; 0 at +-inf.
inline double logistic_density(double x) {
  const double b = std::exp(-std::fabs(x));
  return b / ((1.0 + b) * (1.0 + b));
}

// f'(x) = c (b - b^2) / (1 + b)^3 with b = e^{-|x|}, c = -1 for x > 0 and +1
// otherwise; 0 at +-inf.
inline double logistic_density_derivative(double x) {
  if (std::isinf(x)) return 0.0;
  const double b = std::exp(-std::fabs(x));
  const double v = (b - b * b) / ((1.0 + b) * (1.0 + b) * (1.0 + b));
  return x > 0.0 ? -v : v;
}

// P = F(d) - F(u) for u = alpha_{k-1} - eta <= d = alpha_k - eta, written so
// that no branch subtracts two numbers close to 1: with a = e^{-|u|} and
// b = e^{-|d|} each case forms the difference from the small tails. Floored
// at kOcatProbabilityFloor.
inline double ocat_interval_probability(double u, double d) {
  double p;
  if (u == -std::numeric_limits<double>::infinity()) {
    p = d == std::numeric_limits<double>::infinity() ? 1.0 : 1.0 / (1.0 + std::exp(-d));
  } else if (d == std::numeric_limits<double>::infinity()) {
    p = 1.0 / (1.0 + std::exp(u));
  } else {
    const double a = std::exp(-std::fabs(u));
    const double b = std::exp(-std::fabs(d));
    if (d < 0.0) {
      p = b / (b + 1.0) - a / (a + 1.0);
    } else if (u > 0.0) {
      p = (a - b) / ((a + 1.0) * (b + 1.0));
    } else {
      p = (1.0 - a * b) / ((a + 1.0) * (b + 1.0));
    }
  }
  return std::max(p, kOcatProbabilityFloor);
}

class Ocat {
 public:
  static constexpr const char* display_name = "Ocat";
  static constexpr LinkKind link_kind = LinkKind::Identity;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr InnerSolver inner_solver = InnerSolver::FullNewton;

  // Precondition (checked by the ordered-categorical fit before it builds
  // the family; a violation aborts): n_cats >= 3 and theta.size() == n_cats - 2.
  Ocat(std::size_t n_cats, Vector theta);

  std::size_t n_cats() const { return n_cats_; }
  const Vector& theta() const { return theta_; }
  // alpha_0 ... alpha_R (R + 1 values, -inf and +inf at the ends).
  const Vector& cut_points() const { return cuts_; }

  // k(y) = round(y) (halves away from zero, NaN as 0) clamped to 1 ... R.
  std::size_t category(double y) const {
    const double r = std::round(y);
    if (!(r >= 1.0)) return 1;  // NaN included
    if (r >= static_cast<double>(n_cats_)) return n_cats_;
    return static_cast<std::size_t>(r);
  }

  double probability(std::size_t k, double eta) const {
    return ocat_interval_probability(cuts_[k - 1] - eta, cuts_[k] - eta);
  }

  double unit_deviance(double y, double eta) const { return -2.0 * std::log(probability(category(y), eta)); }

  DevianceDerivatives deviance_derivatives(double y, double eta) const {
    const std::size_t k = category(y);
    const double u = cuts_[k - 1] - eta;
    const double d = cuts_[k] - eta;
    const double p = ocat_interval_probability(u, d);
    const double dp = logistic_density(u) - logistic_density(d);  // P' = dP / d eta
    const double g = -2.0 * dp / p;
    const double h = 2.0 * (dp * dp / p + logistic_density_derivative(u) - logistic_density_derivative(d)) / p;
    return {-2.0 * std::log(p), g, h};
  }

  // As a shape family of the joint criterion: the coordinates are the log
  // gaps themselves, the dispersion is 1 by definition and, the deviance
  // being -2 times the log-likelihood already, there is no normalising term.
  Vector shape_coordinates() const { return theta_; }
  Ocat with_shape(const VectorView& theta) const { return Ocat(n_cats_, theta.to_vector()); }
  double criterion_dispersion() const { return 1.0; }
  double reported_scale() const { return 1.0; }
  double saturated_loglik(const VectorView&, double) const { return 0.0; }
  Status validate_response(const VectorView& y) const;

  // The midpoint of the category's interval; the open end intervals are
  // closed at -2 below and at alpha_{R-1} + 1 above.
  double starting_eta(double y) const {
    const std::size_t k = category(y);
    const double lower = k == 1 ? kLowestStartBound : cuts_[k - 1];
    const double upper = k == n_cats_ ? cuts_[n_cats_ - 1] + kHighestStartMargin : cuts_[k];
    return 0.5 * (lower + upper);
  }

 private:
  static constexpr double kLowestStartBound = -2.0;
  static constexpr double kHighestStartMargin = 1.0;

  std::size_t n_cats_;
  Vector theta_;
  Vector cuts_;
};

static_assert(NewtonFamily<Ocat> && ShapeFamily<Ocat>);

// alpha_0 ... alpha_R from theta (R = theta.size() + 2).
Vector ocat_cut_points(const VectorView& theta);

// "Ocat requires y to be an integer in 1..={R}; got y={y} at row {i}" for
// the first row whose rounded value is NaN or outside 1 ... R (rounding
// saturates, so huge values fail too). Non-integers that round inside pass.
Status check_ocat_response(std::uint64_t n_cats, const VectorView& y);

}  // namespace zelvo
