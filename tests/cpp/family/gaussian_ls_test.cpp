// Gaussian location-scale family: the value is the normal -log density, and
// each derivative order agrees with central differences of the one below,
// with and without an active sigma floor.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "family/gaussian_ls.hpp"

namespace zelvo {
namespace {

struct LsCase {
  const char* name;
  double floor;
  double y;
  double eta1;
  double eta2;
};

class GaussianLsDerivatives : public ::testing::TestWithParam<LsCase> {};

TEST_P(GaussianLsDerivatives, AgreeWithCentralDifferences) {
  const LsCase c = GetParam();
  const GaussianLs f{c.floor};
  const std::array<double, 2> eta{c.eta1, c.eta2};
  const RowDerivatives<2> d = f.derivatives(c.y, eta, true);
  const double s = std::exp(c.eta2) + c.floor;
  const double r = c.y - c.eta1;
  EXPECT_NEAR(d.value, std::log(s) + 0.5 * r * r / (s * s) + 0.5 * std::log(2.0 * M_PI), 1e-12);
  // Step 1e-5 on the eta scale: central-difference error ~ h^2 f''' ~ 1e-10,
  // rounding ~ eps |f| / h ~ 1e-11; the values here are O(1) to O(10).
  constexpr double h = 1e-5;
  constexpr double tol = 2e-6;
  for (std::size_t c_dir = 0; c_dir < 2; ++c_dir) {
    std::array<double, 2> up = eta, down = eta;
    up[c_dir] += h;
    down[c_dir] -= h;
    const RowDerivatives<2> du = f.derivatives(c.y, up, true), dd = f.derivatives(c.y, down, true);
    EXPECT_NEAR(d.grad[c_dir], (du.value - dd.value) / (2 * h), tol) << "grad " << c_dir;
    for (std::size_t a = 0; a < 2; ++a) {
      const std::size_t lo = std::min(a, c_dir), hi = std::max(a, c_dir);
      EXPECT_NEAR(d.hess[packed_pair(2, lo, hi)], (du.grad[a] - dd.grad[a]) / (2 * h), tol)
          << "hess " << a << c_dir;
      for (std::size_t b = a; b < 2; ++b) {
        std::array<std::size_t, 3> t{a, b, c_dir};
        std::sort(t.begin(), t.end());
        EXPECT_NEAR(d.third[packed_triple(2, t[0], t[1], t[2])],
                    (du.hess[packed_pair(2, a, b)] - dd.hess[packed_pair(2, a, b)]) / (2 * h), tol)
            << "third " << a << b << c_dir;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, GaussianLsDerivatives,
    ::testing::Values(LsCase{"NoFloorNearMean", 0.0, 1.2, 1.0, 0.1}, LsCase{"NoFloorFarTail", 0.0, -3.0, 1.0, -0.5},
                      LsCase{"FloorComparableToSigma", 0.4, 2.0, 0.5, -1.0},
                      LsCase{"FloorDominates", 2.0, 0.3, 0.0, -3.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GaussianLs, FloorKeepsSigmaAndDerivativesFiniteAtHugeNegativeEta) {
  const GaussianLs f{1e-3};
  const RowDerivatives<2> d = f.derivatives(0.5, {0.0, -800.0}, true);
  EXPECT_EQ(f.sigma(-800.0), 1e-3);
  EXPECT_TRUE(std::isfinite(d.value));
  for (double g : d.grad) EXPECT_TRUE(std::isfinite(g));
  for (double v : d.hess) EXPECT_TRUE(std::isfinite(v));
  // Without the floor's share sigma no longer moves with eta_2.
  EXPECT_EQ(d.grad[1], 0.0);
}

TEST(GaussianLs, PackedIndicesEnumerateTheUpperTriangle) {
  EXPECT_EQ(packed_pair(2, 0, 0), 0u);
  EXPECT_EQ(packed_pair(2, 0, 1), 1u);
  EXPECT_EQ(packed_pair(2, 1, 1), 2u);
  EXPECT_EQ(packed_pair(3, 1, 2), 4u);
  EXPECT_EQ(packed_pair(3, 2, 2), 5u);
  EXPECT_EQ(packed_triple(2, 0, 1, 1), 2u);
  EXPECT_EQ(packed_triple(2, 1, 1, 1), 3u);
  EXPECT_EQ(packed_triple(3, 2, 2, 2), 9u);
}

}  // namespace
}  // namespace zelvo
