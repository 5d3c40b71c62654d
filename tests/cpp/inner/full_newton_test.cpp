// The full-Newton inner fit of the ordered categorical family: its
// coefficients minimise the penalised deviance (checked against a dense
// Newton iteration on a deviance written out here from the logistic
// distribution function), the record is self-consistent, and the
// first-iteration rule, the floors, the cap and the failure path behave as
// documented.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "family/ocat.hpp"
#include "family/ocat_fixtures.hpp"
#include "inner/engine_support.hpp"
#include "inner/full_newton.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

struct OcatProblem {
  Ocat family;
  FitContext ctx;
};

OcatProblem make_problem(std::size_t n, std::size_t n_cats, std::uint32_t seed, bool weighted) {
  Vector theta(n_cats - 2);
  for (std::size_t j = 0; j < theta.size(); ++j) theta[j] = 0.3 - 0.2 * static_cast<double>(j);
  Ocat family(n_cats, theta);
  const Vector x = uniform_x(n, seed);
  Vector eta(n);
  for (std::size_t i = 0; i < n; ++i) eta[i] = 0.4 + 1.5 * smooth_truth(x[i], 0);
  const Vector y = simulate_categories(family, eta, seed + 1);
  std::optional<Vector> w;
  if (weighted) {
    w = Vector(n);
    for (std::size_t i = 0; i < n; ++i) (*w)[i] = 0.5 + 0.25 * static_cast<double>(i % 4);
  }
  return {family, make_context(cr_design(x, 8), y, w)};
}

// -2 log(F(a_k - eta) - F(a_{k-1} - eta)) with F written out directly, in
// extended precision; fine for the moderate eta of these problems.
long double direct_unit_deviance(const Ocat& f, double y, long double eta) {
  const Vector& a = f.cut_points();
  const std::size_t k = f.category(y);
  auto cdf = [](long double x) { return std::isinf(x) ? (x > 0 ? 1.0L : 0.0L) : 1.0L / (1.0L + std::exp(-x)); };
  return -2.0L * std::log(cdf(a[k] - eta) - cdf(a[k - 1] - eta));
}

// The minimiser of sum_i w_i d_i(x_i' b) + b' S b by Newton's method with
// derivatives of direct_unit_deviance taken by central differences in eta,
// iterated until the step is below 1e-13.
Vector dense_newton_minimiser(const OcatProblem& pr, const Vector& rho) {
  const FitContext& ctx = pr.ctx;
  const Matrix s = dense_penalty(ctx, rho);
  const std::size_t n = ctx.y.size(), p = ctx.model_matrix.cols();
  Vector beta(p, 0.0);
  const long double h = 1e-5L;
  for (int iter = 0; iter < 100; ++iter) {
    Vector grad(p, 0.0), curv(n);
    for (std::size_t i = 0; i < n; ++i) {
      long double eta = 0;
      for (std::size_t j = 0; j < p; ++j) eta += ctx.model_matrix(i, j) * beta[j];
      const double w = ctx.weights ? (*ctx.weights)[i] : 1.0;
      const long double dp = direct_unit_deviance(pr.family, ctx.y[i], eta + h);
      const long double d0 = direct_unit_deviance(pr.family, ctx.y[i], eta);
      const long double dm = direct_unit_deviance(pr.family, ctx.y[i], eta - h);
      const double g = static_cast<double>((dp - dm) / (2 * h));
      curv[i] = w * static_cast<double>((dp - 2 * d0 + dm) / (h * h));
      for (std::size_t j = 0; j < p; ++j) grad[j] += w * g * ctx.model_matrix(i, j);
    }
    Matrix hess = dense_xtwx(ctx.model_matrix, curv);
    for (std::size_t a = 0; a < p; ++a) {
      for (std::size_t b = 0; b < p; ++b) {
        grad[a] += 2 * s(a, b) * beta[b];
        hess(a, b) += 2 * s(a, b);
      }
    }
    const Vector step = dense_solve(hess, grad);
    double largest = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      beta[j] -= step[j];
      largest = std::max(largest, std::fabs(step[j]));
    }
    if (largest < 1e-13) break;
  }
  return beta;
}

struct MinimiserCase {
  std::size_t n_cats;
  double rho;
  bool weighted;
};

class FullNewtonMinimiser : public ::testing::TestWithParam<MinimiserCase> {};

TEST_P(FullNewtonMinimiser, CoefficientsMinimiseThePenalisedDeviance) {
  const MinimiserCase c = GetParam();
  const OcatProblem pr = make_problem(400, c.n_cats, 41 + static_cast<std::uint32_t>(c.n_cats), c.weighted);
  const Vector rho{c.rho};
  auto fit = full_newton(pr.ctx, pr.family, rho);
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  ASSERT_TRUE(fit.value().converged);
  EXPECT_GE(fit.value().iterations, 2u);
  const Vector expected = dense_newton_minimiser(pr, rho);
  double scale = 0.0;
  for (double b : expected) scale = std::max(scale, std::fabs(b));
  for (std::size_t j = 0; j < expected.size(); ++j) {
    EXPECT_NEAR(fit.value().beta[j], expected[j], 1e-6 * scale) << "coefficient " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Ocat, FullNewtonMinimiser,
                         ::testing::Values(MinimiserCase{3, 0.0, false}, MinimiserCase{4, -3.0, true},
                                           MinimiserCase{6, 2.5, false}),
                         [](const auto& info) {
                           return "R" + std::to_string(info.param.n_cats) + (info.param.weighted ? "_weighted" : "") +
                                  "_rho" + std::to_string(static_cast<int>(std::round(info.param.rho * 10 + 100)));
                         });

TEST(FullNewton, RecordIsSelfConsistent) {
  const OcatProblem pr = make_problem(300, 4, 51, true);
  const Vector rho{0.5};
  auto fit = full_newton(pr.ctx, pr.family, rho);
  ASSERT_TRUE(fit.ok());
  const InnerFit& f = fit.value();
  const std::size_t n = f.n, p = f.p;
  EXPECT_EQ(n, 300u);
  EXPECT_EQ(p, pr.ctx.model_matrix.cols());
  EXPECT_FALSE(f.log_det_hessian.has_value());
  EXPECT_FALSE(f.observed_info.has_value());
  double dev = 0.0, wrss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double e = 0.0;
    for (std::size_t j = 0; j < p; ++j) e += pr.ctx.model_matrix(i, j) * f.beta[j];
    EXPECT_NEAR(f.eta[i], e, 1e-12 * (1 + std::fabs(e)));
    EXPECT_EQ(f.mu[i], f.eta[i]);
    const double w = (*pr.ctx.weights)[i];
    const DevianceDerivatives dd = pr.family.deviance_derivatives(pr.ctx.y[i], f.eta[i]);
    dev += w * pr.family.unit_deviance(pr.ctx.y[i], f.eta[i]);
    // The rows run through the array exp and log (about one unit in the
    // last place from the C library's), and z - eta is a ratio of two
    // derivatives built from them: a few dozen ulps of headroom.
    const double weight = std::max(0.5 * w * dd.second, 1e-12);
    const double step = -0.5 * w * dd.first / weight;
    EXPECT_NEAR(f.working_weights[i], weight, 1e-14 * weight);
    EXPECT_NEAR(f.working_response[i] - f.eta[i], step, 1e-13 * std::fabs(step) + 1e-15 * std::fabs(f.eta[i]));
    wrss += f.working_weights[i] * (f.working_response[i] - f.eta[i]) * (f.working_response[i] - f.eta[i]);
  }
  EXPECT_NEAR(f.deviance, dev, 1e-10 * dev);
  EXPECT_NEAR(f.working_rss, wrss, 1e-10 * wrss);
  Matrix a = dense_xtwx(pr.ctx.model_matrix, f.working_weights);
  const Matrix s = dense_penalty(pr.ctx, rho);
  for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += s.data()[e];
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double llt = 0.0;
      for (std::size_t k = 0; k < p; ++k) llt += f.hessian_chol(i, k) * f.hessian_chol(j, k);
      EXPECT_NEAR(llt, a(i, j), 1e-9 * (1 + std::fabs(a(i, j))));
    }
}

// From the converged fit at nearby (a difference step) or distant smoothing
// parameters the fit reaches the one made from the family's start; from
// nearby in fewer iterations.
TEST(FullNewton, WarmStartReachesTheColdFit) {
  const OcatProblem pr = make_problem(300, 4, 71, true);
  auto centre = full_newton(pr.ctx, pr.family, Vector{0.5});
  ASSERT_TRUE(centre.ok() && centre.value().converged);
  const WarmStart warm{centre.value().beta, centre.value().eta};
  for (const double rho : {0.5 + 1e-5, 0.5 - 1e-5, -2.0}) {
    auto cold = full_newton(pr.ctx, pr.family, Vector{rho});
    auto warmed = full_newton(pr.ctx, pr.family, Vector{rho}, &warm);
    ASSERT_TRUE(cold.ok() && warmed.ok());
    ASSERT_TRUE(warmed.value().converged) << "rho " << rho;
    for (std::size_t j = 0; j < cold.value().beta.size(); ++j)
      EXPECT_NEAR(warmed.value().beta[j], cold.value().beta[j], 1e-8) << "rho " << rho << " j " << j;
    if (rho > 0.0) EXPECT_LT(warmed.value().iterations, cold.value().iterations) << "rho " << rho;
  }
}

// The first step from a supplied eta that fits far better than any X beta
// can: the penalised deviance rises, yet the whole Newton step is taken.
TEST(FullNewton, FirstIterationTakesTheWholeStep) {
  OcatProblem pr = make_problem(200, 3, 61, false);
  const std::size_t n = pr.ctx.y.size();
  Vector start(n);
  for (std::size_t i = 0; i < n; ++i) start[i] = 6.0 * (pr.ctx.y[i] - 2.0);  // deep inside each category
  pr.ctx.initial_eta = start;
  pr.ctx.inner_settings.max_iterations = 1;
  const Vector rho{0.0};
  auto fit = full_newton(pr.ctx, pr.family, rho);
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit.value().iterations, 1u);
  EXPECT_FALSE(fit.value().converged);

  Vector w(n), wz(n);
  double start_dev = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const DevianceDerivatives dd = pr.family.deviance_derivatives(pr.ctx.y[i], start[i]);
    start_dev += pr.family.unit_deviance(pr.ctx.y[i], start[i]);
    w[i] = std::max(0.5 * dd.second, 1e-12);
    wz[i] = w[i] * start[i] - 0.5 * dd.first;
  }
  Matrix a = dense_xtwx(pr.ctx.model_matrix, w);
  const Matrix s = dense_penalty(pr.ctx, rho);
  for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += s.data()[e];
  Vector rhs(a.rows(), 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < a.rows(); ++j) rhs[j] += pr.ctx.model_matrix(i, j) * wz[i];
  const Vector step = dense_solve(a, rhs);
  for (std::size_t j = 0; j < step.size(); ++j) EXPECT_NEAR(fit.value().beta[j], step[j], 1e-8 * (1 + std::fabs(step[j])));
  EXPECT_GT(fit.value().deviance, start_dev);
}

// Nearly all observations in the middle category and a wide middle
// interval: the fit pushes eta deep into it, where the curvature of many
// unit deviances is below the weight floor. The iteration must still end at
// the minimiser of the penalised deviance, where its gradient
// X'(w g) + 2 S_lambda beta vanishes.
TEST(FullNewton, FlooredCurvatureStillConvergesToTheMinimiser) {
  const std::size_t n = 400;
  const Vector x = uniform_x(n, 91);
  Vector y(n, 2.0);
  y[10] = y[200] = 1.0;
  y[50] = y[300] = 3.0;
  const FitContext ctx = make_context(cr_design(x, 10), y);
  const Ocat family(3, {3.8});
  const Vector rho{2.5};
  auto fit = full_newton(ctx, family, rho);
  ASSERT_TRUE(fit.ok());
  const InnerFit& f = fit.value();
  ASSERT_TRUE(f.converged) << "iterations " << f.iterations;
  std::size_t floored = 0;
  for (double w : f.working_weights) floored += w == 1e-12;
  EXPECT_GT(floored, 0u);
  const std::size_t p = f.p;
  const Matrix s = dense_penalty(ctx, rho);
  Vector grad(p, 0.0);
  double scale = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double g = family.deviance_derivatives(y[i], f.eta[i]).first;
    for (std::size_t j = 0; j < p; ++j) {
      grad[j] += g * ctx.model_matrix(i, j);
      scale += std::fabs(g * ctx.model_matrix(i, j));
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t k = 0; k < p; ++k) grad[j] += 2.0 * s(j, k) * f.beta[k];
    EXPECT_NEAR(grad[j], 0.0, 1e-7 * scale) << "coefficient " << j;
  }
}

TEST(FullNewton, ZeroPriorWeightsGiveTheWeightFloor) {
  OcatProblem pr = make_problem(150, 3, 71, true);
  for (std::size_t i = 0; i < 150; i += 10) (*pr.ctx.weights)[i] = 0.0;
  auto fit = full_newton(pr.ctx, pr.family, Vector{0.0});
  ASSERT_TRUE(fit.ok());
  EXPECT_TRUE(fit.value().converged);
  for (std::size_t i = 0; i < 150; i += 10) EXPECT_EQ(fit.value().working_weights[i], 1e-12);
}

TEST(FullNewton, CapEndsUnconverged) {
  OcatProblem pr = make_problem(150, 4, 81, false);
  pr.ctx.inner_settings.max_iterations = 3;
  pr.ctx.inner_settings.tolerance = 0.0;  // the strict test can never pass
  auto fit = full_newton(pr.ctx, pr.family, Vector{0.0});
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit.value().iterations, 3u);
  EXPECT_FALSE(fit.value().converged);
}

TEST(FullNewton, UnpenalisedZeroColumnFailsTheFactorisation) {
  FitContext ctx;
  ctx.model_matrix = Matrix(6, 3, 0.0);
  for (std::size_t i = 0; i < 6; ++i) {
    ctx.model_matrix(i, 0) = 1.0;
    ctx.model_matrix(i, 1) = 0.2 * static_cast<double>(i);
  }
  ctx.y = {1, 2, 3, 1, 2, 3};
  ctx.penalties = {Matrix(3, 3, 0.0)};
  ctx.penalty_ranks = {0};
  ctx.penalty_log_dets = {0.0};
  auto fit = full_newton(ctx, Ocat(3, {0.0}), Vector{0.0});
  ASSERT_FALSE(fit.ok());
  EXPECT_EQ(fit.error().kind(), ZelvoError::Kind::SingularSystem);
  EXPECT_EQ(fit.error().display().rfind("singular system: Cholesky failed: ", 0), 0u) << fit.error().display();
}

}  // namespace
}  // namespace zelvo
