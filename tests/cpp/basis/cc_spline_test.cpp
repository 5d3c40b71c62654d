#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "basis/cc_spline.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

// Uneven knots over one period [0, 10]: seven basis functions.
const Vector kKnots{0.0, 1.0, 2.5, 3.0, 5.0, 7.5, 8.0, 10.0};

double basis_value(const CcBasisTable& table, std::size_t i, double x) {
  Vector row(table.num_functions());
  table.eval_row(x, row.data());
  return row[i];
}

// One-sided four-point stencils: exact for cubics, so on one spline piece
// they carry only rounding, about 12 eps |f| / step^2 for the curvature.
double forward_slope(const std::function<double(double)>& f, double x, double h) {
  return (-11.0 * f(x) + 18.0 * f(x + h) - 9.0 * f(x + 2 * h) + 2.0 * f(x + 3 * h)) / (6.0 * h);
}
double forward_curvature(const std::function<double(double)>& f, double x, double h) {
  return (2.0 * f(x) - 5.0 * f(x + h) + 4.0 * f(x + 2 * h) - f(x + 3 * h)) / (h * h);
}

TEST(CcBasis, ValueSlopeAndCurvatureMatchAcrossThePeriodBoundary) {
  const CcBasisTable table(kKnots);
  const double lo = kKnots.front(), hi = kKnots.back();
  // Step small enough that three steps stay inside the end pieces (widths 1 and 2).
  const double step = 0.05;
  for (std::size_t i = 0; i < table.num_functions(); ++i) {
    const auto f = [&](double x) { return basis_value(table, i, x); };
    const auto g = [&](double t) { return f(hi - t); };  // the last piece read backwards
    EXPECT_NEAR(f(lo), g(0.0), 1e-12) << "value, function " << i;
    // d/dx f at hi is -d/dt g at t = 0; curvatures agree without a sign change.
    EXPECT_NEAR(forward_slope(f, lo, step), -forward_slope(g, 0.0, step), 1e-10) << "slope, function " << i;
    EXPECT_NEAR(forward_curvature(f, lo, step), forward_curvature(g, 0.0, step), 1e-10)
        << "curvature, function " << i;
  }
}

TEST(CcBasis, InterpolatesTheKnotsAndSumsToOne) {
  const CcBasisTable table(kKnots);
  const std::size_t m = table.num_functions();
  Vector row(m);
  for (std::size_t j = 0; j < m; ++j) {
    table.eval_row(kKnots[j], row.data());
    for (std::size_t i = 0; i < m; ++i) EXPECT_NEAR(row[i], i == j ? 1.0 : 0.0, 1e-14) << j << "," << i;
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-25.0, 35.0);
  for (int draw = 0; draw < 200; ++draw) {
    const double x = u(rng);
    table.eval_row(x, row.data());
    double sum = 0.0;
    for (double v : row) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-13) << "seed 11, x = " << x;
  }
}

TEST(CcBasis, IsPeriodicOutsideTheKnotRange) {
  const CcBasisTable table(kKnots);
  const std::size_t m = table.num_functions();
  Vector inside(m), outside(m);
  for (double x : {0.3, 2.7, 6.1, 9.9}) {
    for (double shift : {-20.0, -10.0, 10.0, 30.0}) {
      table.eval_row(x, inside.data());
      table.eval_row(x + shift, outside.data());
      for (std::size_t i = 0; i < m; ++i) EXPECT_NEAR(outside[i], inside[i], 1e-12) << x << " + " << shift;
    }
  }
}

// b'Sb against the integral of f''^2 by the trapezoidal rule on second
// differences of the basis (f'' is piecewise linear, so the rule converges
// like step^2: 1e-4 relative at 20000 points).
TEST(CcPenalty, MatchesIntegratedSquaredCurvatureAndLeavesConstantsFree) {
  const Matrix s = cc_penalty(kKnots);
  const CcBasisTable table(kKnots);
  const std::size_t m = table.num_functions();
  const Vector beta{0.3, -1.2, 0.8, 2.0, -0.5, 0.1, 1.1};
  const auto f = [&](double x) {
    Vector row(m);
    table.eval_row(x, row.data());
    double v = 0.0;
    for (std::size_t i = 0; i < m; ++i) v += beta[i] * row[i];
    return v;
  };
  const int points = 20000;
  const double h = (kKnots.back() - kKnots.front()) / points, d = 1e-3;
  double integral = 0.0;
  for (int p = 0; p < points; ++p) {
    const double x = kKnots.front() + (p + 0.5) * h;
    const double curvature = (f(x + d) - 2 * f(x) + f(x - d)) / (d * d);
    integral += curvature * curvature * h;
  }
  const double quad = dot(beta, mat_vec(s, beta));
  EXPECT_NEAR(quad, integral, 1e-3 * integral);
  const Vector ones(m, 1.0);
  for (double v : mat_vec(s, ones)) EXPECT_NEAR(v, 0.0, 1e-12);
  auto eigen = symmetric_eigen(s);
  ASSERT_TRUE(eigen.ok());
  EXPECT_NEAR(eigen.value().values[0], 0.0, 1e-12);
  EXPECT_GT(eigen.value().values[1], 1e-6);  // rank m - 1
}

TEST(CcKnots, PeriodSetsTheEndKnotsAndMustContainTheData) {
  const Vector column{1.0, 2.0, 3.0, 5.0, 8.0, 9.0, 11.0, 12.0};
  auto knots = cc_knots(column, 5, true, 0.5, 12.5);
  ASSERT_TRUE(knots.ok()) << knots.error().message();
  EXPECT_EQ(knots.value().front(), 0.5);
  EXPECT_EQ(knots.value().back(), 12.5);
  auto by_range = cc_knots(column, 5, false, 0.0, 0.0);
  ASSERT_TRUE(by_range.ok());
  EXPECT_EQ(by_range.value().front(), 1.0);
  EXPECT_EQ(by_range.value().back(), 12.0);

  auto outside = cc_knots(column, 5, true, 0.5, 10.0);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(),
            "period (0.5, 10) does not contain the data: x = 11 at row 6; widen the period or leave the row out");
  auto reversed = cc_knots(column, 5, true, 12.5, 0.5);
  ASSERT_FALSE(reversed.ok());
  EXPECT_EQ(reversed.error().message(), "period must be two finite numbers (lo, hi) with lo < hi; got (12.5, 0.5)");
  auto few = cc_knots(column, 3, false, 0.0, 0.0);
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().message(), "cyclic spline needs k ≥ 4 knots (got 3)");
}

}  // namespace
}  // namespace zelvo
