// The blocked BLAS products against plain loops, across block boundaries and
// for every sign of weight.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "inner/engine_support.hpp"
#include "inner/weighted_products.hpp"

namespace zelvo {
namespace {

using testing::dense_xtwx;
using testing::max_abs_diff;

Matrix random_matrix(std::size_t n, std::size_t p, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> nd;
  Matrix x(n, p);
  for (double& v : x.storage()) v = nd(gen);
  return x;
}

TEST(WeightedProducts, GramAndCrossMatchPlainLoopsForAnySignOfWeight) {
  // 1300 rows: two full blocks and a partial one.
  const std::size_t n = 1300, p = 7;
  const Matrix x = random_matrix(n, p, 11);
  Vector w(n), z(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = (i % 5 == 0) ? 0.0 : (i % 7 == 0 ? -0.5 : 1.0 + 0.01 * static_cast<double>(i % 13));
    z[i] = std::sin(static_cast<double>(i));
  }
  Vector cross;
  const Matrix gram = weighted_gram_cross(x, w, &z, &cross);
  const Matrix expected = dense_xtwx(x, w);
  EXPECT_LT(max_abs_diff(gram, expected), 1e-10 * static_cast<double>(n));
  for (std::size_t a = 0; a < p; ++a) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += x(i, a) * w[i] * z[i];
    EXPECT_NEAR(cross[a], e, 1e-10 * static_cast<double>(n));
    for (std::size_t b = 0; b < p; ++b) EXPECT_EQ(gram(a, b), gram(b, a));
  }
}

// Narrow blocks take a tiled kernel whose last tile overlaps the one before
// when p is not a multiple of four; widths on both sides of every edge, and
// of the switch to dsyrk, with weights of both signs but no zeros.
TEST(WeightedProducts, GramAndCrossForEveryWidthAroundTheTiles) {
  const std::size_t n = 1100;
  for (const std::size_t p : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 16, 28, 47, 48, 49, 53}) {
    SCOPED_TRACE(p);
    const Matrix x = random_matrix(n, p, 17 + static_cast<std::uint32_t>(p));
    Vector w(n), z(n);
    for (std::size_t i = 0; i < n; ++i) {
      w[i] = (i % 9 == 4) ? -0.75 : 0.5 + 0.01 * static_cast<double>(i % 17);
      z[i] = std::cos(0.3 * static_cast<double>(i));
    }
    Vector cross;
    const Matrix gram = weighted_gram_cross(x, w, &z, &cross);
    EXPECT_LT(max_abs_diff(gram, dense_xtwx(x, w)), 1e-11 * static_cast<double>(n));
    for (std::size_t a = 0; a < p; ++a) {
      double e = 0.0;
      for (std::size_t i = 0; i < n; ++i) e += x(i, a) * w[i] * z[i];
      EXPECT_NEAR(cross[a], e, 1e-11 * static_cast<double>(n));
    }
  }
}

// A zero weight skips its row even where x is not finite there.
TEST(WeightedProducts, ZeroWeightSkipsANonFiniteRow) {
  for (const std::size_t p : {3, 10, 60}) {
    Matrix x = random_matrix(40, p, 5);
    Vector w(40, 1.0);
    x(7, 0) = std::numeric_limits<double>::infinity();
    w[7] = 0.0;
    const Matrix gram = weighted_gram_cross(x, w, nullptr, nullptr);
    for (double v : gram.storage()) EXPECT_TRUE(std::isfinite(v)) << p;
  }
}

TEST(WeightedProducts, NaNWeightReachesTheGram) {
  const Matrix x = random_matrix(5, 2, 3);
  Vector w(5, 1.0);
  w[2] = std::numeric_limits<double>::quiet_NaN();
  const Matrix gram = weighted_gram_cross(x, w, nullptr, nullptr);
  EXPECT_TRUE(std::isnan(gram(0, 0)));
  const Matrix wide = random_matrix(5, 6, 3);
  EXPECT_TRUE(std::isnan(weighted_gram_cross(wide, w, nullptr, nullptr)(5, 4)));
}

TEST(WeightedProducts, ModelTimes) {
  const Matrix x = random_matrix(600, 4, 5);
  const Vector beta{0.5, -1.0, 2.0, 0.25};
  Vector eta;
  model_times(x, beta, eta);
  ASSERT_EQ(eta.size(), 600u);
  for (std::size_t i = 0; i < 600; ++i) {
    double e = 0.0;
    for (std::size_t j = 0; j < 4; ++j) e += x(i, j) * beta[j];
    EXPECT_NEAR(eta[i], e, 1e-13);
  }
}

}  // namespace
}  // namespace zelvo
