// Simulated data with known truth for the families with estimated shape
// parameters, and a small timer-free fit helper.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include "inner/engine_support.hpp"

namespace zelvo::testing {

// Negative binomial as a gamma-Poisson mixture with mean mu and size theta.
inline Vector simulate_negbin(const Vector& eta, double theta, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  Vector y(eta.size());
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double mu = std::exp(eta[i]);
    const double rate = std::gamma_distribution<double>(theta, mu / theta)(gen);
    y[i] = std::poisson_distribution<long>(rate)(gen);
  }
  return y;
}

// mu + sigma T_nu.
inline Vector simulate_t(const Vector& eta, double nu, double sigma2, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::student_t_distribution<double> t(nu);
  Vector y(eta.size());
  for (std::size_t i = 0; i < eta.size(); ++i) y[i] = eta[i] + std::sqrt(sigma2) * t(gen);
  return y;
}

// Compound Poisson-gamma: N ~ Poisson(mu^(2-p) / (phi (2-p))), each jump
// Gamma with shape (2-p)/(p-1) and scale phi (p-1) mu^(p-1).
inline Vector simulate_tweedie(const Vector& eta, double p, double phi, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  Vector y(eta.size());
  const double shape = (2.0 - p) / (p - 1.0);
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double mu = std::exp(eta[i]);
    const long count = std::poisson_distribution<long>(std::pow(mu, 2.0 - p) / (phi * (2.0 - p)))(gen);
    std::gamma_distribution<double> jump(shape, phi * (p - 1.0) * std::pow(mu, p - 1.0));
    double total = 0.0;
    for (long c = 0; c < count; ++c) total += jump(gen);
    y[i] = total;
  }
  return y;
}

inline Vector truth_at(const Vector& x, int which, double offset = 0.0) {
  Vector eta(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) eta[i] = offset + smooth_truth(x[i], which);
  return eta;
}

}  // namespace zelvo::testing
