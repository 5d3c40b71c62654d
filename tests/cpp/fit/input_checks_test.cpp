/*
 * Tests the input and outcome checks one rule at a time. Weights are scanned row by row and the
 * first bad row is named. Family arguments and shape starts are refused when no data could support
 * them, ELF scales are bounded, and a fit's coefficients, edf and scale must be finite. Two
 * helpers are checked against values worked out here: the Tweedie data unit as a mean that does
 * not overflow, and the cr penalty against a dense product built independently. Each test calls
 * the function under test directly and shares no state with the others.
 */
#include "fit/input_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "basis/cr_spline.hpp"
#include "fit/entry.hpp"
#include "fit/fit_outcome.hpp"
#include "fit/tweedie_units.hpp"

namespace zelvo {
namespace {

// One weights vector and the message prefix it must produce; the name becomes the test suffix
// through the name generator of the instantiation.
struct WeightCase {
  std::string name;
  Vector weights;
  std::string message;  // empty: accepted
};

class Weights : public ::testing::TestWithParam<WeightCase> {};

TEST_P(Weights, AreCheckedRowByRow) {
  const WeightCase& c = GetParam();
  const Status status = check_weights_nonnegative(VectorView(c.weights));
  if (c.message.empty()) {
    EXPECT_TRUE(status.ok()) << status.error().message();
    return;
  }
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ZelvoError::Kind::InvalidParameter);
  // Only the start of the message is compared, so text after the prefix, such as the bound in the
  // overflow case, may change without breaking the test.
  EXPECT_EQ(status.error().message().substr(0, c.message.size()), c.message);
}

// The negative case holds two negatives but the message names row 1, so the scan stops at the
// first one. -0.0 passes because it compares equal to zero. 1e200 is refused for its size, not its
// sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, Weights,
    ::testing::Values(WeightCase{"ZerosAndPositives", {0.0, 1.0, 2.5, 0.0}, ""},
                      WeightCase{"FirstNegativeRow", {1.0, -0.5, -2.0}, "weights must be >= 0; got -0.5 at row 1"},
                      WeightCase{"NegativeZeroIsZero", {-0.0, 1.0}, ""},
                      WeightCase{"Overflowing", {1.0, 1e200}, "weights must be at most"}),
    [](const auto& info) { return info.param.name; });

// Each field is set alone. A huge theta or nu is refused. For tau, 1e-300 and 1 - 1e-9 are refused
// while 1e-4 passes, so the lower bound lies between 1e-300 and 1e-4.
TEST(FamilyArgRanges, RefuseStartsNoDataCanSupport) {
  EXPECT_TRUE(check_family_arg_ranges(FamilyArgs{.theta = 2.0, .nu = 5.0, .tau = 0.5}).ok());
  EXPECT_FALSE(check_family_arg_ranges(FamilyArgs{.theta = 1e300}).ok());
  EXPECT_FALSE(check_family_arg_ranges(FamilyArgs{.nu = 1e300}).ok());
  EXPECT_FALSE(check_family_arg_ranges(FamilyArgs{.tau = 1e-300}).ok());
  EXPECT_FALSE(check_family_arg_ranges(FamilyArgs{.tau = 1.0 - 1e-9}).ok());
  EXPECT_TRUE(check_family_arg_ranges(FamilyArgs{.tau = 1e-4}).ok());
}

TEST(ScaledShapeStarts, AreJudgedInTheUnitsOfY) {
  const Vector y{1e6, 2e6, 3e6, 5e6};  // variance about 2e12
  EXPECT_TRUE(check_scaled_shape_starts(FamilyArgs{.sigma2 = 1e3}, VectorView(y)).ok());
  EXPECT_FALSE(check_scaled_shape_starts(FamilyArgs{.sigma2 = 1.0}, VectorView(y)).ok());
  EXPECT_FALSE(check_scaled_shape_starts(FamilyArgs{.sigma2 = 1e300}, VectorView(y)).ok());
  EXPECT_FALSE(check_scaled_shape_starts(FamilyArgs{.tweedie_phi = 1e300}, VectorView(y)).ok());
  const Vector constant(4, 3.0);  // no spread: nothing to judge against
  EXPECT_TRUE(check_scaled_shape_starts(FamilyArgs{.sigma2 = 1e300}, VectorView(constant)).ok());
}

// A zero first argument with -1.0 passes, as does 3.0 with 0.003, while 1e300 in the first place
// or 1e-300 in the second is refused.
TEST(ElfScales, StayWithinAFactorOfTheAutomaticValue) {
  EXPECT_TRUE(check_elf_scales(0.0, -1.0, 0.3).ok());  // automatic
  EXPECT_TRUE(check_elf_scales(3.0, 0.003, 0.3).ok());
  EXPECT_FALSE(check_elf_scales(1e300, 0.0, 0.3).ok());
  EXPECT_FALSE(check_elf_scales(0.0, 1e-300, 0.3).ok());
}

// The untouched two-coefficient fit passes first, so each later failure comes from the one field
// changed in its copy.
TEST(FitOutcome, RefusesNonFiniteCoefficientsEdfAndScale) {
  FittedGam gam;
  gam.beta = {1.0, 2.0};
  gam.edf_total = 2.0;
  gam.scale = 1.0;
  gam.n = 10;
  EXPECT_TRUE(check_fit_outcome(gam).ok());
  // NaN and infinity are both tried, with beta and edf spoiled in separate copies so that each
  // field is refused on its own.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    FittedGam b = gam;
    b.beta[1] = bad;
    ASSERT_FALSE(check_fit_outcome(b).ok());
    EXPECT_EQ(check_fit_outcome(b).error().kind(), ZelvoError::Kind::NonFiniteResult);
    FittedGam e = gam;
    e.edf_total = bad;
    EXPECT_FALSE(check_fit_outcome(e).ok());
  }
  FittedGam s = gam;
  s.scale = std::numeric_limits<double>::quiet_NaN();
  // With n = 3 and edf 3 there are no residual degrees of freedom left, and the message must
  // explain this by asking for at least 4 rows rather than only reporting the NaN scale.
  s.n = 3;
  s.edf_total = 3.0;
  ASSERT_FALSE(check_fit_outcome(s).ok());
  EXPECT_NE(s.n, 0u);
  EXPECT_NE(check_fit_outcome(s).error().message().find("at least 4 rows are needed"), std::string::npos)
      << check_fit_outcome(s).error().message();
}

// Two values of 1e308 would overflow a plain sum (2e308 is past the largest double), yet the
// result is the exact mean 5e307, so the mean is formed in a way that avoids that sum.
TEST(TweedieDataUnit, IsTheMeanWithoutOverflow) {
  const Vector y{0.0, 1e308, 1e308, 0.0};
  EXPECT_DOUBLE_EQ(tweedie_data_unit(VectorView(y)), 5e307);
  const Vector zeros(3, 0.0);
  // An all-zero y has a mean of zero, and the unit falls back to 1.0.
  EXPECT_EQ(tweedie_data_unit(VectorView(zeros)), 1.0);
}

// The penalty against the plain dense product D' B^{-1} D, B solved by
// Gaussian elimination: an independent route through the same definition.
TEST(CrPenalty, EqualsTheDenseProductOnUnevenKnots) {
  // The spacings are uneven (0.1, 0.25, 0.05, 0.4, 0.5, 0.7), so any formula that assumes equal h
  // would give a different penalty.
  const Vector knots{0.0, 0.1, 0.35, 0.4, 0.8, 1.3, 2.0};
  // Seven knots give 5 interior rows of second differences.
  const std::size_t k = knots.size(), inner = k - 2;
  Vector h(k - 1);
  for (std::size_t j = 0; j + 1 < k; ++j) h[j] = knots[j + 1] - knots[j];
  // D is the inner x k second-difference operator and B the tridiagonal inner x inner matrix; row
  // j of each uses h[j] and h[j+1].
  Matrix d(inner, k, 0.0), b(inner, inner, 0.0);
  for (std::size_t j = 0; j < inner; ++j) {
    d(j, j) = 1.0 / h[j];
    d(j, j + 1) = -1.0 / h[j] - 1.0 / h[j + 1];
    d(j, j + 2) = 1.0 / h[j + 1];
    b(j, j) = (h[j] + h[j + 1]) / 3.0;
    if (j + 1 < inner) b(j, j + 1) = b(j + 1, j) = h[j + 1] / 6.0;
  }
  // Solve B Y = D by elimination on an augmented copy.
  Matrix aug(inner, inner + k, 0.0);
  for (std::size_t r = 0; r < inner; ++r) {
    for (std::size_t c = 0; c < inner; ++c) aug(r, c) = b(r, c);
    for (std::size_t c = 0; c < k; ++c) aug(r, inner + c) = d(r, c);
  }
  // Gauss-Jordan elimination without pivoting clears every other row in column p, so B ends up
  // diagonal. No pivot is zero because B is diagonally dominant: its diagonal (h_j + h_{j+1})/3
  // exceeds the off-diagonal sum (h_j + h_{j+1})/6.
  for (std::size_t p = 0; p < inner; ++p) {
    for (std::size_t r = 0; r < inner; ++r) {
      if (r == p) continue;
      const double f = aug(r, p) / aug(p, p);
      for (std::size_t c = 0; c < inner + k; ++c) aug(r, c) -= f * aug(p, c);
    }
  }
  const Matrix s = cr_penalty(VectorView(knots));
  double largest = 0.0;
  // The tolerance is relative to the largest penalty entry, since entries grow like 1/h^3 and a
  // fixed absolute bound would not suit their size.
  for (std::size_t i = 0; i < s.size(); ++i) largest = std::max(largest, std::fabs(s.data()[i]));
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t c = 0; c < k; ++c) {
      double want = 0.0;
      // want(r, c) = sum over j of D(j, r) Y(j, c), where Y(j, c) is aug(j, inner + c) divided by
      // the remaining diagonal aug(j, j).
      for (std::size_t j = 0; j < inner; ++j) want += d(j, r) * aug(j, inner + c) / aug(j, j);
      EXPECT_NEAR(s(r, c), want, 1e-12 * largest) << r << "," << c;
    }
  }
}

}  // namespace
}  // namespace zelvo
