// The quantile fit: its checks and their order, the warm start against a
// dense solve, the automatic loss scale, and the assembled record.
#include "fit/quantile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "../inner/engine_support.hpp"
#include "design/term_spec.hpp"
#include "family/elf.hpp"
#include "fit/response_units.hpp"
#include "inner/armijo.hpp"

namespace zelvo {
namespace {

using testing::column;
using testing::cr_design;
using testing::uniform_x;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Data {
  explicit Data(std::size_t n, std::uint32_t seed = 3) : x(uniform_x(n, seed)), y(n) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(2.0 * M_PI * x[i]) + (0.2 + x[i]) * normal(gen);
  }
  Vector x, y;
};

Result<FittedGam> fit_cr(const Data& d, const QuantileRequest& request) {
  return fit_quantile(request, cr_design(d.x, 8), d.x.size(), d.y, std::nullopt);
}

TEST(Quantile, RankOfTheResidualQuantile) {
  EXPECT_EQ(quantile_rank(5, 0.5), 2u);   // round(2.0)
  EXPECT_EQ(quantile_rank(4, 0.5), 2u);   // round(1.5): halves away from zero
  EXPECT_EQ(quantile_rank(1, 0.9), 0u);
  EXPECT_EQ(quantile_rank(11, 0.04), 0u);  // round(0.4)
  EXPECT_EQ(quantile_rank(11, 0.96), 10u);
}

// sigma = tau (1 - tau) / f(q) from the residuals' difference quotient;
// lambda = sigma n^(-1/3); ties fall back to the normal value, and an
// interpolating start to the floor.
TEST(Quantile, AutomaticScales) {
  ElfWarmStart start{Vector{}, 0.36, 0.0, 2.0, 1000.0};
  const ElfScales median = automatic_elf_scales(start, 0.5);
  EXPECT_DOUBLE_EQ(median.sigma, 0.25 * 2.0);
  EXPECT_NEAR(median.lambda, 0.5 / 10.0, 1e-15);
  EXPECT_NEAR(automatic_elf_scales(start, 0.1).sigma, 0.09 * 2.0, 1e-15);
  start.sparsity = 0.0;  // tied quantiles
  EXPECT_NEAR(automatic_elf_scales(start, 0.5).sigma, 0.25 * std::sqrt(2.0 * M_PI * 0.36), 1e-15);
  start.residual_variance = 0.0;  // and no residual variation at all
  EXPECT_NEAR(automatic_elf_scales(start, 0.5).sigma, 0.25 * std::sqrt(2.0 * M_PI * 1e-6), 1e-18);

  EXPECT_DOUBLE_EQ(elf_sparsity_step(1e5, 0.5), 0.5 * std::pow(1e5, -0.2));
  EXPECT_DOUBLE_EQ(elf_sparsity_step(1e5, 0.05), 0.025);  // stays inside (0, 1)
  EXPECT_DOUBLE_EQ(elf_sparsity_step(1e5, 0.98), 0.5 * (1.0 - 0.98));
}

// On normal residuals of sd 0.5 the difference quotient estimates
// 0.5 (z(tau + h) - z(tau - h)) / (2h), z the standard normal quantile
// function: at n = 20000, h = 0.0690 for tau = 0.5 and 0.05 for tau = 0.1
// (SciPy's norm.ppf gives the values below). It exceeds 1 / f(q) =
// 0.5 sqrt(2 pi) exp(z^2 / 2) by the curvature of z: 0.5% at the median, 7%
// at tau = 0.1.
TEST(Quantile, SparsityOfNormalResiduals) {
  const std::size_t n = 20000;
  Matrix x(n, 1, 1.0);  // intercept only: the residuals are y minus its mean
  Vector y(n);
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal(0.0, 0.5);
  for (double& v : y) v = normal(gen);
  for (const auto& [tau, expected] : {std::pair{0.5, 1.2596265758835308}, std::pair{0.1, 3.042101187288415}}) {
    auto start = elf_warm_start(x, {}, y, tau);
    ASSERT_TRUE(start.ok());
    // The sampling error of two order statistics at this n is about 2%.
    EXPECT_NEAR(start.value().sparsity, expected, 0.05 * expected) << "tau=" << tau;
    EXPECT_EQ(start.value().total_weight, static_cast<double>(n));
  }
}

// beta_0 by an independent dense solve; after the shift the residual of
// rank round((n - 1) tau) sits at zero (the intercept is unpenalised).
TEST(Quantile, WarmStartIsShiftedLeastSquares) {
  const Data d(150);
  const Design design = cr_design(d.x, 8);
  const FitContext ctx = testing::make_context(design, d.y);
  Matrix a = testing::dense_xtwx(ctx.model_matrix, Vector(d.y.size(), 1.0));
  const Matrix s = testing::dense_penalty(ctx, Vector{0.0});
  for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += s.data()[e];
  Vector xty(a.rows(), 0.0);
  for (std::size_t i = 0; i < d.y.size(); ++i)
    for (std::size_t j = 0; j < a.rows(); ++j) xty[j] += ctx.model_matrix(i, j) * d.y[i];
  const Vector beta0 = testing::dense_solve(a, xty);

  for (double tau : {0.1, 0.5, 0.8}) {
    auto start = elf_warm_start(ctx.model_matrix, ctx.penalties, ctx.y, tau);
    ASSERT_TRUE(start.ok());
    const ElfWarmStart& w = start.value();
    EXPECT_NEAR(w.beta[0] - w.residual_quantile, beta0[0], 1e-5) << "tau=" << tau;
    for (std::size_t j = 1; j < beta0.size(); ++j) EXPECT_NEAR(w.beta[j], beta0[j], 1e-5) << "j=" << j;
    Vector residuals(d.y.size());
    for (std::size_t i = 0; i < d.y.size(); ++i) {
      double eta = 0.0;
      for (std::size_t j = 0; j < w.beta.size(); ++j) eta += ctx.model_matrix(i, j) * w.beta[j];
      residuals[i] = d.y[i] - eta;
    }
    std::sort(residuals.begin(), residuals.end());
    EXPECT_NEAR(residuals[quantile_rank(d.y.size(), tau)], 0.0, 1e-5) << "tau=" << tau;
  }
}

TEST(Quantile, ChecksComeInOrder) {
  const Data d(60);
  auto message = [&](const QuantileRequest& r, std::size_t n_rows) {
    auto fit = fit_quantile(r, cr_design(d.x, 8), n_rows, d.y, std::nullopt);
    return fit.ok() ? std::string("<fit succeeded>") : fit.error().message();
  };
  EXPECT_EQ(message({0.0, 0, 0}, 61), "elf/quantile tau must be in (0, 1); got tau=0");
  EXPECT_EQ(message({kNaN, 0, 0}, 60), "elf/quantile tau must be in (0, 1); got tau=NaN");
  EXPECT_EQ(message({0.5, 0, 0}, 61), "x and y must have the same number of rows; got x.nrows()=61, y.len()=60");

  Matrix x2(60, 2);
  for (std::size_t i = 0; i < 60; ++i) x2(i, 0) = x2(i, 1) = d.x[i];
  auto additive = build_additive_design(x2, {CrTerm{0, 5}, CrTerm{1, 5}});
  ASSERT_TRUE(additive.ok());
  // Any number of terms: one smoothing parameter per penalty.
  auto two_terms = fit_quantile({0.5, 0, 0}, std::move(additive).value(), 60, d.y, std::nullopt);
  ASSERT_TRUE(two_terms.ok()) << two_terms.error().display();
  EXPECT_EQ(two_terms.value().rho.size(), 2u);

  Vector y = d.y;
  y[7] = kNaN;
  auto nan_y = fit_quantile({0.5, 0, 0}, cr_design(d.x, 8), 60, y, std::nullopt);
  ASSERT_FALSE(nan_y.ok());
  EXPECT_EQ(nan_y.error().message(), "y must be finite; got NaN at row 7");
}

TEST(Quantile, RecordCarriesTheScalesAndTheRobustCovariance) {
  // y in units where its spread lies in (1/2, 1], which the fit runs in
  // unchanged (fit/response_units.hpp): the refit below is then its own.
  Data d(300);
  for (double& v : d.y) v *= 0.8;
  ASSERT_EQ(response_unit(VectorView(d.y), std::nullopt, FitOptions{}), 1.0);
  auto fit = fit_cr(d, {0.25, 0, 0});
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  const FittedGam& gam = fit.value();
  auto start = elf_warm_start(cr_design(d.x, 8).model_matrix, cr_design(d.x, 8).penalties, d.y, 0.25);
  const ElfScales automatic = automatic_elf_scales(start.value(), 0.25);
  EXPECT_DOUBLE_EQ(gam.scale, automatic.sigma);
  ASSERT_EQ(gam.shape_params.size(), 2u);
  EXPECT_EQ(gam.shape_params[0], 0.25);
  EXPECT_DOUBLE_EQ(gam.shape_params[1], automatic.lambda);
  EXPECT_EQ(gam.link_kind, LinkKind::Identity);
  EXPECT_TRUE(gam.converged);
  EXPECT_EQ(gam.n, 300u);
  ASSERT_EQ(gam.rho.size(), 1u);
  EXPECT_DOUBLE_EQ(gam.lambda[0], std::exp(gam.rho[0]));
  // Up to the ridge of 1e-7 max_i A_ii that A carries.
  EXPECT_NEAR(gam.edf_per_term[0], gam.edf_total - 1.0, 1e-4);

  // vcov = A^{-1} (X' diag(g^2) X + S) A^{-1}, built densely from a refit at rho.
  const Design design = cr_design(d.x, 8);
  const FitContext ctx = testing::make_context(design, d.y);
  ELF family;
  family.tau = 0.25;
  family.sigma = automatic.sigma;
  family.lambda = automatic.lambda;
  auto refit = armijo_fit(ctx, family, ArmijoSettings{}, start.value().beta, gam.rho);
  ASSERT_TRUE(refit.ok());
  EXPECT_EQ(refit.value().beta, gam.beta);
  const Matrix& l = refit.value().hessian_chol;
  const Matrix a_inv = testing::dense_spd(mat_mul(l, transpose(l))).inverse;
  Vector g2(d.y.size());
  for (std::size_t i = 0; i < g2.size(); ++i) {
    const double g = family.derivatives(d.y[i], refit.value().eta[i]).half_gradient;
    g2[i] = g * g;
  }
  Matrix middle = testing::dense_xtwx(ctx.model_matrix, g2);
  const Matrix s = testing::dense_penalty(ctx, gam.rho);
  for (std::size_t e = 0; e < middle.size(); ++e) middle.data()[e] += s.data()[e];
  const Matrix expected = mat_mul(mat_mul(a_inv, middle), a_inv);
  EXPECT_LT(testing::max_abs_diff(expected, gam.vcov), 1e-8 * testing::max_abs_diff(expected, Matrix(8, 8, 0.0)));
}

TEST(Quantile, UnusableSigmaOrLambdaSelectsTheAutomaticValue) {
  const Data d(120);
  auto reference = fit_cr(d, {0.5, 0, 0});
  ASSERT_TRUE(reference.ok());
  for (const QuantileRequest& r : {QuantileRequest{0.5, -1.0, 0.0}, QuantileRequest{0.5, kNaN, -3.0},
                                   QuantileRequest{0.5, 0.0, kNaN}}) {
    auto fit = fit_cr(d, r);
    ASSERT_TRUE(fit.ok());
    EXPECT_EQ(fit.value().beta, reference.value().beta);
    EXPECT_EQ(fit.value().scale, reference.value().scale);
  }
  auto fixed = fit_cr(d, {0.5, 0.3, 0.05});
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.value().scale, 0.3);
  EXPECT_EQ(fixed.value().shape_params[1], 0.05);
  // A caller's sigma leaves the automatic width alone.
  auto sigma_only = fit_cr(d, {0.5, 0.3, 0.0});
  ASSERT_TRUE(sigma_only.ok());
  EXPECT_EQ(sigma_only.value().shape_params[1], reference.value().shape_params[1]);
}

// A response the warm start reproduces exactly: the sparsity is floored,
// the loss is very narrow, and the fit still returns the line.
TEST(Quantile, InterpolatingWarmStart) {
  const Data d(80);
  Vector y(d.x.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = 2.0 + 0.5 * d.x[i];
  auto fit = fit_quantile({0.3, 0, 0}, cr_design(d.x, 6), y.size(), y, std::nullopt);
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  // Floored in the units the fit runs in, those of y / c.
  const double c = response_unit(VectorView(y), std::nullopt, FitOptions{});
  EXPECT_NEAR(fit.value().scale, c * 0.3 * 0.7 * std::sqrt(2.0 * M_PI * 1e-6), 1e-6 * fit.value().scale);
  auto model = cr_design(d.x, 6).model_matrix;
  for (std::size_t i = 0; i < y.size(); ++i) {
    double eta = 0.0;
    for (std::size_t j = 0; j < model.cols(); ++j) eta += model(i, j) * fit.value().beta[j];
    EXPECT_NEAR(eta, y[i], 1e-3);
  }
}

}  // namespace
}  // namespace zelvo
