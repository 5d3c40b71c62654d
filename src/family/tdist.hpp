// TDist: scaled t family with identity link for heavy-tailed continuous
// responses. Shape parameters sigma^2 (coordinate log sigma^2) and the
// degrees of freedom nu > 2 (coordinate log(nu - 2)), both estimated jointly
// with the smoothing parameters.
//
// PIRLS runs the iteratively reweighted form of the t likelihood:
// W_i = w_i (nu + 1) / (nu sigma^2 + r_i^2), z_i = y_i with r_i = y_i - mu_i.
// Its fixed point is the stationary point of D + beta' S_lambda beta for the
// t deviance below, so a gross outlier gets a small weight (a constant
// weight 1/sigma^2 would make the fit an ordinary penalised least-squares
// fit, as sensitive to outliers as the Gaussian one).
#pragma once

#include <cmath>
#include <optional>

#include "family/family.hpp"
#include "family/shape_family.hpp"
#include "family/shape_rows.hpp"
#include "family/tdist_start.hpp"
#include "numerics/special.hpp"

namespace zelvo {

struct TDist {
  static constexpr const char* display_name = "TDist";
  static constexpr LinkKind link_kind = LinkKind::Identity;
  static constexpr Dispersion dispersion = Dispersion::Fixed;
  static constexpr ScaleRule scale_rule = ScaleRule::Fixed;
  static constexpr bool scale_is_fixed = false;
  static constexpr bool has_analytic_shape_grad = false;
  static constexpr bool has_observed_info_step = false;
  static constexpr bool uses_closed_form = false;

  double nu = 5.0;
  double sigma2 = 1.0;
  // Unweighted mean of the response, for the start mu0 = (y + ybar) / 2;
  // set by prepared_for.
  double response_mean = 0.0;
  // sigma2 and nu were not given by the caller: the search starts from their
  // estimates on the residuals of a pilot fit (start_from_pilot) instead.
  bool sigma2_from_data = false;
  bool nu_from_data = false;

  Status validate_response(const VectorView&) const { return Ok{}; }
  double initial_mean(double y) const { return (y + response_mean) / 2.0; }
  double link(double mu) const { return mu; }
  double inverse_link(double eta) const { return eta; }
  WorkingPair working_weight_and_response(double y, double w, double, double mu) const {
    const double r = y - mu;
    return {w * (nu + 1.0) / std::max(nu * sigma2 + r * r, kMeanFloor), y};
  }
  // d = (nu + 1) log(1 + r^2 / (nu sigma^2)).
  double unit_deviance(double y, double mu) const {
    const double r = y - mu;
    return (nu + 1.0) * std::log1p(r * r / (nu * sigma2));
  }
  // The two above over arrays of rows (FamilyRows takes them).
  void mean_and_deviance_rows(const double* y, const double* eta, double* mu, double* dev, double* scratch,
                              std::size_t n) const {
    tdist_mean_and_deviance(nu, sigma2, y, eta, mu, dev, scratch, n);
  }
  void working_rows(const double* y, const double* prior, const double*, const double* mu, double* w, double* z,
                    std::size_t n) const {
    tdist_working(nu, sigma2, y, prior, mu, w, z, n);
  }
  double variance(double) const { return sigma2; }
  double pearson_term(double y, double mu) const { return (y - mu) * (y - mu) / sigma2; }
  // l_s = n [lgamma((nu+1)/2) - lgamma(nu/2) - 1/2 log(pi nu sigma^2)], so
  // that l_s - D/2 is the t log-likelihood. The lgamma terms carry the
  // information about nu: without them the criterion always prefers nu -> 2.
  double saturated_loglik(const VectorView& y, double) const {
    const double per_obs =
        zelvo::lgamma((nu + 1.0) / 2.0) - zelvo::lgamma(nu / 2.0) - 0.5 * std::log(M_PI * nu * sigma2);
    return static_cast<double>(y.size) * per_obs;
  }

  // Joint coordinates (log sigma^2, log(nu - 2)).
  Vector shape_coordinates() const { return {std::log(sigma2), std::log(nu - 2.0)}; }
  TDist with_shape(const VectorView& s) const {
    return TDist{2.0 + std::exp(s[1]), std::exp(s[0]), response_mean, false, false};
  }
  bool wants_pilot_start() const { return sigma2_from_data || nu_from_data; }
  // The parameters the caller left out estimated on the residuals y - mu of
  // a pilot fit (family/tdist_start.hpp); the given ones kept.
  TDist start_from_pilot(const VectorView& y, const std::optional<VectorView>& weights, const Vector& mu) const {
    const TDistShape shape = tdist_pilot_shape(y, weights, mu, TDistShape{nu, sigma2}, sigma2_from_data, nu_from_data);
    return TDist{shape.nu, shape.sigma2, response_mean, false, false};
  }
  TDist prepared_for(const VectorView& y) const {
    double total = 0.0;
    for (std::size_t i = 0; i < y.size; ++i) total += y[i];
    TDist out = *this;
    out.response_mean = y.size > 0 ? total / static_cast<double>(y.size) : 0.0;
    return out;
  }
  double criterion_dispersion() const { return 1.0; }
  double reported_scale() const { return sigma2; }
  // Expected information of one observation about its mean,
  // w (nu + 1) / ((nu + 3) sigma^2): the weight of the posterior covariance.
  // The reweighting weights above average w / sigma^2 over t errors, which
  // would understate every variance by the factor (nu + 1)/(nu + 3).
  double information_weight(double, double w, double) const { return w * (nu + 1.0) / ((nu + 3.0) * sigma2); }

  // The exact shape gradient (score/shape_gradient.hpp), row parameters
  // (sigma^2, nu). With r = y - mu, a = nu sigma^2, s = a + r^2 and l = w d / 2:
  //   dl/deta = -w (nu + 1) r / s,  d2l/deta2 = w (nu + 1) (a - r^2) / s^2,
  //   dl/dsigma^2 = -w (nu + 1) r^2 / (2 sigma^2 s),
  //   dl/dnu = w [log(1 + r^2/a) - (nu + 1) r^2 / (nu s)] / 2,
  //   d2l/deta dsigma^2 = w (nu + 1) nu r / s^2,  d2l/deta dnu = -w r (r^2 - sigma^2) / s^2,
  //   W = w (nu + 1) / s,  dW/deta = 2 w (nu + 1) r / s^2,
  //   dW/dsigma^2 = -w (nu + 1) nu / s^2,  dW/dnu = w (r^2 - sigma^2) / s^2.
  // The observed curvature is negative for |r| > sqrt(a): it is not W.
  static constexpr bool working_weight_is_curvature = false;
  std::size_t num_row_params() const { return 2; }
  ShapeRowDerivatives shape_row(double y, double w, double, double mu, double* dl, double* cross,
                                double* dw) const {
    const double r = y - mu;
    const double r2 = r * r;
    const double a = nu * sigma2;
    const double s = a + r2;
    const double s2 = s * s;
    dl[0] = -w * (nu + 1.0) * r2 / (2.0 * sigma2 * s);
    dl[1] = 0.5 * w * (std::log1p(r2 / a) - (nu + 1.0) * r2 / (nu * s));
    cross[0] = w * (nu + 1.0) * nu * r / s2;
    cross[1] = -w * r * (r2 - sigma2) / s2;
    dw[0] = -w * (nu + 1.0) * nu / s2;
    dw[1] = w * (r2 - sigma2) / s2;
    return {w * (nu + 1.0) * (a - r2) / s2, 2.0 * w * (nu + 1.0) * r / s2};
  }
  // The rows of shape_row at once (see shape_rows.hpp); scratch holds n doubles.
  void shape_rows(const double* y, const double* w, const double* mu, std::size_t n, double* dl_sum,
                  double* const* cross, double* curvature, double* scratch) const {
    tdist_shape_rows(nu, sigma2, y, w, mu, n, dl_sum, cross, curvature, scratch);
  }
  // dW/d(sigma^2, nu) into dw and dW/deta returned, as shape_row gives them,
  // without the logarithm of dl/dnu.
  double shape_row_weights(double y, double w, double, double mu, double* dw) const {
    const double r = y - mu;
    const double r2 = r * r;
    const double s = nu * sigma2 + r2;
    const double s2 = s * s;
    dw[0] = -w * (nu + 1.0) * nu / s2;
    dw[1] = w * (r2 - sigma2) / s2;
    return 2.0 * w * (nu + 1.0) * r / s2;
  }
  // d(sigma^2, nu) / d(log sigma^2, log(nu - 2)).
  Matrix row_param_jacobian() const {
    Matrix j(2, 2, 0.0);
    j(0, 0) = sigma2;
    j(1, 1) = nu - 2.0;
    return j;
  }
  // dl_s/dsigma^2 = -n / (2 sigma^2), dl_s/dnu = n [psi((nu+1)/2) - psi(nu/2) - 1/nu] / 2.
  Vector saturated_loglik_gradient(const VectorView& y) const {
    const double n = static_cast<double>(y.size);
    return {-n / (2.0 * sigma2), 0.5 * n * (zelvo::digamma((nu + 1.0) / 2.0) - zelvo::digamma(nu / 2.0) - 1.0 / nu)};
  }
};

static_assert(Family<TDist> && ShapeFamily<TDist>);

}  // namespace zelvo
