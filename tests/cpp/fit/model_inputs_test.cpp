// Models with parametric terms, offsets and fixed smoothing parameters,
// checked against independent routes: a dense penalised least-squares solve,
// the intercept that a constant offset must shift, and the fit at a fixed
// lambda-hat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "design/term_spec.hpp"
#include "fit/entry.hpp"
#include "fit/fit_typed.hpp"
#include "inner/engine_support.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

// x: column 0 uniform, column 1 uniform (a linear effect); y Gaussian.
struct LinearData {
  Matrix x;
  Vector y;
};

// Column 1 enters eta linearly with slope 1.5, so a linear term on it should recover that slope;
// the seeds seed, seed + 1 and seed + 2 give x0, x1 and the noise different streams.
LinearData linear_data(std::size_t n, std::uint32_t seed) {
  const Vector x0 = uniform_x(n, seed), x1 = uniform_x(n, seed + 1);
  Vector eta(n);
  for (std::size_t i = 0; i < n; ++i) eta[i] = smooth_truth(x0[i], 0) + 1.5 * x1[i];
  LinearData d{Matrix(n, 2), simulate_response(StandardFamily::Gaussian, eta, seed + 2)};
  for (std::size_t i = 0; i < n; ++i) {
    d.x(i, 0) = x0[i];
    d.x(i, 1) = x1[i];
  }
  return d;
}

TEST(LinearTermFit, GaussianEqualsDensePenalisedLeastSquares) {
  const LinearData d = linear_data(300, 5);
  // One cr smooth and one linear column give 9 coefficients, and only the smooth carries a
  // smoothing parameter.
  const FittedGam fit =
      fit_additive("gaussian", d.x, d.y, {CrTerm{0, 8}, LinearTerm{1}}, std::nullopt).value();
  ASSERT_EQ(fit.rho.size(), 1u);
  ASSERT_EQ(fit.beta.size(), 9u);
  // Independently: [cr design of column 0 | x1], the cr penalty padded with a
  // zero row and column, solved densely at the fitted lambda.
  const Design cr = cr_design(MatrixView(d.x).column(0).to_vector(), 8);
  // Columns 0 to 7 copy the cr model matrix, and column 8 is x1 unchanged.
  Matrix x(300, 9);
  for (std::size_t r = 0; r < 300; ++r) {
    for (std::size_t c = 0; c < 8; ++c) x(r, c) = cr.model_matrix(r, c);
    x(r, 8) = d.x(r, 1);
  }
  // With unit weights this is X'X; lambda times the cr penalty is added to the top-left 8 x 8
  // block, and row and column 8 stay unpenalised.
  Matrix a = dense_xtwx(x, Vector(300, 1.0));
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 8; ++j) a(i, j) += fit.lambda[0] * cr.penalties[0](i, j);
  Vector xty(9, 0.0);
  for (std::size_t r = 0; r < 300; ++r)
    for (std::size_t c = 0; c < 9; ++c) xty[c] += x(r, c) * d.y[r];
  // Solving (X'X + lambda S) beta = X'y at the fit's own lambda tests the inner solve only, not
  // how lambda was chosen.
  const Vector beta = dense_solve(a, xty);
  double largest = 0.0;
  for (std::size_t j = 0; j < 9; ++j) {
    // The tolerance scales with each coefficient's size: a beta of 10 may differ by up to 1.1e-8.
    EXPECT_NEAR(fit.beta[j], beta[j], 1e-9 * (1 + std::fabs(beta[j]))) << j;
    largest = std::max(largest, std::fabs(fit.beta[j] - beta[j]));
  }
  std::printf("[linear term vs dense penalised LS] max |beta diff| = %.3g\n", largest);
  EXPECT_NEAR(fit.beta[8], 1.5, 0.15);  // and it recovers the simulated slope
  // edf_total must exceed the smooth's edf by exactly 2; a smooth edf of 4.3, for example,
  // requires a total of 6.3.
  EXPECT_NEAR(fit.edf_per_term[0] + 1.0, fit.edf_total - 1.0, 1e-8);  // the linear column adds one edf
}

TEST(LinearTermFit, OnlyLinearTermsIsOrdinaryLeastSquares) {
  const LinearData d = linear_data(100, 9);
  // With no smooth terms there is nothing to estimate in the outer loop, so there are no smoothing
  // parameters, zero iterations and a converged flag.
  const FittedGam fit = fit_additive("gaussian", d.x, d.y, {LinearTerm{0}, LinearTerm{1}}, std::nullopt).value();
  EXPECT_TRUE(fit.rho.empty() && fit.lambda.empty() && fit.edf_per_term.empty());
  EXPECT_EQ(fit.n_iters, 0u);
  EXPECT_TRUE(fit.converged);
  // The reference design is a column of ones followed by both columns, so the fitted beta must
  // come intercept first.
  Matrix x(100, 3);
  for (std::size_t r = 0; r < 100; ++r) x(r, 0) = 1.0, x(r, 1) = d.x(r, 0), x(r, 2) = d.x(r, 1);
  Vector xty(3, 0.0);
  for (std::size_t r = 0; r < 100; ++r)
    for (std::size_t c = 0; c < 3; ++c) xty[c] += x(r, c) * d.y[r];
  const Vector beta = dense_solve(dense_xtwx(x, Vector(100, 1.0)), xty);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(fit.beta[j], beta[j], 1e-10);
  // Nothing is penalised, so edf equals the 3 columns.
  EXPECT_NEAR(fit.edf_total, 3.0, 1e-10);
}

// A constant offset c is absorbed by the intercept: beta_0 moves by -c and
// nothing else changes, up to the rounding of a different iteration path (at
// a fixed lambda only the inner solver's; with lambda estimated also the
// outer optimiser's stopping tolerance).
class ConstantOffset : public ::testing::TestWithParam<StandardFamily> {};

void expect_intercept_shift(const FittedGam& plain, const FittedGam& shifted, double c, double tol) {
  EXPECT_NEAR(shifted.beta[0], plain.beta[0] - c, tol);
  for (std::size_t j = 1; j < plain.beta.size(); ++j) EXPECT_NEAR(shifted.beta[j], plain.beta[j], tol) << j;
}

TEST_P(ConstantOffset, ShiftsOnlyTheIntercept) {
  const StandardFamily family = GetParam();
  const Vector x = uniform_x(250, 21);
  Vector eta(250);
  for (std::size_t i = 0; i < 250; ++i) eta[i] = 0.2 + 1.2 * smooth_truth(x[i], 0);
  const Vector y = simulate_response(family, eta, 22);
  const double c = 0.7;
  // sp = 0.5 is used only for the fixed-lambda pair; the other pair estimates lambda.
  const Vector offset(250, c), sp{0.5};
  FitOptions shifted_options, fixed_plain, fixed_shifted;
  shifted_options.offset = VectorView(offset);
  fixed_plain.sp = VectorView(sp);
  fixed_shifted.offset = VectorView(offset);
  fixed_shifted.sp = VectorView(sp);
  // Each run builds a fresh design from the same x and y, so only the options differ between the
  // fits.
  auto run = [&](const FitOptions& options) {
    return fit_typed(family, cr_design(x, 8), 250, y, std::nullopt, options).value();
  };
  // The fixed-lambda pair comes first, checked at the tight tolerance of 1e-8.
  expect_intercept_shift(run(fixed_plain), run(fixed_shifted), c, 1e-8);
  const FittedGam plain = run(FitOptions{});
  const FittedGam shifted = run(shifted_options);
  EXPECT_LT(plain.rho[0], 10.0);  // a real smooth, not the flat limit
  // rho must agree to 1e-3, and beta only to 1e-4, because the estimated lambda carries the
  // stopping tolerance of the outer optimiser.
  EXPECT_NEAR(shifted.rho[0], plain.rho[0], 1e-3);
  expect_intercept_shift(plain, shifted, c, 1e-4);
  // The criterion value is compared relative to its own magnitude.
  EXPECT_NEAR(shifted.reml_value, plain.reml_value, 1e-6 * (1 + std::fabs(plain.reml_value)));
}

// Seven standard families are run, so the absorption of the offset by the intercept is checked
// under each family's link.
INSTANTIATE_TEST_SUITE_P(Families, ConstantOffset,
                         ::testing::Values(StandardFamily::Gaussian, StandardFamily::Poisson,
                                           StandardFamily::QuasiPoisson, StandardFamily::Bernoulli,
                                           StandardFamily::QuasiBinomial, StandardFamily::Gamma,
                                           StandardFamily::InverseGaussian));

TEST(GaussianOffset, IsTheFitOfTheResponseMinusTheOffset) {
  // o is drawn per row, so this offset varies, unlike the constant one above.
  const Vector x = uniform_x(200, 31), o = uniform_x(200, 32);
  Vector eta(200);
  for (std::size_t i = 0; i < 200; ++i) eta[i] = smooth_truth(x[i], 2) + o[i];
  const Vector y = simulate_response(StandardFamily::Gaussian, eta, 33);
  Vector y_minus(200);
  // Under the Gaussian identity link, fitting y with offset o should equal fitting y - o with no
  // offset.
  for (std::size_t i = 0; i < 200; ++i) y_minus[i] = y[i] - o[i];
  FitOptions options;
  options.offset = VectorView(o);
  const FittedGam with = fit_typed(StandardFamily::Gaussian, cr_design(x, 10), 200, y, std::nullopt, options).value();
  const FittedGam minus = fit_typed(StandardFamily::Gaussian, cr_design(x, 10), 200, y_minus, std::nullopt).value();
  // The same cross-products; only the residuals are rounded differently
  // (y - (X beta + o) against (y - o) - X beta).
  EXPECT_NEAR(with.rho[0], minus.rho[0], 1e-8);
  for (std::size_t j = 0; j < with.beta.size(); ++j) EXPECT_NEAR(with.beta[j], minus.beta[j], 1e-10) << j;
  // The scale is held to 1e-12, tighter than beta, because only the rounding of the residuals
  // differs.
  EXPECT_NEAR(with.scale, minus.scale, 1e-12);
}

TEST(FixedSmoothingParameters, LambdaHatReproducesTheFit) {
  const LinearData d = linear_data(250, 41);
  const std::vector<TermSpec> terms{CrTerm{0, 8}, CrTerm{1, 6}};
  // The response is the constant count 2.0, and lambda is estimated freely for both smooths.
  const FittedGam free = fit_additive("poisson", d.x, Vector(250, 2.0), terms, std::nullopt).value();
  const Vector sp = free.lambda;
  FitOptions options;
  options.sp = VectorView(sp);
  // The estimated lambdas are fed back as fixed sp, so the fit must skip the outer loop (n_iters
  // 0) and reproduce beta to 1e-12.
  const FittedGam fixed = fit_additive("poisson", d.x, Vector(250, 2.0), terms, std::nullopt, options).value();
  EXPECT_EQ(fixed.n_iters, 0u);
  for (std::size_t j = 0; j < free.beta.size(); ++j) EXPECT_NEAR(fixed.beta[j], free.beta[j], 1e-12);
  // rho is compared at a relative 1e-14, close to double rounding, so fixed sp must come back as
  // essentially the same rho.
  for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(fixed.rho[j], free.rho[j], 1e-14 * (1 + std::fabs(free.rho[j])));
}

TEST(FixedSmoothingParameters, LengthIsCheckedAgainstThePenalties) {
  const LinearData d = linear_data(80, 43);
  const Vector sp{1.0, 2.0};
  FitOptions options;
  options.sp = VectorView(sp);
  // Two sp entries are given against one penalty: the linear term has none, so the cr term's is
  // the only smoothing parameter.
  const auto result = fit_additive("gaussian", d.x, d.y, {CrTerm{0, 6}, LinearTerm{1}}, std::nullopt, options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "sp must have one entry per smoothing parameter; got sp.len()=2 for a model with 1 smoothing parameters");
}

struct DataCase {
  std::string name;
  StandardFamily family;
  std::size_t bad_vector;  // 0 y, 1 weights, 2 offset
  double value;
  std::string message;
};

class NonFiniteData : public ::testing::TestWithParam<DataCase> {};

TEST_P(NonFiniteData, IsRefusedWithArgumentAndRow) {
  const DataCase& c = GetParam();
  const Vector x = uniform_x(40, 51);
  // The baseline values pass every family listed: y = 1 lies in [0, 1] for Bernoulli and is
  // positive for Poisson, Gamma and InverseGaussian.
  Vector y(40, 1.0), w(40, 1.0), o(40, 0.0);
  // The same bad value goes to rows 6 and 9, and every message names row 6, so only the first bad
  // row is reported.
  Vector* target = c.bad_vector == 0 ? &y : c.bad_vector == 1 ? &w : &o;
  (*target)[6] = c.value;
  (*target)[9] = c.value;
  FitOptions options;
  // The offset is always passed, all zeros unless it is the target, so its check runs in every
  // case.
  options.offset = VectorView(o);
  const auto result = fit_typed(c.family, cr_design(x, 6), 40, y, VectorView(w), options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ZelvoError::Kind::InvalidParameter);
  EXPECT_EQ(result.error().message(), c.message);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN prints as NaN and infinities as inf or -inf, and each message names the argument first.
INSTANTIATE_TEST_SUITE_P(
    Cases, NonFiniteData,
    ::testing::Values(
        DataCase{"GaussianNanY", StandardFamily::Gaussian, 0, kNaN, "y must be finite; got NaN at row 6"},
        DataCase{"PoissonNanY", StandardFamily::Poisson, 0, kNaN, "y must be finite; got NaN at row 6"},
        DataCase{"PoissonInfY", StandardFamily::Poisson, 0, kInf, "y must be finite; got inf at row 6"},
        DataCase{"GammaInfY", StandardFamily::Gamma, 0, kInf, "y must be finite; got inf at row 6"},
        // The domain check comes first and keeps its own message.
        DataCase{"BernoulliNanY", StandardFamily::Bernoulli, 0, kNaN,
                 "Bernoulli requires y in [0, 1]; got y=NaN at row 6"},
        DataCase{"PoissonMinusInfY", StandardFamily::Poisson, 0, -kInf,
                 "Poisson requires y ≥ 0; got y=-inf at row 6"},
        DataCase{"NanWeight", StandardFamily::QuasiPoisson, 1, kNaN, "weights must be finite; got NaN at row 6"},
        DataCase{"InfWeight", StandardFamily::Gaussian, 1, -kInf, "weights must be finite; got -inf at row 6"},
        DataCase{"NanOffset", StandardFamily::InverseGaussian, 2, kNaN, "offset must be finite; got NaN at row 6"},
        DataCase{"InfOffset", StandardFamily::QuasiBinomial, 2, kInf, "offset must be finite; got inf at row 6"}),
    [](const auto& info) { return info.param.name; });

TEST(Offset, LengthIsChecked) {
  // The offset is one row short of x, 29 against 30, and the message must report both lengths.
  const Vector x = uniform_x(30, 61), y(30, 1.0), o(29, 0.0);
  FitOptions options;
  options.offset = VectorView(o);
  const auto result = fit_typed(StandardFamily::Poisson, cr_design(x, 5), 30, y, std::nullopt, options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "offset length must match x rows; got offset.len()=29, x.nrows()=30");
}

}  // namespace
}  // namespace zelvo
