#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numerics/special.hpp"

namespace zelvo {
namespace {

TEST(SpecialFunctions, LgammaMatchesLibmAcrossBranches) {
  EXPECT_NEAR(zelvo::lgamma(1.0), 0.0, 1e-14);
  EXPECT_NEAR(zelvo::lgamma(2.0), 0.0, 1e-14);
  // 0.25 goes through the reflection branch; libm is the independent route.
  for (double x : {0.25, 0.1, 0.5, 1.5, 3.7, 10.0, 171.3, 1e5}) {
    EXPECT_NEAR(zelvo::lgamma(x), std::lgamma(x), 1e-12 * (1.0 + std::fabs(std::lgamma(x)))) << "x=" << x;
  }
}

TEST(SpecialFunctions, DigammaAndTrigammaKnownValues) {
  EXPECT_NEAR(digamma(1.0), -0.5772156649015329, 1.2e-10);
  EXPECT_NEAR(trigamma(1.0), std::numbers::pi * std::numbers::pi / 6.0, 2e-10);
  // digamma(x + 1) = digamma(x) + 1/x; 6 uses no recurrence step, 5 uses one.
  EXPECT_NEAR(digamma(6.0), digamma(5.0) + 0.2, 1e-13);
  EXPECT_NEAR(trigamma(6.0), trigamma(5.0) - 0.04, 1e-13);
}

TEST(SpecialFunctions, DerivativesAgreeWithFiniteDifferences) {
  for (double x : {0.3, 1.3, 2.5, 7.2, 40.5}) {
    // The number of recurrence steps changes at integers, where the series
    // error (~1e-10) jumps; the points stay away from them.
    const double h = 1e-4 * std::max(1.0, x);
    const double fd_digamma = (zelvo::lgamma(x + h) - zelvo::lgamma(x - h)) / (2 * h);
    const double fd_trigamma = (digamma(x + h) - digamma(x - h)) / (2 * h);
    EXPECT_NEAR(digamma(x), fd_digamma, 2e-6 * (1 + std::fabs(fd_digamma))) << "x=" << x;
    EXPECT_NEAR(trigamma(x), fd_trigamma, 2e-6 * (1 + std::fabs(fd_trigamma))) << "x=" << x;
  }
}

TEST(SpecialFunctions, OutsideDomainIsNaNNotAHang) {
  EXPECT_TRUE(std::isnan(digamma(-INFINITY)));
  EXPECT_TRUE(std::isnan(trigamma(0.0)));
}

}  // namespace
}  // namespace zelvo
