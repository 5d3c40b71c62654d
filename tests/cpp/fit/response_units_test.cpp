/*
 * Checks response_unit, which chooses a power of two to scale the response by from its weighted
 * standard deviation. Rows of weight zero are ignored and weights act as row counts. A constant or
 * empty response gets unit 1. A fixed smoothing parameter in the options also forces unit 1, while
 * a set with no fixed entry falls back to the spread.
 */
#include "fit/response_units.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace zelvo {
namespace {

struct UnitCase {
  std::string name;
  Vector y;
  std::optional<Vector> weights;
  double expected;
};

// 0, 1, 2, 3 has standard deviation sqrt(1.25) = 1.118: the unit is 2.
Vector ramp(double c) { return {0.0, c, 2.0 * c, 3.0 * c}; }

class ResponseUnitTest : public ::testing::TestWithParam<UnitCase> {};

TEST_P(ResponseUnitTest, IsTheSmallestPowerOfTwoAtLeastTheSpread) {
  const UnitCase& c = GetParam();
  const std::optional<VectorView> weights = c.weights ? std::optional<VectorView>(VectorView(*c.weights)) : std::nullopt;
  EXPECT_EQ(response_unit(VectorView(c.y), weights, FitOptions{}), c.expected);
}

// Some worked cases. Small has spread 1.118 * 2^-900, so the unit is 2^-899. NearTheLargestDouble
// has spread about 1.118e300, which lies between 2^996 ≈ 6.7e299 and 2^997 ≈ 1.34e300.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseUnitTest,
    ::testing::Values(
        UnitCase{"Ramp", ramp(1.0), std::nullopt, 2.0},
        UnitCase{"SpreadInHalfToOneIsItsOwnUnit", ramp(0.8), std::nullopt, 1.0},
        UnitCase{"Small", ramp(std::ldexp(1.0, -900)), std::nullopt, std::ldexp(1.0, -899)},
        // Squares of these overflow: the moments are taken of y / max|y|.
        UnitCase{"NearTheLargestDouble", ramp(1e300), std::nullopt, std::ldexp(1.0, 997)},
        UnitCase{"Constant", Vector{5.0, 5.0, 5.0}, std::nullopt, 1.0},
        UnitCase{"NoRows", Vector{}, std::nullopt, 1.0},
        // A row of weight 0 is left out, even far outside the others; one of
        // weight 2 counts twice (0, 0, 3, 3 has spread 1.5).
        UnitCase{"ZeroWeightLeftOut", Vector{0.0, 1.0, 2.0, 3.0, 1e300}, Vector{1.0, 1.0, 1.0, 1.0, 0.0}, 2.0},
        UnitCase{"WeightTwoIsTwoRows", Vector{0.0, 3.0}, Vector{2.0, 2.0}, 2.0}),
    [](const ::testing::TestParamInfo<UnitCase>& info) { return info.param.name; });

// y has spread 1.118e6, which lies between 2^20 ≈ 1.05e6 and 2^21. Holding 3.0 fixed gives unit 1.
// NaN and -1 fix nothing, so the unit becomes 2^21.
TEST(ResponseUnit, AFixedSmoothingParameterKeepsTheCallersUnits) {
  const Vector y = ramp(1e6);
  const Vector sp{std::numeric_limits<double>::quiet_NaN(), 3.0};
  FitOptions options;
  options.sp = VectorView(sp);
  EXPECT_EQ(response_unit(VectorView(y), std::nullopt, options), 1.0);
  const Vector free{std::numeric_limits<double>::quiet_NaN(), -1.0};
  options.sp = VectorView(free);
  EXPECT_EQ(response_unit(VectorView(y), std::nullopt, options), std::ldexp(1.0, 21));
}

}  // namespace
}  // namespace zelvo
