#include "family/shape_rows.hpp"

#include <algorithm>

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

// log mu* of the log link: eta, or the log of the floor where mu is floored.
constexpr double kLogMeanFloor = -690.77552789821368;  // log(1e-300)
inline double log_floored(double mu, double eta) { return mu < kMeanFloor ? kLogMeanFloor : eta; }

// With m = mu*, m1 = m^(1-p) = exp((1-p) log m), m2 = m m1 = m^(2-p):
// 2 [y^(2-p) / ((1-p)(2-p)) - y m1 / (1-p) + m2 / (2-p)] for y > 0, else 2 m2 / (2-p).
// dev holds y^(2-p) (1 for y <= 0) before it holds the deviance.
ZELVO_HOT_CLONES void tweedie_log_y(const double* __restrict y, double* __restrict log_y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) log_y[i] = y[i] > 0.0 ? y[i] : 1.0;
  log_rows(log_y, log_y, n);
}

// log_y and y_power may be the same array.
ZELVO_HOT_CLONES void tweedie_y_powers(double p, const double* log_y, double* y_power, std::size_t n) {
  const double r = 2.0 - p;
  for (std::size_t i = 0; i < n; ++i) y_power[i] = log_y[i] * r;
  exp_rows(y_power, y_power, n);
}

ZELVO_HOT_CLONES void tweedie_mean_and_deviance(double p, const double* __restrict y, const double* __restrict eta,
                                                double* __restrict mu, double* __restrict dev,
                                                double* __restrict scratch, std::size_t n,
                                                const double* __restrict y_power) {
  const double q = 1.0 - p;
  const double r = 2.0 - p;
  exp_rows(eta, mu, n);
  for (std::size_t i = 0; i < n; ++i) scratch[i] = q * log_floored(mu[i], eta[i]);
  exp_rows(scratch, scratch, n);
  if (y_power) {
    for (std::size_t i = 0; i < n; ++i) dev[i] = y_power[i];
  } else {
    tweedie_log_y(y, dev, n);
    tweedie_y_powers(p, dev, dev, n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double m2 = floored(mu[i]) * scratch[i];
    dev[i] = y[i] > 0.0 ? 2.0 * (dev[i] / (q * r) - y[i] * scratch[i] / q + m2 / r) : 2.0 * m2 / r;
  }
}

// W = w / (max(m^p, 1e-300) c^2), z = eta + (y - mu) c with c = 1/m and
// m^p = m / m^(1-p); w holds m^(1-p) first.
// mu_power and w may be the same array.
ZELVO_HOT_CLONES void tweedie_working_from_power(const double* __restrict y, const double* __restrict prior,
                                                 const double* __restrict eta, const double* __restrict mu,
                                                 const double* mu_power, double* w, double* __restrict z,
                                                 std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double m = floored(mu[i]);
    const double c = 1.0 / m;
    const double v = m / mu_power[i];
    w[i] = prior_at(prior, i) / ((v < kMeanFloor ? kMeanFloor : v) * (c * c));
    z[i] = eta[i] + (y[i] - mu[i]) * c;
  }
}

ZELVO_HOT_CLONES void tweedie_working(double p, const double* __restrict y, const double* __restrict prior,
                                      const double* __restrict eta, const double* __restrict mu,
                                      double* __restrict w, double* __restrict z, std::size_t n) {
  const double q = 1.0 - p;
  for (std::size_t i = 0; i < n; ++i) w[i] = q * log_floored(mu[i], eta[i]);
  exp_rows(w, w, n);
  tweedie_working_from_power(y, prior, eta, mu, w, w, z, n);
}

// With m = mu*, log m, m1 = m^(1-p), m2 = m^(2-p), and for y > 0 log y and
// y2 = y^(2-p):
//   dd/dp = 2 [(log m y m1 - y2 log y)/q + (y2 - y m1)/q^2 + (y2 log y - log m m2)/r - (y2 - m2)/r^2]
// (q = 1 - p, r = 2 - p), and 2 [-log m m2 / r + m2 / r^2] for y <= 0.
ZELVO_HOT_CLONES double tweedie_deviance_p_slope(double p, const double* __restrict y, const double* __restrict w,
                                                 const double* __restrict mu, std::size_t n, double total) {
  constexpr std::size_t kRows = 256;
  const double q = 1.0 - p;
  const double r = 2.0 - p;
  double log_m[kRows], m1[kRows], log_y[kRows], y2[kRows];
  for (std::size_t b = 0; b < n; b += kRows) {
    const std::size_t e = std::min(n, b + kRows);
    const std::size_t rows = e - b;
    for (std::size_t i = 0; i < rows; ++i) {
      log_m[i] = floored(mu[b + i]);
      log_y[i] = y[b + i] > 0.0 ? y[b + i] : 1.0;
    }
    log_rows(log_m, log_m, rows);
    log_rows(log_y, log_y, rows);
    for (std::size_t i = 0; i < rows; ++i) {
      m1[i] = q * log_m[i];
      y2[i] = r * log_y[i];
    }
    exp_rows(m1, m1, rows);
    exp_rows(y2, y2, rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const double yi = y[b + i];
      const double lm = log_m[i];
      const double m2 = floored(mu[b + i]) * m1[i];
      double dd = 2.0 * (-lm * m2 / r + m2 / (r * r));
      if (yi > 0.0) {
        const double ly = log_y[i];
        dd = 2.0 * ((lm * yi * m1[i] - y2[i] * ly) / q + (y2[i] - yi * m1[i]) / (q * q) +
                    (y2[i] * ly - lm * m2) / r - (y2[i] - m2) / (r * r));
      }
      total += w ? w[b + i] * dd : dd;
    }
  }
  return total;
}

// mu*^-p = exp(-p log mu*).
ZELVO_HOT_CLONES double tweedie_pearson_sum(double p, const double* __restrict y, const double* __restrict w,
                                            const double* __restrict mu, std::size_t n) {
  constexpr std::size_t kRows = 256;
  double inverse_variance[kRows];
  double total = 0.0;
  for (std::size_t b = 0; b < n; b += kRows) {
    const std::size_t rows = std::min(n, b + kRows) - b;
    for (std::size_t i = 0; i < rows; ++i) inverse_variance[i] = floored(mu[b + i]);
    log_rows(inverse_variance, inverse_variance, rows);
    for (std::size_t i = 0; i < rows; ++i) inverse_variance[i] *= -p;
    exp_rows(inverse_variance, inverse_variance, rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const double r = y[b + i] - mu[b + i];
      total += prior_at(w, b + i) * r * r * inverse_variance[i];
    }
  }
  return total;
}

// With m = mu*, s = m + theta: dl/dtheta = w [log1p((m - y)/(y + theta)) + (y - m)/s],
// d2l/deta dtheta = w m (m - y)/s^2, d2l/deta2 = w theta m (theta + y)/s^2.
ZELVO_HOT_CLONES void negbin_shape_rows(double theta, const double* __restrict y, const double* __restrict w,
                                        const double* __restrict mu, std::size_t n, double* __restrict dl_sum,
                                        double* const* __restrict cross, double* __restrict curvature,
                                        double* __restrict scratch) {
  for (std::size_t i = 0; i < n; ++i) {
    const double m = floored(mu[i]);
    scratch[i] = (m - y[i]) / (y[i] + theta);
  }
  log1p_rows(scratch, scratch, n);
  double* c0 = cross[0];
  double total = dl_sum[0];
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = prior_at(w, i);
    const double m = floored(mu[i]);
    const double s = m + theta;
    const double s2 = s * s;
    total += wi * (scratch[i] + (y[i] - m) / s);
    c0[i] = wi * m * (m - y[i]) / s2;
    if (curvature) curvature[i] = wi * theta * m * (theta + y[i]) / s2;
  }
  dl_sum[0] = total;
}

// With r = y - mu, a = nu sigma2, s = a + r^2 (tdist.hpp):
//   dl/dsigma2 = -w (nu + 1) r^2 / (2 sigma2 s),
//   dl/dnu = w [log1p(r^2/a) - (nu + 1) r^2 / (nu s)] / 2,
//   d2l/deta dsigma2 = w (nu + 1) nu r / s^2, d2l/deta dnu = -w r (r^2 - sigma2) / s^2,
//   d2l/deta2 = w (nu + 1) (a - r^2) / s^2.
ZELVO_HOT_CLONES void tdist_shape_rows(double nu, double sigma2, const double* __restrict y,
                                       const double* __restrict w, const double* __restrict mu, std::size_t n,
                                       double* __restrict dl_sum, double* const* __restrict cross,
                                       double* __restrict curvature, double* __restrict scratch) {
  const double a = nu * sigma2;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = y[i] - mu[i];
    scratch[i] = r * r / a;
  }
  log1p_rows(scratch, scratch, n);
  double* c0 = cross[0];
  double* c1 = cross[1];
  double total0 = dl_sum[0], total1 = dl_sum[1];
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = prior_at(w, i);
    const double r = y[i] - mu[i];
    const double r2 = r * r;
    const double s = a + r2;
    const double s2 = s * s;
    total0 += -wi * (nu + 1.0) * r2 / (2.0 * sigma2 * s);
    total1 += 0.5 * wi * (scratch[i] - (nu + 1.0) * r2 / (nu * s));
    c0[i] = wi * (nu + 1.0) * nu * r / s2;
    c1[i] = -wi * r * (r2 - sigma2) / s2;
    if (curvature) curvature[i] = wi * (nu + 1.0) * (a - r2) / s2;
  }
  dl_sum[0] = total0;
  dl_sum[1] = total1;
}

}  // namespace zelvo
