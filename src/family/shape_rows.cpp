#include "family/shape_rows.hpp"

#include "family/family.hpp"
#include "numerics/hot_clones.hpp"
#include "numerics/vector_math.hpp"

namespace zelvo {
namespace {

// floor_mean without a branch, so that the loops vectorise (NaN stays NaN).
inline double floored(double mu) { return mu < kMeanFloor ? kMeanFloor : mu; }
inline double prior_at(const double* prior, std::size_t i) { return prior ? prior[i] : 1.0; }

}  // namespace

// With m = mu*: 2 [y log(y/m) - (y + theta) log1p((y - m)/(m + theta))] for
// y > 0, else 2 theta log1p(m / theta).
ZELVO_HOT_CLONES void negbin_mean_and_deviance(double theta, const double* __restrict y, const double* __restrict eta,
                                               double* __restrict mu, double* __restrict dev,
                                               double* __restrict scratch, std::size_t n) {
  exp_rows(eta, mu, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double m = floored(mu[i]);
    dev[i] = y[i] > 0.0 ? y[i] / m : 1.0;
    scratch[i] = y[i] > 0.0 ? (y[i] - m) / (m + theta) : m / theta;
  }
  log_rows(dev, dev, n);
  log1p_rows(scratch, scratch, n);
  for (std::size_t i = 0; i < n; ++i) {
    dev[i] = y[i] > 0.0 ? 2.0 * (y[i] * dev[i] - (y[i] + theta) * scratch[i]) : 2.0 * theta * scratch[i];
  }
}

// W = w / (max(mu + mu^2/theta, 1e-300) c^2), z = eta + (y - mu) c, c = 1/m.
ZELVO_HOT_CLONES void negbin_working(double theta, const double* __restrict y, const double* __restrict prior,
                                     const double* __restrict eta, const double* __restrict mu,
                                     double* __restrict w, double* __restrict z, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double m = floored(mu[i]);
    const double c = 1.0 / m;
    const double v = mu[i] + mu[i] * mu[i] / theta;  // the unfloored mean, as the scalar form
    w[i] = prior_at(prior, i) / ((v < kMeanFloor ? kMeanFloor : v) * (c * c));
    z[i] = eta[i] + (y[i] - mu[i]) * c;
  }
}

// mu = eta, d = (nu + 1) log1p(r^2 / (nu sigma2)), r = y - mu.
ZELVO_HOT_CLONES void tdist_mean_and_deviance(double nu, double sigma2, const double* __restrict y,
                                              const double* __restrict eta, double* __restrict mu,
                                              double* __restrict dev, double* __restrict scratch, std::size_t n) {
  const double a = nu * sigma2;
  for (std::size_t i = 0; i < n; ++i) {
    mu[i] = eta[i];
    const double r = y[i] - eta[i];
    scratch[i] = r * r / a;
  }
  log1p_rows(scratch, scratch, n);
  for (std::size_t i = 0; i < n; ++i) dev[i] = (nu + 1.0) * scratch[i];
}

// W = w (nu + 1) / max(nu sigma2 + r^2, 1e-300), z = y.
ZELVO_HOT_CLONES void tdist_working(double nu, double sigma2, const double* __restrict y,
                                    const double* __restrict prior, const double* __restrict mu,
                                    double* __restrict w, double* __restrict z, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double r = y[i] - mu[i];
    const double s = nu * sigma2 + r * r;
    w[i] = prior_at(prior, i) * (nu + 1.0) / (s < kMeanFloor ? kMeanFloor : s);
    z[i] = y[i];
  }
}

}  // namespace zelvo
