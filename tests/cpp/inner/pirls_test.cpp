// PIRLS for the six iterative families: the converged coefficients solve the
// penalised score equations (checked with the family's own variance and
// link written out by hand), the reported record is self-consistent, and the
// failure and cap paths behave as documented.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "inner/engine_support.hpp"
#include "inner/pirls.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

Vector simulate(StandardFamily family, const Vector& x, std::uint32_t seed) {
  Vector eta(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) eta[i] = 0.5 + smooth_truth(x[i], 1);
  return simulate_response(family, eta, seed);
}

// d(mu) = V(mu) g'(mu): the score equation is sum_i w_i (y_i - mu_i) / d(mu_i) x_i = S_lambda beta.
struct ScoreCase {
  std::string name;
  StandardFamily family;
  std::function<Result<InnerFit>(const FitContext&, const VectorView&, const WarmStart*)> run;
  double (*v_times_gprime)(double);
};

class PirlsFamilies : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(PirlsFamilies, ConvergedFitSolvesPenalisedScoreEquations) {
  const ScoreCase& c = GetParam();
  const std::size_t n = 300;
  const Vector x = uniform_x(n, 21);
  const Vector y = simulate(c.family, x, 22);
  Vector w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 + static_cast<double>(i % 3) * 0.5;
  const FitContext ctx = make_context(cr_design(x, 10), y, w);
  const Vector rho{0.7};
  auto fit = c.run(ctx, rho, nullptr);
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  const InnerFit& f = fit.value();
  ASSERT_TRUE(f.converged);
  EXPECT_GE(f.iterations, 2u);
  EXPECT_EQ(f.n, n);
  EXPECT_EQ(f.p, ctx.model_matrix.cols());

  const Matrix s = dense_penalty(ctx, rho);
  const std::size_t p = f.p;
  double scale = 0.0;
  Vector score(p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = w[i] * (y[i] - f.mu[i]) / c.v_times_gprime(f.mu[i]);
    for (std::size_t j = 0; j < p; ++j) {
      score[j] += r * ctx.model_matrix(i, j);
      scale += std::fabs(r * ctx.model_matrix(i, j));
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    double sb = 0.0;
    for (std::size_t k = 0; k < p; ++k) sb += s(j, k) * f.beta[k];
    EXPECT_NEAR(score[j], sb, 1e-6 * scale) << c.name << " coefficient " << j;
  }

  // The record agrees with itself: eta = X beta, and L L' = X'WX + S_lambda
  // for the reported X'WX of the last solve.
  for (std::size_t i = 0; i < n; ++i) {
    double e = 0.0;
    for (std::size_t j = 0; j < p; ++j) e += ctx.model_matrix(i, j) * f.beta[j];
    EXPECT_NEAR(f.eta[i], e, 1e-12 * (1 + std::fabs(e)));
  }
  ASSERT_TRUE(f.working_gram.has_value());
  Matrix a = *f.working_gram;
  for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += s.data()[e];
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double llt = 0.0;
      for (std::size_t k = 0; k < p; ++k) llt += f.hessian_chol(i, k) * f.hessian_chol(j, k);
      EXPECT_NEAR(llt, a(i, j), 1e-9 * (1 + std::fabs(a(i, j))));
    }
}

// A fit started from the converged fit at nearby smoothing parameters (a
// finite-difference step away) or far away (another order of magnitude of
// lambda) reaches the fit made from the family's start, to the inner
// tolerance; from nearby in fewer iterations. An offset makes the start's
// eta differ from X beta alone.
// 300 rows of the family with a cr(10) smooth and an offset.
FitContext warm_start_context(const ScoreCase& c, unsigned seed) {
  const std::size_t n = 300;
  const Vector x = uniform_x(n, seed);
  const Vector y = simulate(c.family, x, seed + 1);
  FitContext ctx = make_context(cr_design(x, 10), y);
  ctx.offset = Vector(n);
  for (std::size_t i = 0; i < n; ++i) (*ctx.offset)[i] = 0.1 * std::sin(7.0 * x[i]);
  return ctx;
}

TEST_P(PirlsFamilies, WarmStartReachesTheColdFit) {
  const ScoreCase& c = GetParam();
  const FitContext ctx = warm_start_context(c, 41);
  auto centre = c.run(ctx, Vector{0.7}, nullptr);
  ASSERT_TRUE(centre.ok() && centre.value().converged) << c.name;
  const WarmStart warm{centre.value().beta, centre.value().eta};
  for (const double rho : {0.7 + 1e-5, 0.7 - 1e-5, 3.0}) {
    auto cold = c.run(ctx, Vector{rho}, nullptr);
    auto warmed = c.run(ctx, Vector{rho}, &warm);
    ASSERT_TRUE(cold.ok() && warmed.ok()) << c.name;
    ASSERT_TRUE(warmed.value().converged) << c.name << " rho " << rho;
    double scale = 0.0;
    for (double b : cold.value().beta) scale = std::max(scale, std::fabs(b));
    for (std::size_t j = 0; j < cold.value().beta.size(); ++j)
      EXPECT_NEAR(warmed.value().beta[j], cold.value().beta[j], 1e-7 * scale) << c.name << " rho " << rho << " j " << j;
    EXPECT_NEAR(warmed.value().deviance, cold.value().deviance, 1e-9 * cold.value().deviance) << c.name;
    if (rho < 1.0) EXPECT_LT(warmed.value().iterations, cold.value().iterations) << c.name << " rho " << rho;
  }
}

// The pass a converged fit made at its final eta is what a warm fit's first
// pass would compute there (no per-row quantity reads the smoothing
// parameters): handing it over must leave every bit of the warm fit as it was.
TEST_P(PirlsFamilies, WarmStartWithTheCentrePassIsTheSameFit) {
  const ScoreCase& c = GetParam();
  const FitContext ctx = warm_start_context(c, 43);
  auto centre = c.run(ctx, Vector{0.2}, nullptr);
  ASSERT_TRUE(centre.ok() && centre.value().converged) << c.name;
  if (!centre.value().final_pass) GTEST_SKIP() << c.name << ": the last step was a halved one";
  const WarmStart plain{centre.value().beta, centre.value().eta};
  const WarmStart with_pass{centre.value().beta, centre.value().eta, &*centre.value().final_pass};
  for (const double rho : {0.2 + 1e-5, 2.5}) {
    auto a = c.run(ctx, Vector{rho}, &plain);
    auto b = c.run(ctx, Vector{rho}, &with_pass);
    ASSERT_TRUE(a.ok() && b.ok()) << c.name;
    EXPECT_EQ(a.value().iterations, b.value().iterations) << c.name;
    EXPECT_EQ(a.value().deviance, b.value().deviance) << c.name;
    for (std::size_t j = 0; j < a.value().beta.size(); ++j) EXPECT_EQ(a.value().beta[j], b.value().beta[j]) << c.name;
    for (std::size_t j = 0; j < a.value().hessian_chol.size(); ++j)
      EXPECT_EQ(a.value().hessian_chol.data()[j], b.value().hessian_chol.data()[j]) << c.name;
  }
}

template <class F>
std::function<Result<InnerFit>(const FitContext&, const VectorView&, const WarmStart*)> runner() {
  return [](const FitContext& ctx, const VectorView& rho, const WarmStart* warm) {
    return pirls(ctx, F{}, rho, warm);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Standard, PirlsFamilies,
    ::testing::Values(
        ScoreCase{"Poisson", StandardFamily::Poisson, runner<Poisson>(), [](double) { return 1.0; }},
        ScoreCase{"QuasiPoisson", StandardFamily::QuasiPoisson, runner<QuasiPoisson>(), [](double) { return 1.0; }},
        ScoreCase{"Bernoulli", StandardFamily::Bernoulli, runner<Bernoulli>(), [](double) { return 1.0; }},
        ScoreCase{"QuasiBinomial", StandardFamily::QuasiBinomial, runner<QuasiBinomial>(), [](double) { return 1.0; }},
        ScoreCase{"Gamma", StandardFamily::Gamma, runner<Gamma>(), [](double mu) { return mu; }},
        ScoreCase{"InverseGaussian", StandardFamily::InverseGaussian, runner<InverseGaussian>(),
                  [](double mu) { return mu * mu; }}),
    [](const auto& info) { return info.param.name; });

FitContext small_poisson_context() {
  const Vector x = uniform_x(200, 31);
  return make_context(cr_design(x, 8), simulate(StandardFamily::Poisson, x, 32));
}

TEST(Pirls, IterationCapOfOneNeverConverges) {
  FitContext ctx = small_poisson_context();
  ctx.inner_settings.max_iterations = 1;
  auto fit = pirls(ctx, Poisson{}, Vector{0.0});
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit.value().iterations, 1u);
  EXPECT_FALSE(fit.value().converged);
}

TEST(Pirls, CapReachedReportsTheCap) {
  FitContext ctx = small_poisson_context();
  ctx.inner_settings.max_iterations = 3;
  ctx.inner_settings.tolerance = 0.0;  // the strict test can never pass
  auto fit = pirls(ctx, Poisson{}, Vector{0.0});
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit.value().iterations, 3u);
  EXPECT_FALSE(fit.value().converged);
}

TEST(Pirls, FactorFailureIsWrapped) {
  FitContext ctx;
  ctx.model_matrix = Matrix(5, 3, 0.0);
  for (std::size_t i = 0; i < 5; ++i) {
    ctx.model_matrix(i, 0) = 1.0;
    ctx.model_matrix(i, 1) = 0.2 * static_cast<double>(i);
  }
  ctx.y = {1, 0, 3, 2, 1};
  ctx.penalties = {Matrix(3, 3, 0.0)};
  ctx.penalty_ranks = {0};
  ctx.penalty_log_dets = {0.0};
  auto fit = pirls(ctx, Poisson{}, Vector{0.0});
  ASSERT_FALSE(fit.ok());
  EXPECT_EQ(fit.error().kind(), ZelvoError::Kind::SingularSystem);
  EXPECT_EQ(fit.error().display(),
            "singular system: PIRLS factor: Cholesky failed: Computational failure in LAPACK subroutine: "
            "return_code = 3");
}

TEST(Pirls, InverseGaussianReportsObservedInformation) {
  const std::size_t n = 250;
  const Vector x = uniform_x(n, 41);
  const Vector y = simulate(StandardFamily::InverseGaussian, x, 42);
  const FitContext ctx = make_context(cr_design(x, 8), y);
  const Vector rho{1.0};
  auto fit = pirls(ctx, InverseGaussian{}, rho);
  ASSERT_TRUE(fit.ok());
  const InnerFit& f = fit.value();
  ASSERT_TRUE(f.log_det_hessian.has_value());
  ASSERT_TRUE(f.observed_info.has_value());

  // H = X' diag(W^N) X + S_lambda with the observed weights written for V = mu^3, log link.
  Vector wn(n);
  for (std::size_t i = 0; i < n; ++i) wn[i] = (2.0 * y[i] / f.mu[i] - 1.0) / f.mu[i];
  Matrix h = dense_xtwx(ctx.model_matrix, wn);
  const Matrix s = dense_penalty(ctx, rho);
  for (std::size_t e = 0; e < h.size(); ++e) h.data()[e] += s.data()[e];
  const DenseSpd dense = dense_spd(h);
  EXPECT_NEAR(*f.log_det_hessian, dense.log_det, 1e-9 * std::fabs(dense.log_det));

  const ObservedInfo& info = *f.observed_info;
  for (std::size_t i = 0; i < n; i += 37) {
    double b = 0.0;
    for (std::size_t r = 0; r < f.p; ++r)
      for (std::size_t c = 0; c < f.p; ++c) b += ctx.model_matrix(i, r) * dense.inverse(r, c) * ctx.model_matrix(i, c);
    EXPECT_NEAR(info.leverage[i], b, 1e-8 * b);
    // a_i = dW_i / d eta_i = (mu - 4 y) / mu^2 wherever q_i > 0.
    if (2.0 * y[i] / f.mu[i] - 1.0 > 0.0) {
      EXPECT_NEAR(info.weight_derivative[i], (f.mu[i] - 4.0 * y[i]) / (f.mu[i] * f.mu[i]),
                  1e-10 * (1 + std::fabs(info.weight_derivative[i])));
    }
  }
  double trace = 0.0;
  for (std::size_t r = 0; r < f.p; ++r)
    for (std::size_t c = 0; c < f.p; ++c) trace += dense.inverse(r, c) * s(c, r);
  ASSERT_EQ(info.penalty_traces.size(), 1u);
  ASSERT_EQ(info.eta_derivatives.size(), 1u);
  EXPECT_NEAR(info.penalty_traces[0], trace, 1e-9 * trace);
}

TEST(Pirls, OtherFamiliesReportNoObservedInformation) {
  const FitContext ctx = small_poisson_context();
  auto fit = pirls(ctx, Poisson{}, Vector{0.0});
  ASSERT_TRUE(fit.ok());
  EXPECT_FALSE(fit.value().log_det_hessian.has_value());
  EXPECT_FALSE(fit.value().observed_info.has_value());
}

}  // namespace
}  // namespace zelvo
