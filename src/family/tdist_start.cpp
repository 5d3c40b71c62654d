#include "family/tdist_start.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numerics/special.hpp"

namespace zelvo {
namespace {

// The EM update of the scale stops when it changes sigma2 by less than
// kScaleRelTol sigma2, or after kScaleMaxIters updates.
constexpr double kScaleRelTol = 1e-7;
constexpr int kScaleMaxIters = 200;
// The golden-section search over log(nu - 2) stops once its bracket is
// narrower than kLogNuTol.
constexpr double kLogNuTol = 1e-2;
constexpr double kInverseGolden = 0.6180339887498949;

struct Residuals {
  std::vector<double> r2;  // squared residuals
  std::vector<double> w;   // their prior weights
  double total_weight = 0.0;
};

Residuals sampled_residuals(const VectorView& y, const std::optional<VectorView>& weights, const Vector& mu) {
  Residuals out;
  const std::size_t n = mu.size();
  const std::size_t stride = std::max<std::size_t>(1, (n + kTDistPilotRows - 1) / kTDistPilotRows);
  for (std::size_t i = 0; i < n; i += stride) {
    const double w = weights ? (*weights)[i] : 1.0;
    const double r = y[i] - mu[i];
    if (!(w > 0.0) || !std::isfinite(r)) continue;
    out.r2.push_back(r * r);
    out.w.push_back(w);
    out.total_weight += w;
  }
  return out;
}

// The maximum-likelihood scale at nu: the fixed point of
//   sigma2 <- sum_i w_i u_i r_i^2 / sum_i w_i,  u_i = (nu + 1) sigma2 / (nu sigma2 + r_i^2),
// from sigma2 (> 0), each update raising the likelihood.
double scale_at(const Residuals& res, double nu, double sigma2) {
  for (int iter = 0; iter < kScaleMaxIters; ++iter) {
    double total = 0.0;
    for (std::size_t i = 0; i < res.r2.size(); ++i)
      total += res.w[i] * (nu + 1.0) * sigma2 * res.r2[i] / (nu * sigma2 + res.r2[i]);
    const double next = total / res.total_weight;
    const bool done = std::fabs(next - sigma2) < kScaleRelTol * sigma2;
    sigma2 = next;
    if (done || !(sigma2 > 0.0)) break;
  }
  return sigma2;
}

// sum_i w_i [lgamma((nu+1)/2) - lgamma(nu/2) - 1/2 log(pi nu sigma2) - (nu+1)/2 log1p(r_i^2 / (nu sigma2))].
double log_likelihood(const Residuals& res, double nu, double sigma2) {
  double tail = 0.0;
  for (std::size_t i = 0; i < res.r2.size(); ++i) tail += res.w[i] * std::log1p(res.r2[i] / (nu * sigma2));
  const double per_weight =
      zelvo::lgamma((nu + 1.0) / 2.0) - zelvo::lgamma(nu / 2.0) - 0.5 * std::log(M_PI * nu * sigma2);
  return res.total_weight * per_weight - 0.5 * (nu + 1.0) * tail;
}

}  // namespace

TDistShape tdist_pilot_shape(const VectorView& y, const std::optional<VectorView>& weights, const Vector& mu,
                             TDistShape start, bool fit_sigma2, bool fit_nu) {
  const Residuals res = sampled_residuals(y, weights, mu);
  double mean_square = 0.0;
  for (std::size_t i = 0; i < res.r2.size(); ++i) mean_square += res.w[i] * res.r2[i];
  mean_square /= res.total_weight;
  if (!(mean_square > 0.0 && std::isfinite(mean_square))) return start;

  // The scale for one nu (the given one unless it is estimated), warm from
  // the last one found.
  double scale = fit_sigma2 ? mean_square : start.sigma2;
  const auto profile = [&](double log_nu) {
    const double nu = 2.0 + std::exp(log_nu);
    if (fit_sigma2) scale = scale_at(res, nu, scale);
    return log_likelihood(res, nu, scale);
  };
  TDistShape out = start;
  if (fit_nu) {
    double lo = kTDistPilotLogNuMin, hi = kTDistPilotLogNuMax;
    double a = hi - kInverseGolden * (hi - lo), b = lo + kInverseGolden * (hi - lo);
    double fa = profile(a), fb = profile(b);
    while (hi - lo > kLogNuTol) {
      if (fa >= fb) {  // the maximum lies in [lo, b]
        hi = b;
        b = a;
        fb = fa;
        a = hi - kInverseGolden * (hi - lo);
        fa = profile(a);
      } else {
        lo = a;
        a = b;
        fa = fb;
        b = lo + kInverseGolden * (hi - lo);
        fb = profile(b);
      }
    }
    out.nu = 2.0 + std::exp(0.5 * (lo + hi));
  }
  if (fit_sigma2) out.sigma2 = scale_at(res, out.nu, scale);
  if (!(std::isfinite(out.nu) && out.nu > 2.0 && std::isfinite(out.sigma2) && out.sigma2 > 0.0)) return start;
  return out;
}

}  // namespace zelvo
