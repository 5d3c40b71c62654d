// The array exp, log and log1p against the C library: close everywhere, the same
// on every special value, and the same whatever a value's neighbours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "numerics/vector_math.hpp"

namespace zelvo {
namespace {

// Distance in units in the last place between two finite doubles of one sign.
double ulps(double a, double b) {
  // Each double's bits are read as a signed integer. Same-sign finite doubles that are adjacent
  // differ by one in that integer; for example, 1.0 and the next double above it give 1.
  std::int64_t ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  return std::fabs(static_cast<double>(ia - ib));
}

using ArrayFn = void (*)(const double*, double*, std::size_t);
using LibFn = double (*)(double);

// `array` is the batch function under test and `lib` is its scalar reference.
struct Case {
  const char* name;
  ArrayFn array;
  LibFn lib;
  double lo, hi;  // arguments drawn log-uniform (log) or uniform (exp)
  bool log_uniform;
};

TEST(VectorMath, WithinTwoUlpsOfTheCLibrary) {
  const Case cases[] = {
      {"exp", exp_rows, [](double v) { return std::exp(v); }, -707.9, 707.9, false},
      {"exp near 0", exp_rows, [](double v) { return std::exp(v); }, -1.0, 1.0, false},
      {"log", log_rows, [](double v) { return std::log(v); }, -700.0, 700.0, true},
      {"log near 1", log_rows, [](double v) { return std::log(v); }, 0.5, 2.0, false},
      {"log1p", log1p_rows, [](double v) { return std::log1p(v); }, -700.0, 690.0, true},
      {"log1p near 0", log1p_rows, [](double v) { return std::log1p(v); }, -0.75, 1.0, false},
  };
  // One generator is shared by all cases in turn, so reordering or adding cases changes the inputs
  // every later case sees.
  std::mt19937_64 gen(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uniform_real_distribution<double> u(c.lo, c.hi);
    // 100003 = 4 * 25000 + 3, so three values remain past the last group of four.
    std::vector<double> x(100003), out(x.size());
    // With log-uniform drawing, exp of a value in [-700, 700] spans magnitudes from about 1e-304
    // to 1e304.
    for (double& v : x) v = c.log_uniform ? std::exp(u(gen)) : u(gen);
    c.array(x.data(), out.data(), x.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double expected = c.lib(x[i]);
      // Where the reference is exactly zero, the output's absolute value is measured instead of a
      // ULP distance.
      worst = std::max(worst, expected == 0.0 ? std::fabs(out[i]) : ulps(out[i], expected));
    }
    EXPECT_LE(worst, 2.0);
  }
}

TEST(VectorMath, SpecialValuesAsTheCLibraryWhateverTheNeighbours) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> specials = {0.0,  -0.0, 1.0,    -1.0,    inf,     -inf,   nan,   709.7,
                                        710.0, -708.5, -745.0, -746.0, 1e-310, 4.9e-324, 1e308, -2.5};
  // Each special value in every lane of a group of four and in the tail,
  // its neighbours ordinary values.
  for (const double s : specials) {
    // Positions 0 to 3 are the lanes of the first group of four; 4 and 5 fall in the tail.
    for (std::size_t pos = 0; pos < 6; ++pos) {
      std::vector<double> x(6, 0.75), e(6), l(6), l1(6);
      x[pos] = s;
      exp_rows(x.data(), e.data(), x.size());
      log_rows(x.data(), l.data(), x.size());
      log1p_rows(x.data(), l1.data(), x.size());
      // The same value with no neighbours. The memcmp checks below then require bit-identical
      // results, so signed zeros and NaN bits must match too.
      std::vector<double> alone_e(1), alone_l(1), alone_l1(1);
      exp_rows(&s, alone_e.data(), 1);
      log_rows(&s, alone_l.data(), 1);
      log1p_rows(&s, alone_l1.data(), 1);
      SCOPED_TRACE(s);
      SCOPED_TRACE(pos);
      // NaN agreement is checked first, because a ULP distance means nothing for NaN.
      EXPECT_EQ(std::isnan(e[pos]), std::isnan(std::exp(s)));
      EXPECT_EQ(std::isnan(l[pos]), std::isnan(std::log(s)));
      if (!std::isnan(std::exp(s))) EXPECT_LE(ulps(e[pos], std::exp(s)), 2.0);
      if (!std::isnan(std::log(s))) EXPECT_LE(ulps(l[pos], std::log(s)), 2.0);
      EXPECT_TRUE(std::memcmp(&e[pos], &alone_e[0], sizeof(double)) == 0);
      EXPECT_TRUE(std::memcmp(&l[pos], &alone_l[0], sizeof(double)) == 0);
      EXPECT_EQ(std::isnan(l1[pos]), std::isnan(std::log1p(s)));
      if (!std::isnan(std::log1p(s))) EXPECT_LE(ulps(l1[pos], std::log1p(s)), 2.0);
      EXPECT_TRUE(std::memcmp(&l1[pos], &alone_l1[0], sizeof(double)) == 0);
    }
  }
  // The output starts at -1.0, so an unwritten output fails the check.
  double one = 1.0, zero_out = -1.0;
  log_rows(&one, &zero_out, 1);
  EXPECT_EQ(zero_out, 0.0);
}

}  // namespace
}  // namespace zelvo
