// The Armijo inner fit: parameter checks, the iteration's edge cases, and
// its solution against independent routes (stationarity of F computed by
// plain loops, the sample quantile for a constant fit).
#include "inner/armijo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "engine_support.hpp"

namespace zelvo {
namespace {

using testing::cr_design;
using testing::make_context;
using testing::uniform_x;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

ELF make(double tau, double sigma, double lambda) {
  ELF f;
  f.tau = tau;
  f.sigma = sigma;
  f.lambda = lambda;
  return f;
}

// Heteroscedastic data around a smooth curve, with a cr design of k = 8.
struct Problem {
  explicit Problem(std::size_t n, std::uint32_t seed = 11) {
    const Vector x = uniform_x(n, seed);
    std::mt19937_64 gen(seed + 1);
    std::normal_distribution<double> normal;
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(2.0 * M_PI * x[i]) + (0.2 + x[i]) * normal(gen);
    ctx = make_context(cr_design(x, 8), y);
  }
  FitContext ctx;
};

std::string fit_error(const ELF& family) {
  const Problem prob(30);
  auto fit = armijo_fit(prob.ctx, family, ArmijoSettings{}, std::nullopt, Vector{0.0});
  return fit.ok() ? "<fit succeeded>" : fit.error().display();
}

TEST(Armijo, RejectsUnusableFamilyParameters) {
  const std::string tau = "invalid parameter: ELF \u03c4 must be in (0, 1); got ";
  EXPECT_EQ(fit_error(make(0.0, 1, 1)), tau + "0");
  EXPECT_EQ(fit_error(make(1.0, 1, 1)), tau + "1");
  EXPECT_EQ(fit_error(make(kNaN, 1, 1)), tau + "NaN");
  const std::string scale = "invalid parameter: ELF \u03c3 and \u03bb must be > 0; got ";
  EXPECT_EQ(fit_error(make(0.5, 0, 1)), scale + "\u03c3=0 \u03bb=1");
  EXPECT_EQ(fit_error(make(0.5, 1, -2)), scale + "\u03c3=1 \u03bb=-2");
  EXPECT_EQ(fit_error(make(0.5, kNaN, 1)), scale + "\u03c3=NaN \u03bb=1");
  EXPECT_EQ(fit_error(make(0.5, 1, kInf)), scale + "\u03c3=1 \u03bb=inf");
}

TEST(Armijo, IterationCapZeroReturnsTheStartUnconverged) {
  const Problem prob(60);
  const ELF family = make(0.3, 0.2, 0.2);
  const Vector start(prob.ctx.model_matrix.cols(), 0.25);
  ArmijoSettings settings;
  settings.max_iterations = 0;
  auto fit = armijo_fit(prob.ctx, family, settings, start, Vector{1.0});
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  EXPECT_EQ(fit.value().beta, start);
  EXPECT_EQ(fit.value().iterations, 0u);
  EXPECT_FALSE(fit.value().converged);
}

// The record is consistent with its beta, and beta is a stationary point of
// F: X'g = S_lambda beta, the gradient formed here by plain loops.
TEST(Armijo, SolutionIsAStationaryPointOfTheObjective) {
  const Problem prob(400);
  const FitContext& ctx = prob.ctx;
  for (double tau : {0.1, 0.5, 0.9}) {
    const ELF family = make(tau, 0.05, 0.05);
    const Vector rho{-2.0};
    auto result = armijo_fit(ctx, family, ArmijoSettings{}, std::nullopt, rho);
    ASSERT_TRUE(result.ok()) << result.error().display();
    const InnerFit& fit = result.value();
    EXPECT_TRUE(fit.converged) << "tau=" << tau;
    const std::size_t n = ctx.y.size(), p = fit.beta.size();
    const Matrix s = testing::dense_penalty(ctx, rho);
    Vector half_gradient(p, 0.0);  // X'g - S_lambda beta, zero at the minimum
    Vector weights(n);
    double deviance = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double eta = 0.0;
      for (std::size_t j = 0; j < p; ++j) eta += ctx.model_matrix(i, j) * fit.beta[j];
      EXPECT_NEAR(fit.eta[i], eta, 1e-12);
      const ElfDerivatives d = family.derivatives(ctx.y[i], eta);
      weights[i] = d.weight;
      deviance += family.loss(ctx.y[i], eta);
      for (std::size_t j = 0; j < p; ++j) half_gradient[j] += ctx.model_matrix(i, j) * d.half_gradient;
    }
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t l = 0; l < p; ++l) half_gradient[j] -= s(j, l) * fit.beta[l];
    EXPECT_EQ(fit.mu, fit.eta);
    EXPECT_NEAR(fit.deviance, deviance, 1e-9 * deviance);
    EXPECT_EQ(fit.working_rss, fit.deviance);
    // The Newton step that remains, H^{-1} (X'g - S beta), is below the
    // convergence tolerance.
    Matrix h = testing::dense_xtwx(ctx.model_matrix, weights);
    for (std::size_t e = 0; e < h.size(); ++e) h.data()[e] += s.data()[e];
    const Vector step = testing::dense_solve(h, half_gradient);
    for (std::size_t j = 0; j < p; ++j) EXPECT_LT(std::fabs(step[j]), 1e-6) << "tau=" << tau << " j=" << j;
  }
}

TEST(Armijo, StartingAtTheMinimiserConvergesInOneIteration) {
  const Problem prob(200);
  const ELF family = make(0.25, 0.1, 0.1);
  const Vector rho{0.5};
  auto first = armijo_fit(prob.ctx, family, ArmijoSettings{}, std::nullopt, rho);
  ASSERT_TRUE(first.ok());
  auto again = armijo_fit(prob.ctx, family, ArmijoSettings{}, first.value().beta, rho);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().iterations, 1u);
  EXPECT_TRUE(again.value().converged);
  for (std::size_t j = 0; j < first.value().beta.size(); ++j) {
    EXPECT_NEAR(again.value().beta[j], first.value().beta[j], 1e-7);
  }
}

// An intercept-only model: the fitted constant of a narrow loss is the
// sample tau-quantile, the order statistic that minimises the pinball loss.
TEST(Armijo, ConstantFitTendsToTheSampleQuantile) {
  const std::size_t n = 201;
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal;
  FitContext ctx;
  ctx.model_matrix = Matrix(n, 1, 1.0);
  ctx.y.resize(n);
  for (double& v : ctx.y) v = normal(gen);
  Vector sorted = ctx.y;
  std::sort(sorted.begin(), sorted.end());
  for (double tau : {0.1, 0.25, 0.5, 0.9}) {
    // n tau is never an integer here, so the minimiser is unique.
    const double quantile = sorted[static_cast<std::size_t>(std::ceil(n * tau)) - 1];
    std::optional<Vector> start = Vector{0.0};
    // Narrowed step by step: each fit starts where the wider one ended.
    for (double lambda : {0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 0.0005}) {
      auto fit = armijo_fit(ctx, make(tau, 1.0, lambda), ArmijoSettings{}, start, Vector{});
      ASSERT_TRUE(fit.ok()) << fit.error().display();
      start = fit.value().beta;
    }
    // The narrow loss's own minimum sits lambda log((1 - tau) / tau) from
    // the data point that pins the fit.
    const double shift = 0.0005 * std::fabs(std::log((1.0 - tau) / tau));
    EXPECT_NEAR((*start)[0], quantile, shift + 5e-4) << "tau=" << tau;
  }
}

// Every trial of the line search overflows the loss or raises F: each is
// rejected, and the fit keeps its finite start.
TEST(Armijo, OverflowingTrialsAreRejected) {
  const std::size_t n = 100;
  FitContext ctx;
  ctx.model_matrix = Matrix(n, 1, 1.0);
  ctx.y.assign(n, 0.0);
  // Residuals of 1000 lambda give zero working weights, so the ridge alone
  // bounds the Newton step: 5e158, whose loss overflows.
  const ELF family = make(0.5, 1e-150, 1.0);
  const Vector start{-1000.0};
  auto fit = armijo_fit(ctx, family, ArmijoSettings{}, start, Vector{});
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  EXPECT_EQ(fit.value().beta, start);
  EXPECT_EQ(fit.value().iterations, 1u);
  EXPECT_TRUE(fit.value().converged);
  EXPECT_TRUE(std::isfinite(fit.value().deviance));
}

// A start whose objective is not finite and no trial that repairs it: the
// fit ends without error but does not claim convergence.
TEST(Armijo, NonFiniteObjectiveIsNotConverged) {
  FitContext ctx;
  ctx.model_matrix = Matrix(3, 1, 1.0);
  ctx.y = {1e300, -1e300, 0.0};
  auto fit = armijo_fit(ctx, make(0.5, 1e-10, 1.0), ArmijoSettings{}, std::nullopt, Vector{});
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  EXPECT_FALSE(fit.value().converged);
  EXPECT_FALSE(std::isfinite(fit.value().deviance));
}

TEST(Armijo, UnfactorableNewtonSystemNamesTheFamily) {
  FitContext ctx;
  ctx.model_matrix = Matrix(4, 2, 1.0);
  ctx.y = {0.0, 1.0, 2.0, 3.0};
  // A negative definite penalty makes the penalised Hessian indefinite.
  Matrix negative(2, 2, 0.0);
  negative(0, 0) = negative(1, 1) = -100.0;
  ctx.penalties = {negative};
  auto fit = armijo_fit(ctx, make(0.5, 1.0, 1.0), ArmijoSettings{}, Vector{0.0, 0.0}, Vector{0.0});
  ASSERT_FALSE(fit.ok());
  EXPECT_EQ(fit.error().kind(), ZelvoError::Kind::SingularSystem);
  EXPECT_EQ(fit.error().message().rfind("ELF Cholesky: ", 0), 0u) << fit.error().message();
}

}  // namespace
}  // namespace zelvo
