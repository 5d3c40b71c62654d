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
#include <memory>
#include <vector>

#include "family/family.hpp"
#include "family/link.hpp"
#include "family/shape_family.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Category probabilities are floored at the smallest normal double, so the
// unit deviance -2 log P stays finite (at most about 1416.79) for any eta.
constexpr double kOcatProbabilityFloor = 2.2250738585072014e-308;

// The logistic distribution function F(x) = 1 / (1 + e^{-x}), its density f
// and the density's derivative f', all written through the tail
// exponential t = e^{-|x|} (0 at +-inf), which never overflows:
//   f(x) = t / (1 + t)^2,  f'(x) = c (t - t^2) / (1 + t)^3, c = -1 for x > 0, +1 otherwise.
// The per-observation code computes t once for each cut point and shares it.
inline double logistic_tail(double x) { return std::exp(-std::fabs(x)); }
inline double logistic_density_from_tail(double t) { return t / ((1.0 + t) * (1.0 + t)); }
inline double logistic_density_derivative_from_tail(double x, double t) {
  const double v = (t - t * t) / ((1.0 + t) * (1.0 + t) * (1.0 + t));
  return x > 0.0 ? -v : v;
}

// f''(x) = t (t^2 - 4t + 1) / (1 + t)^4 (even in x).
inline double logistic_density_second_derivative_from_tail(double t) {
  const double q = 1.0 + t;
  return t * (t * t - 4.0 * t + 1.0) / (q * q * q * q);
}

inline double logistic_cdf(double x) { return inverse_logit(x); }
inline double logistic_density(double x) { return logistic_density_from_tail(logistic_tail(x)); }
inline double logistic_density_derivative(double x) {
  return logistic_density_derivative_from_tail(x, logistic_tail(x));
}

// P = F(d) - F(u) for u = alpha_{k-1} - eta <= d = alpha_k - eta, with
// a = e^{-|u|} and b = e^{-|d|} already at hand (0 at an infinite end). No
// case subtracts two numbers close to 1: each forms the difference from
// the small tails, F(x) being 1/(1+t) for x >= 0 and t/(1+t) below:
//   P = D / ((1+a)(1+b)),  D = b - a (d < 0), a - b (u > 0), 1 - ab otherwise.
// The open end intervals need no case of their own: a = 0 at u = -inf gives
// F(d), b = 0 at d = +inf gives 1 - F(u), and no exponential beyond the two
// tails is formed. The cases are selections, not branches, so that the
// array forms stay straight-line code. Floored at kOcatProbabilityFloor.
inline double ocat_interval_numerator(double u, double d, double a, double b) {
  const double inside = 1.0 - a * b;
  const double above = a - b;
  const double below = b - a;
  return d < 0.0 ? below : (u > 0.0 ? above : inside);
}

inline double ocat_interval_probability(double u, double d, double a, double b) {
  const double ia = 1.0 / (1.0 + a);
  const double ib = 1.0 / (1.0 + b);
  return std::max(ocat_interval_numerator(u, d, a, b) * ia * ib, kOcatProbabilityFloor);
}

// A row's floored interval probability P, its derivative P' = f(u) - f(d)
// in eta and f'(u) - f'(d), from the two tails, with the densities written
// through r = 1/(1+t): f = t r^2, f' = -+(t - t^2) r^3 (see above).
struct OcatIntervalTerms {
  double p, dp, curvature;
};
inline OcatIntervalTerms ocat_interval_terms(double u, double d, double a, double b) {
  const double ia = 1.0 / (1.0 + a);
  const double ib = 1.0 / (1.0 + b);
  const double p = std::max(ocat_interval_numerator(u, d, a, b) * ia * ib, kOcatProbabilityFloor);
  const double fa = a * ia * ia;
  const double fb = b * ib * ib;
  const double va = (a - a * a) * ia * ia * ia;
  const double vb = (b - b * b) * ib * ib * ib;
  const double f1a = u > 0.0 ? -va : va;
  const double f1b = d > 0.0 ? -vb : vb;
  return {p, fa - fb, f1a - f1b};
}

inline double ocat_interval_probability(double u, double d) {
  return ocat_interval_probability(u, d, logistic_tail(u), logistic_tail(d));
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

  // A row's floored interval probability P, its derivative P' in eta and
  // f'(u) - f'(d), from the two logistic tails.
  struct IntervalTerms {
    double p, dp, curvature;
    DevianceDerivatives derivatives() const {
      const double ip = 1.0 / p;
      return {-2.0 * dp * ip, 2.0 * (dp * dp * ip + curvature) * ip};
    }
  };
  IntervalTerms interval_terms(double y, double eta) const {
    const std::size_t k = category(y);
    const double u = cuts_[k - 1] - eta;
    const double d = cuts_[k] - eta;
    const OcatIntervalTerms t = ocat_interval_terms(u, d, logistic_tail(u), logistic_tail(d));
    return {t.p, t.dp, t.curvature};
  }

  // g = -2 P'/P and h = 2 (P'^2/P + f'(u) - f'(d)) / P with P' = f(u) - f(d)
  // (the derivative of P in eta) and P the floored probability.
  DevianceDerivatives deviance_derivatives(double y, double eta) const {
    return interval_terms(y, eta).derivatives();
  }

  // unit_deviance and deviance_derivatives at once, sharing the two tails
  // and the probability (the same values as the two calls).
  struct DevianceWithDerivatives {
    double deviance;
    DevianceDerivatives derivatives;
  };
  DevianceWithDerivatives deviance_with_derivatives(double y, double eta) const {
    const IntervalTerms terms = interval_terms(y, eta);
    return {-2.0 * std::log(terms.p), terms.derivatives()};
  }

  // As a shape family of the joint criterion: the coordinates are the log
  // gaps themselves, the dispersion is 1 by definition and, the deviance
  // being -2 times the log-likelihood already, there is no normalising term.
  Vector shape_coordinates() const { return theta_; }
  Ocat with_shape(const VectorView& theta) const {
    Ocat f(n_cats_, theta.to_vector());
    f.categories_ = categories_;
    return f;
  }

  // The value to fit y with: this one, with the category of every row of y
  // worked out once (y is fixed for the whole fit, and rounding it and
  // converting to an index on every pass costs more than the pass's own
  // arithmetic). Values derived by with_shape share the table. The array
  // forms below read it for any y pointer inside the y given here (the
  // passes hand them chunks of the fit's own response) and round y
  // themselves for any other. R above 2^32 - 1 keeps no table.
  Ocat prepared_for(const VectorView& y) const;
  double criterion_dispersion() const { return 1.0; }
  double reported_scale() const { return 1.0; }
  double saturated_loglik(const VectorView&, double) const { return 0.0; }
  Status validate_response(const VectorView& y) const;

  // The exact shape gradient (score/shape_gradient.hpp). Row parameters: the
  // free cut points alpha_2 ... alpha_{R-1} (alpha_1 = -1 is fixed); an
  // observation of category k moves only with alpha_{k-1} and alpha_k. The
  // working weight of the full-Newton fit is the curvature of l = -w log P.
  static constexpr bool working_weight_is_curvature = true;
  std::size_t num_row_params() const { return n_cats_ - 2; }
  ShapeRowDerivatives shape_row(double y, double w, double eta, double mu, double* dl, double* cross,
                                double* dw) const;
  // d alpha_{a+2} / d theta_b = exp(theta_b) for b <= a (0-based), else 0.
  Matrix row_param_jacobian() const;
  Vector saturated_loglik_gradient(const VectorView&) const { return Vector(n_cats_ - 2, 0.0); }

  // Array forms of the members above over n rows (any n), for the passes
  // of the full-Newton fit and the exact shape gradient: the same formulas
  // with the tails' exp and the deviance's log over whole arrays
  // (numerics/vector_math.hpp, within about one unit in the last place of
  // the C library), so each row's values depend on that row alone.
  //   deviance_rows: dev[i] = unit_deviance(y[i], eta[i]) and, when g is
  //     non-null, g[i], h[i] = deviance_derivatives(y[i], eta[i]).
  //   shape_and_weight_rows: shape_row over rows (eta = mu), written into
  //     the arrays of score/shape_gradient.hpp: dl_sum[j] += in row order,
  //     cross[j][i], and the weight derivatives weight_eta[i], dw[j][i], for
  //     every j (no curvature: the working weight is the curvature). One
  //     walk serves both row loops of the gradient.
  //   shape_row_weights: shape_row's dw and weight_eta alone.
  void deviance_rows(const double* y, const double* eta, std::size_t n, double* dev, double* g, double* h) const;
  void shape_and_weight_rows(const double* y, const double* w, const double* eta, std::size_t n, double* dl_sum,
                             double* const* cross, double* weight_eta, double* const* dw) const;
  double shape_row_weights(double y, double w, double eta, double mu, double* dw) const;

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

  // The categories of the rows of the y prepared_for was given, and where
  // that y lies (read only to tell whether a chunk is part of it).
  struct RowCategories {
    const double* y_begin = nullptr;
    std::size_t num_rows = 0;
    std::vector<std::uint32_t> k;
  };
  // The categories of rows [y, y + n) when y is a chunk of the prepared
  // response, else null.
  const std::uint32_t* categories_of(const double* y, std::size_t n) const;

  std::size_t n_cats_;
  Vector theta_;
  Vector cuts_;
  std::shared_ptr<const RowCategories> categories_;
};

static_assert(NewtonFamily<Ocat> && ShapeFamily<Ocat>);

// alpha_0 ... alpha_R from theta (R = theta.size() + 2).
Vector ocat_cut_points(const VectorView& theta);

// "Ocat requires y to be an integer in 1..={R}; got y={y} at row {i}" for
// the first row whose rounded value is NaN or outside 1 ... R (rounding
// saturates, so huge values fail too). Non-integers that round inside pass.
Status check_ocat_response(std::uint64_t n_cats, const VectorView& y);

}  // namespace zelvo
