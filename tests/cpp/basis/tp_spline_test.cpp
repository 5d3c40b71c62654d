#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "basis/tp_spline.hpp"
#include "design/smooth_terms.hpp"
#include "design/term_blocks.hpp"
#include "design/term_spec.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

// n x 2 points uniform on [lo, lo + 1]^2, seeded.
Matrix uniform_points(std::size_t n, unsigned seed, double lo = 0.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(lo, lo + 1.0);
  Matrix x(n, 2);
  for (std::size_t r = 0; r < n; ++r) {
    x(r, 0) = unit(rng);
    x(r, 1) = unit(rng);
  }
  return x;
}

// The classical thin-plate system at the points of x, with kernel
// eta(r) = r^2 log(r) / (8 pi) written out here independently:
// [[E + lambda I, T], [T', 0]] (n + 3 square).
Matrix classical_system(const Matrix& x, double lambda) {
  const std::size_t n = x.rows();
  Matrix a(n + 3, n + 3, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double r = std::hypot(x(i, 0) - x(j, 0), x(i, 1) - x(j, 1));
      a(i, j) = r > 0.0 ? r * r * std::log(r) / (8.0 * M_PI) : 0.0;
    }
    a(i, i) += lambda;
    const double t[3] = {1.0, x(i, 0), x(i, 1)};
    for (std::size_t c = 0; c < 3; ++c) a(i, n + c) = a(n + c, i) = t[c];
  }
  return a;
}

// delta' E delta of the thin-plate spline through the values f: its
// integrated squared second derivatives.
double classical_wiggliness(const Matrix& x, const Vector& f) {
  const std::size_t n = x.rows();
  const Matrix a = classical_system(x, 0.0);
  Vector rhs(n + 3, 0.0);
  for (std::size_t i = 0; i < n; ++i) rhs[i] = f[i];
  const Vector sol = lu_solve(a, rhs).value();
  double j = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t l = 0; l < n; ++l) j += sol[i] * a(i, l) * sol[l];
  return j;
}

// At full rank (k = number of points) the regression spline spans every
// thin-plate spline with knots at the data, and its penalty is the
// wiggliness up to the scaling: the penalised fit at a fixed smoothing
// parameter is the classical thin-plate smoother.
TEST(ThinPlate, FullRankFitIsTheClassicalThinPlateSpline) {
  const std::size_t n = 40;
  const Matrix x = uniform_points(n, 11);
  auto built = build_tp_term(x, TpTerm{0, 1, n, kTpMaxPoints});
  ASSERT_TRUE(built.ok()) << built.error().message();
  const Matrix& s = built.value().penalties[0];
  const std::size_t w = s.rows();
  ASSERT_EQ(w, n - 1);
  Matrix xm(n, w + 1);
  {
    Matrix block(n, w);
    write_term_block(built.value().predictor, x, block.data(), w);
    for (std::size_t r = 0; r < n; ++r) {
      xm(r, 0) = 1.0;
      for (std::size_t c = 0; c < w; ++c) xm(r, c + 1) = block(r, c);
    }
  }
  // The penalty is proportional to the wiggliness of the function it scores.
  std::mt19937 rng(12);
  std::normal_distribution<double> normal;
  double factor = 0.0;
  for (int trial = 0; trial < 2; ++trial) {
    Vector beta(w + 1);
    for (double& b : beta) b = normal(rng);
    const Vector f = mat_vec(xm, beta);
    double quad = 0.0;
    for (std::size_t i = 0; i < w; ++i)
      for (std::size_t j = 0; j < w; ++j) quad += beta[i + 1] * s(i, j) * beta[j + 1];
    const double ratio = quad / classical_wiggliness(x, f);
    if (trial == 0) factor = ratio;
    else EXPECT_NEAR(ratio / factor, 1.0, 1e-8) << ratio << " vs " << factor;
  }
  ASSERT_GT(factor, 0.0);

  Vector y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(3.0 * x(i, 0)) * x(i, 1) + 0.1 * normal(rng);
  const double mu = 0.02;
  Matrix lhs = mat_mul(transpose(xm), xm);
  for (std::size_t i = 0; i < w; ++i)
    for (std::size_t j = 0; j < w; ++j) lhs(i + 1, j + 1) += mu * s(i, j);
  const Vector fitted = mat_vec(xm, lu_solve(lhs, mat_vec(transpose(xm), y)).value());

  const double lambda = mu * factor;
  Vector rhs(n + 3, 0.0);
  for (std::size_t i = 0; i < n; ++i) rhs[i] = y[i];
  const Matrix system = classical_system(x, lambda);
  const Vector sol = lu_solve(system, rhs).value();
  for (std::size_t i = 0; i < n; ++i) {
    double classical = 0.0;
    for (std::size_t j = 0; j < n + 3; ++j) classical += (j < n ? system(i, j) - (i == j ? lambda : 0.0) : system(i, j)) * sol[j];
    EXPECT_NEAR(fitted[i], classical, 1e-8) << "row " << i;
  }
}

TEST(ThinPlate, PenaltyIsPositiveSemiDefiniteWithThePlaneAsNullSpace) {
  const Matrix x = uniform_points(200, 13, 50.0);
  const auto built = build_tp_term(x, TpTerm{0, 1, 15, kTpMaxPoints});
  ASSERT_TRUE(built.ok()) << built.error().message();
  const Vector values = symmetric_eigenvalues(built.value().penalties[0]).value();
  ASSERT_EQ(values.size(), 14u);
  // Centred: 14 columns, of which the centred plane (a and b) is unpenalised.
  EXPECT_NEAR(values[0] / values.back(), 0.0, 1e-9);
  EXPECT_NEAR(values[1] / values.back(), 0.0, 1e-9);
  EXPECT_GT(values[2] / values.back(), 1e-9);
}

// Above max_points distinct points the basis is built on a seeded subset,
// the same one every time, and the predictor stores it.
TEST(ThinPlate, ManyPointsUseASeededSubset) {
  const Matrix x = uniform_points(300, 17);
  const TpTerm term{0, 1, 10, 60};
  const auto first = build_tp_term(x, term);
  const auto second = build_tp_term(x, term);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const auto& tp = std::get<TpPredictor>(first.value().predictor.value);
  EXPECT_EQ(tp.points.rows(), 60u);
  EXPECT_EQ(tp.radial.rows(), 60u);
  EXPECT_TRUE(first.value().predictor == second.value().predictor);
}

struct BadTpCase {
  std::string name;
  std::size_t k;
  std::size_t num_points;  // distinct points; 0 for points on one line
  std::string message;
};

class ThinPlateBadInput : public ::testing::TestWithParam<BadTpCase> {};

TEST_P(ThinPlateBadInput, IsRefusedWithItsMessage) {
  const BadTpCase& c = GetParam();
  Matrix x = uniform_points(c.num_points == 0 ? 30 : c.num_points, 19);
  if (c.num_points == 0) {
    for (std::size_t r = 0; r < x.rows(); ++r) x(r, 1) = 2.0 * x(r, 0) - 1.0;
  }
  const auto built = build_tp_term(x, TpTerm{0, 1, c.k, kTpMaxPoints});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThinPlateBadInput,
    ::testing::Values(BadTpCase{"k_three", 3, 30, "thin-plate spline needs k ≥ 4 (got 3)"},
                      BadTpCase{"k_above_points", 12, 11,
                                "thin-plate spline k = 12 is more than the 11 distinct points of its columns; "
                                "use k ≤ 11"},
                      BadTpCase{"one_line", 6, 0, "thin-plate spline needs points that do not all lie on one line"}),
    [](const auto& info) { return info.param.name; });

TEST(ThinPlate, NonFiniteCovariateIsRefused) {
  Matrix x = uniform_points(30, 23);
  x(4, 1) = std::nan("");
  const auto built = build_tp_term(x, TpTerm{0, 1, 6, kTpMaxPoints});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "a thin-plate spline covariate (column 1) must be finite; got NaN at row 4");
}

}  // namespace
}  // namespace zelvo
