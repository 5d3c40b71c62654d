// Ordered categorical data with a known latent truth, shared by the tests of
// the full-Newton fit and of the ordered-categorical pipeline.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include "family/ocat.hpp"
#include "numerics/matrix.hpp"

namespace zelvo::testing {

// Categories 1 ... R drawn from the cumulative logit model: the category
// whose cut-point interval holds eta_i plus standard logistic noise.
inline Vector simulate_categories(const Ocat& family, const Vector& eta, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Vector y(eta.size());
  const Vector& a = family.cut_points();
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double u = unit(gen);
    const double latent = eta[i] + std::log(u / (1.0 - u));
    std::size_t k = 1;
    while (k < family.n_cats() && latent > a[k]) ++k;
    y[i] = static_cast<double>(k);
  }
  return y;
}

}  // namespace zelvo::testing
