/*
 * Checks the text that errors and numbers render to: each error variant's display puts its kind's
 * prefix before the message, linear-algebra failures describe themselves, format_number gives the
 * shortest plain decimal that reads back to the same double, format_scientific3 gives
 * three-decimal scientific notation, and quoted wraps a string in double quotes with escapes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "numerics/error.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

TEST(ErrorDisplay, PrefixesEachVariant) {
  EXPECT_EQ(ZelvoError::invalid_parameter("x is empty").display(), "invalid parameter: x is empty");
  EXPECT_EQ(ZelvoError::invalid_parameter("x is empty").message(), "x is empty");
  // The singular-system message carries the LinalgFailure text after the caller's context, so
  // display shows prefix, context and LAPACK text in that order.
  EXPECT_EQ(ZelvoError::singular_system("PIRLS factor: Cholesky failed: " +
                                        LinalgFailure::lapack_computational_failure(3).text())
                .display(),
            "singular system: PIRLS factor: Cholesky failed: Computational failure in LAPACK subroutine: "
            "return_code = 3");
  EXPECT_EQ(ZelvoError::linalg("eigh failed in StableReparam: Invalid shape").display(),
            "linalg failure: eigh failed in StableReparam: Invalid shape");
}

TEST(ErrorDisplay, NotConvergedUsesThreeDigitScientific) {
  // The stored double lies just below 0.00012345, so the fourth digit rounds down.
  EXPECT_EQ(ZelvoError::not_converged(200, 0.00012345).display(),
            "solver did not converge after 200 iterations (last grad norm = 1.234e-4)");
}

TEST(LinalgFailureText, AllVariants) {
  EXPECT_EQ(LinalgFailure::not_square(2, 3).text(), "Not square: rows(2) != cols(3)");
  // A negative LAPACK code names the argument by its absolute value: -4 becomes the 4-th argument.
  EXPECT_EQ(LinalgFailure::lapack_invalid_value(-4).text(), "Invalid value for LAPACK subroutine 4-th argument");
  EXPECT_EQ(LinalgFailure::lapack_computational_failure(2).text(),
            "Computational failure in LAPACK subroutine: return_code = 2");
  EXPECT_EQ(LinalgFailure::invalid_shape().text(), "Invalid shape");
}

struct NumberCase {
  double value;
  const char* text;
};

class FormatNumber : public ::testing::TestWithParam<NumberCase> {};

// Plain means no exponent, even at 1e21 or 1e-7, which are written out in full.
TEST_P(FormatNumber, ShortestPlainDecimal) { EXPECT_EQ(format_number(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatNumber,
    ::testing::Values(NumberCase{3.0, "3"}, NumberCase{1e-7, "0.0000001"}, NumberCase{0.5, "0.5"},
                      NumberCase{-1.0, "-1"}, NumberCase{0.0, "0"}, NumberCase{1.5, "1.5"},
                      NumberCase{0.1, "0.1"}, NumberCase{1e21, "1000000000000000000000"},
                      NumberCase{123456.789, "123456.789"}, NumberCase{1.0 / 3.0, "0.3333333333333333"},
                      NumberCase{std::numeric_limits<double>::infinity(), "inf"},
                      NumberCase{-std::numeric_limits<double>::infinity(), "-inf"},
                      NumberCase{std::numeric_limits<double>::quiet_NaN(), "NaN"}));

// Each value, including the smallest subnormal and the largest finite double, must survive a
// strtod round trip unchanged, so the text carries enough digits to be exact.
TEST(FormatNumber, ReadsBackExactly) {
  for (double v : {0.1, 2.0 / 3.0, 1e-300, 5e-324, 1.7976931348623157e308, 12345.678901234567}) {
    EXPECT_EQ(std::strtod(format_number(v).c_str(), nullptr), v) << format_number(v);
  }
}

TEST(FormatScientific3, Cases) {
  EXPECT_EQ(format_scientific3(1.5e-7), "1.500e-7");
  EXPECT_EQ(format_scientific3(0.0), "0.000e0");
  EXPECT_EQ(format_scientific3(-2.5), "-2.500e0");
  // The mantissa rounds up to 10.000, so the exponent steps to 1 and the mantissa renormalises to
  // 1.000.
  EXPECT_EQ(format_scientific3(9.9996), "1.000e1");
  EXPECT_EQ(format_scientific3(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_scientific3(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_scientific3(1e-300), "1.000e-300");
}

TEST(Quoted, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(quoted("abc"), "\"abc\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted(""), "\"\"");
  // A newline becomes the two characters backslash and n, not a raw line break.
  EXPECT_EQ(quoted("a\nb"), "\"a\\nb\"");
}

}  // namespace
}  // namespace zelvo
