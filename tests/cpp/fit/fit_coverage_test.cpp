// Simulation with known truth: for every standard family the 95% pointwise
// Wald band eta-hat +- 1.96 sqrt(x' V x) should hold the true linear
// predictor at about 95% of the observed x, on average over seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fit/fit_typed.hpp"
#include "inner/engine_support.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

// Fraction of observations whose true eta lies inside the band.
double band_coverage(StandardFamily family, std::size_t n, std::uint32_t seed, int shape) {
  // True linear predictor per row: 0.3 plus the chosen smooth shape, the value each band must
  // cover.
  const Vector x = uniform_x(n, seed);
  Vector eta(n);
  for (std::size_t i = 0; i < n; ++i) eta[i] = 0.3 + smooth_truth(x[i], shape);
  // The response uses seed + 1000, not the seed that drew x.
  const Vector y = simulate_response(family, eta, seed + 1000);
  const Design design = cr_design(x, 10);
  // Kept so each row's fitted eta x_i'beta and variance x_i'Vx_i can be rebuilt below.
  const Matrix model = design.model_matrix;
  auto res = fit_typed(family, design, n, y, std::nullopt);
  if (!res.ok()) throw std::runtime_error(res.error().display());
  const FittedGam& g = res.value();
  EXPECT_TRUE(g.converged) << "seed " << seed;
  const std::size_t p = g.beta.size();
  std::size_t inside = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double fitted = 0.0, var = 0.0;
    for (std::size_t a = 0; a < p; ++a) {
      fitted += model(i, a) * g.beta[a];
      // Full quadratic form over all p by p entries of vcov, so each row costs O(p^2).
      for (std::size_t b = 0; b < p; ++b) var += model(i, a) * g.vcov(a, b) * model(i, b);
    }
    // Two-sided 95% check, e.g. var = 0.04 gives half-width 1.96 * 0.2 = 0.392.
    if (std::fabs(fitted - eta[i]) <= 1.96 * std::sqrt(var)) ++inside;
  }
  return static_cast<double>(inside) / static_cast<double>(n);
}

struct CoverageCase {
  std::string name;
  StandardFamily family;
};

class WaldCoverage : public ::testing::TestWithParam<CoverageCase> {};

TEST_P(WaldCoverage, AverageCoverageIsNearNominal) {
  double total = 0.0;
  int runs = 0;
  // Two sizes, three shapes and five seeds give 30 fits per family.
  for (const std::size_t n : {300u, 1000u}) {
    for (int shape = 0; shape < 3; ++shape) {
      for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        // The seed mixes seed, n and shape, so no two runs share one: seed 2, n 300, shape 1 gives
        // 501.
        total += band_coverage(GetParam().family, n, 100 * seed + static_cast<std::uint32_t>(n) + shape, shape);
        ++runs;
      }
    }
  }
  const double average = total / runs;
  // Bounds are loose around 0.95 because 30 runs still leave sampling noise in the average.
  EXPECT_GE(average, 0.85) << GetParam().name;
  EXPECT_LE(average, 0.99) << GetParam().name;
}

// One test instance per family, named by its case name.
INSTANTIATE_TEST_SUITE_P(
    Families, WaldCoverage,
    ::testing::Values(CoverageCase{"Gaussian", StandardFamily::Gaussian},
                      CoverageCase{"Poisson", StandardFamily::Poisson},
                      CoverageCase{"QuasiPoisson", StandardFamily::QuasiPoisson},
                      CoverageCase{"Bernoulli", StandardFamily::Bernoulli},
                      CoverageCase{"QuasiBinomial", StandardFamily::QuasiBinomial},
                      CoverageCase{"Gamma", StandardFamily::Gamma},
                      CoverageCase{"InverseGaussian", StandardFamily::InverseGaussian}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo
