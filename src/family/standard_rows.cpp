/*
 * Computes, over flat arrays of rows, the means, unit deviances and working weights and responses
 * for the Poisson, binomial, Gamma and inverse Gaussian cases. Each mean-and-deviance function
 * fills mu with one exp_rows pass (or the logit inverse), stages the log arguments in dev (and
 * scratch), logs them with whole-array passes, then finishes the deviance in a last loop. The
 * working functions read the mu those passes wrote. Means are floored or clamped before they are
 * divided or logged.
 */
#include "family/standard_rows.hpp"

#include <algorithm>
#include <cmath>

#include "family/family.hpp"
#include "numerics/hot_clones.hpp"
#include "numerics/vector_math.hpp"

namespace zelvo {
namespace {

// Branch-free forms of the floors, so that the loops vectorise; the same
// values as floor_mean and clamp_probability (NaN included: a NaN mu fails
// both comparisons and stays NaN).
inline double floored(double mu) { return mu < kMeanFloor ? kMeanFloor : mu; }
inline double clamped(double mu) {
  const double c = mu < kProbLow ? kProbLow : mu;
  return c > kProbHigh ? kProbHigh : c;
}
// A null prior array stands for a weight of 1 on every row.
inline double prior_at(const double* prior, std::size_t i) { return prior ? prior[i] : 1.0; }

}  // namespace

ZELVO_HOT_CLONES void poisson_mean_and_deviance(const double* __restrict y, const double* __restrict eta,
                                                double* __restrict mu, double* __restrict dev, std::size_t n) {
  exp_rows(eta, mu, n);
  // When y is 0 the log argument is set to 1, so the log pass gives 0 instead of log(0), and the
  // next loop ignores it. Example: y = 2, mu = 1 gives log 2.
  for (std::size_t i = 0; i < n; ++i) dev[i] = y[i] > 0.0 ? y[i] / floored(mu[i]) : 1.0;
  log_rows(dev, dev, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double ms = floored(mu[i]);
    // Continuing the example, 2(2 log 2 - 1) is about 0.773. A zero y gives 2 mu*, the limit of
    // the general term.
    dev[i] = y[i] > 0.0 ? 2.0 * (y[i] * dev[i] - (y[i] - ms)) : 2.0 * ms;
  }
}

// W = w mu*, z = eta + (y - mu) / mu*.
ZELVO_HOT_CLONES void poisson_working(const double* __restrict y, const double* __restrict prior,
                                      const double* __restrict eta, const double* __restrict mu,
                                      double* __restrict w, double* __restrict z, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double ms = floored(mu[i]);
    const double gp = 1.0 / ms;
    // Since mu*(1/mu*)^2 = 1/mu*, this equals prior * mu*, written in the general
    // variance-over-g'^2 form.
    w[i] = prior_at(prior, i) / (ms * (gp * gp));
    z[i] = eta[i] + (y[i] - mu[i]) * gp;
  }
}

ZELVO_HOT_CLONES void log_link_mean(const double* __restrict eta, double* __restrict mu, std::size_t n) {
  exp_rows(eta, mu, n);
}

ZELVO_HOT_CLONES void logit_link_mean(const double* __restrict eta, double* __restrict mu, std::size_t n) {
  // inverse_logit's two branches, both from exp(-|eta|).
  for (std::size_t i = 0; i < n; ++i) mu[i] = -std::fabs(eta[i]);
  // Every argument is at most 0, so exp never overflows.
  exp_rows(mu, mu, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double e = mu[i];
    // For eta >= 0, e = exp(-eta) and 1/(1+e) is the logistic. For eta < 0, e = exp(eta) and
    // e/(1+e) is the same value without overflow.
    mu[i] = eta[i] >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
  }
}

ZELVO_HOT_CLONES void binomial_mean_and_deviance(const double* __restrict y, const double* __restrict eta,
                                                 double* __restrict mu, double* __restrict dev,
                                                 double* __restrict scratch, std::size_t n) {
  logit_link_mean(eta, mu, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = clamped(mu[i]);
    // A term whose y factor is 0 (y = 0 here, y = 1 below) gets argument 1, so its log is 0 and c
    // is never divided into a zero numerator.
    dev[i] = y[i] > 0.0 ? y[i] / c : 1.0;
    scratch[i] = y[i] < 1.0 ? (1.0 - y[i]) / (1.0 - c) : 1.0;
  }
  log_rows(dev, dev, n);
  log_rows(scratch, scratch, n);
  for (std::size_t i = 0; i < n; ++i) {
    // Example: y = 1, mu = 0.8 gives a = log 1.25, about 0.223, and b = 0, so dev is about 0.446.
    const double a = y[i] > 0.0 ? y[i] * dev[i] : 0.0;
    const double b = y[i] < 1.0 ? (1.0 - y[i]) * scratch[i] : 0.0;
    dev[i] = 2.0 * (a + b);
  }
}

// The variance factor uses the unclamped mu, the link derivative the clamped one.
ZELVO_HOT_CLONES void binomial_working(const double* __restrict y, const double* __restrict prior,
                                       const double* __restrict eta, const double* __restrict mu,
                                       double* __restrict w, double* __restrict z, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double c = clamped(mu[i]);
    const double gp = 1.0 / (c * (1.0 - c));
    const double raw = mu[i] * (1.0 - mu[i]);
    // Floors the variance so a mu of exactly 0 or 1 does not divide by zero.
    const double v = raw < kMeanFloor ? kMeanFloor : raw;
    w[i] = prior_at(prior, i) / (v * (gp * gp));
    z[i] = eta[i] + (y[i] - mu[i]) * gp;
  }
}

ZELVO_HOT_CLONES void gamma_mean_and_deviance(const double* __restrict y, const double* __restrict eta,
                                              double* __restrict mu, double* __restrict dev, std::size_t n) {
  exp_rows(eta, mu, n);
  // Both sides are floored, so y = 0 still gives a finite log. Example: y = 2, mu = 1 gives log
  // 0.5, then 2(-0.693 + 1), about 0.614.
  for (std::size_t i = 0; i < n; ++i) dev[i] = floored(mu[i]) / floored(y[i]);
  log_rows(dev, dev, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double ms = floored(mu[i]);
    dev[i] = 2.0 * (dev[i] + (floored(y[i]) - ms) / ms);
  }
}

ZELVO_HOT_CLONES void inverse_gaussian_mean_and_deviance(const double* __restrict y, const double* __restrict eta,
                                                         double* __restrict mu, double* __restrict dev,
                                                         std::size_t n) {
  exp_rows(eta, mu, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double ms = floored(mu[i]);
    const double ys = floored(y[i]);
    // Example: y = 2, mu = 1 gives 1 / 2 = 0.5.
    dev[i] = (ys - ms) * (ys - ms) / (ys * ms * ms);
  }
}

// W = w / (max(mu^power, 1e-300) g'^2), z = eta + (y - mu) g', g' = 1 / mu*.
ZELVO_HOT_CLONES void log_link_power_working(int power, const double* __restrict y, const double* __restrict prior,
                                             const double* __restrict eta, const double* __restrict mu,
                                             double* __restrict w, double* __restrict z, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double m = mu[i];
    const double gp = 1.0 / floored(m);
    // Any power other than 2 takes the cube. The raw mu is used here; only g' uses the floored
    // one.
    const double v = floored(power == 2 ? m * m : m * m * m);
    w[i] = prior_at(prior, i) / (v * (gp * gp));
    z[i] = eta[i] + (y[i] - m) * gp;
  }
}

}  // namespace zelvo
