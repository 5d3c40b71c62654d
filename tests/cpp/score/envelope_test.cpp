// The REML criterion: the Gaussian value and gradient against the criterion
// written directly with dense algebra (with and without a tensor term), the
// InverseGaussian corrected gradient against finite differences of the
// criterion for one and several penalties, the fixed-dispersion
// value against its formula, the degenerate guard, the finite-difference
// Hessian and the Gamma dispersion solve.
#include <gtest/gtest.h>

#include <cmath>

#include "inner/engine_support.hpp"
#include "design/term_spec.hpp"
#include "numerics/special.hpp"
#include "score/envelope.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

struct Problem {
  Design design;
  Vector y;
};

Problem problem(StandardFamily family, std::size_t n, std::size_t k, std::uint32_t seed) {
  const Vector x = uniform_x(n, seed);
  Vector eta(n);
  for (std::size_t i = 0; i < n; ++i) eta[i] = 0.3 + smooth_truth(x[i], 0);
  return {cr_design(x, k), simulate_response(family, eta, seed + 1)};
}

TEST(RemlScore, GaussianMatchesDenseCriterionAndItsDerivative) {
  const Problem prob = problem(StandardFamily::Gaussian, 200, 10, 3);
  Vector w(200);
  for (std::size_t i = 0; i < 200; ++i) w[i] = 1.0 + 0.5 * static_cast<double>(i % 2);
  const FitContext ctx = make_context(prob.design, prob.y, w, /*gaussian=*/true);
  for (const double r : {-2.0, 0.0, 1.5, 4.0}) {
    const Vector rho{r};
    auto score = reml_score(ctx, Gaussian{}, rho);
    ASSERT_TRUE(score.ok());
    const double dense = dense_gaussian_reml(ctx, rho);
    EXPECT_NEAR(score.value().value, dense, 1e-9 * std::fabs(dense)) << "rho=" << r;
    // The profiled criterion's envelope gradient is its exact derivative.
    const double h = 1e-4;
    const double fd = (dense_gaussian_reml(ctx, {r + h}) - dense_gaussian_reml(ctx, {r - h})) / (2 * h);
    EXPECT_NEAR(score.value().gradient[0], fd, 1e-6 * (1 + std::fabs(fd))) << "rho=" << r;
  }
}

TEST(RemlScore, InverseGaussianCorrectedGradientIsTheDerivative) {
  // Mild multiplicative noise keeps every q_i = 2 y_i / mu_i - 1 positive,
  // where the corrected gradient is the exact derivative of the criterion.
  const std::size_t n = 300;
  const Vector x = uniform_x(n, 5);
  std::mt19937_64 gen(6);
  std::normal_distribution<double> normal(0.0, 0.1);
  Vector y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(0.3 + smooth_truth(x[i], 0) + normal(gen));
  Vector w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 + 0.25 * static_cast<double>(i % 5);
  const InverseGaussian ig;
  const double r = 1.0, h = 1e-4;
  // Prior weights scale the observed information exactly as they scale the
  // Fisher information, in log|H| and in its derivative alike.
  for (const bool weighted : {false, true}) {
    FitContext ctx = weighted ? make_context(cr_design(x, 8), y, w) : make_context(cr_design(x, 8), y);
    ctx.inner_settings.tolerance = 1e-14;  // keep PIRLS noise out of the differences
    auto centre = reml_score(ctx, ig, Vector{r});
    auto plus = reml_score(ctx, ig, Vector{r + h});
    auto minus = reml_score(ctx, ig, Vector{r - h});
    ASSERT_TRUE(centre.ok() && plus.ok() && minus.ok());
    const double fd = (plus.value().value - minus.value().value) / (2 * h);
    EXPECT_NEAR(centre.value().gradient[0], fd, 1e-7 * (1 + std::fabs(fd))) << "weighted=" << weighted;
  }
  FitContext ctx = make_context(cr_design(x, 8), y);
  ctx.inner_settings.tolerance = 1e-14;
  auto centre = reml_score(ctx, ig, Vector{r});
  auto plus = reml_score(ctx, ig, Vector{r + h});
  auto minus = reml_score(ctx, ig, Vector{r - h});
  ASSERT_TRUE(centre.ok() && plus.ok() && minus.ok());
  const double fd = (plus.value().value - minus.value().value) / (2 * h);
  const double g = centre.value().gradient[0];

  // Without the observed-information terms the gradient would miss the
  // dependence of the weights on beta: check that the correction matters here.
  auto fit = pirls(ctx, ig, Vector{r});
  ASSERT_TRUE(fit.ok());
  InnerFit plain = fit.value();
  plain.observed_info.reset();
  const RemlScore uncorrected = envelope_score(ctx, plain, Vector{r}, Dispersion::Profiled, [&](double phi) {
    return ig.saturated_loglik(ctx.y, phi);
  });
  EXPECT_GT(std::fabs(uncorrected.gradient[0] - fd), 10 * std::fabs(g - fd));
}

// x in [0, 1]^3 with a smooth surface in the first two columns; the design
// holds a cr term on column 2 and a tensor term on columns 0 and 1, or, with
// cr_only, cr terms on columns 0 and 1.
struct SurfaceData {
  Matrix x;
  Vector eta;
};

SurfaceData surface_data(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  SurfaceData d{Matrix(n, 3), Vector(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) d.x(i, c) = u(gen);
    d.eta[i] = 0.3 + 0.5 * std::sin(3 * d.x(i, 0)) * std::cos(4 * d.x(i, 1)) + 0.3 * smooth_truth(d.x(i, 2), 2);
  }
  return d;
}

Design surface_design(const Matrix& x, bool cr_only) {
  const std::vector<TermSpec> terms =
      cr_only ? std::vector<TermSpec>{CrTerm{0, 7}, CrTerm{1, 6}}
              : std::vector<TermSpec>{CrTerm{2, 6}, TensorTerm{0, 1, 5, 4}};
  return build_additive_design(x, terms).value();
}

TEST(RemlScore, TensorGaussianMatchesDenseCriterionAndItsDerivatives) {
  // The dense criterion takes log|S_lambda|_+ from the eigenvalues of the
  // formed p x p sum and M_p from the rank of sum_j S_j: no use of the
  // design's ranks or penalty groups.
  const SurfaceData data = surface_data(150, 21);
  const Vector y = simulate_response(StandardFamily::Gaussian, data.eta, 22);
  Vector w(150);
  for (std::size_t i = 0; i < 150; ++i) w[i] = 0.5 + static_cast<double>(i % 4) * 0.5;
  const FitContext ctx = make_context(surface_design(data.x, false), y, w, /*gaussian=*/true);
  const double h = 1e-4;
  for (const Vector& rho : {Vector{0, 0, 0}, Vector{1, 3, -1}, Vector{-2, -1, 4}, Vector{2, 9, -3}}) {
    auto score = reml_score(ctx, Gaussian{}, rho);
    ASSERT_TRUE(score.ok());
    const double dense = dense_gaussian_reml(ctx, rho);
    EXPECT_NEAR(score.value().value, dense, 1e-9 * std::fabs(dense)) << "rho1=" << rho[1];
    for (std::size_t k = 0; k < 3; ++k) {
      Vector up = rho, down = rho;
      up[k] += h;
      down[k] -= h;
      const double fd = (dense_gaussian_reml(ctx, up) - dense_gaussian_reml(ctx, down)) / (2 * h);
      EXPECT_NEAR(score.value().gradient[k], fd, 1e-6 * (1 + std::fabs(fd))) << "k=" << k << " rho1=" << rho[1];
    }
  }
}

TEST(RemlScore, InverseGaussianEveryComponentIsTheDerivative) {
  // Several penalties: each component carries its own observed-information
  // term, so each equals the derivative of the criterion (cr + cr, and cr
  // plus a tensor term whose pair overlaps).
  const SurfaceData data = surface_data(300, 31);
  std::mt19937_64 gen(32);
  std::normal_distribution<double> normal(0.0, 0.1);
  Vector y(300);
  for (std::size_t i = 0; i < 300; ++i) y[i] = std::exp(data.eta[i] + normal(gen));
  const InverseGaussian ig;
  const double h = 1e-4;
  for (const bool cr_only : {true, false}) {
    FitContext ctx = make_context(surface_design(data.x, cr_only), y);
    ctx.inner_settings.tolerance = 1e-14;  // keep PIRLS noise out of the differences
    const std::size_t m = ctx.penalties.size();
    const Vector rho = cr_only ? Vector{1.0, -0.5} : Vector{0.5, 1.5, -1.0};
    auto centre = reml_score(ctx, ig, rho);
    ASSERT_TRUE(centre.ok());
    for (std::size_t k = 0; k < m; ++k) {
      Vector up = rho, down = rho;
      up[k] += h;
      down[k] -= h;
      auto plus = reml_score(ctx, ig, up);
      auto minus = reml_score(ctx, ig, down);
      ASSERT_TRUE(plus.ok() && minus.ok());
      const double fd = (plus.value().value - minus.value().value) / (2 * h);
      EXPECT_NEAR(centre.value().gradient[k], fd, 1e-7 * (1 + std::fabs(fd)))
          << "k=" << k << (cr_only ? " cr + cr" : " cr + te");
    }
  }
}

TEST(RemlScore, FixedDispersionValueFollowsItsFormula) {
  const Problem prob = problem(StandardFamily::Bernoulli, 250, 8, 7);
  const FitContext ctx = make_context(prob.design, prob.y);
  const Vector rho{0.0};
  auto score = reml_score(ctx, Bernoulli{}, rho);
  auto fit = pirls(ctx, Bernoulli{}, rho);
  ASSERT_TRUE(score.ok() && fit.ok());
  const InnerFit& f = fit.value();
  // Binary y: the saturated term is exactly 0.
  ASSERT_TRUE(f.working_gram.has_value());
  Matrix a = *f.working_gram;  // X'WX of the last solve, the one the criterion's log|H| reads
  const Matrix s = dense_penalty(ctx, rho);
  for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += s.data()[e];
  const DenseSpd spd = dense_spd(a);
  double q = 0.0, t = 0.0;
  for (std::size_t i = 0; i < f.p; ++i)
    for (std::size_t j = 0; j < f.p; ++j) {
      q += f.beta[i] * s(i, j) * f.beta[j];
      t += spd.inverse(i, j) * s(j, i);
    }
  const double m_p = static_cast<double>(ctx.penalty_null_dim);
  const double expected = 0.5 * (f.deviance + q) - m_p / 2 * std::log(2 * M_PI) + 0.5 * spd.log_det -
                          0.5 * ctx.penalty_log_dets[0];
  EXPECT_NEAR(score.value().value, expected, 1e-9 * std::fabs(expected));
  // rho = 0: g = q/2 + t/2 - r/2.
  EXPECT_NEAR(score.value().gradient[0], 0.5 * q + 0.5 * t - 0.5 * static_cast<double>(ctx.penalty_ranks[0]), 1e-9);
}

TEST(RemlScore, ZeroResidualsHitTheGuard) {
  const Problem prob = problem(StandardFamily::Gaussian, 60, 6, 9);
  const FitContext ctx = make_context(prob.design, Vector(60, 0.0), std::nullopt, true);
  auto score = reml_score(ctx, Gaussian{}, Vector{0.0});
  ASSERT_TRUE(score.ok());
  EXPECT_EQ(score.value().value, 1e12);
  EXPECT_EQ(score.value().gradient, Vector{0.0});
}

TEST(RemlScore, TooFewObservationsHitTheGuard) {
  // n = M_p: no residual degrees of freedom for the profiled dispersion.
  FitContext ctx;
  ctx.model_matrix = Matrix(2, 3, 0.0);
  ctx.model_matrix(0, 0) = 1.0, ctx.model_matrix(0, 2) = 1.0;
  ctx.model_matrix(1, 0) = 1.0, ctx.model_matrix(1, 1) = 1.0;
  ctx.y = {1.0, 3.0};
  Matrix s(3, 3, 0.0);
  s(2, 2) = 1.0;
  ctx.penalties = {s};
  ctx.penalty_ranks = {1};
  ctx.penalty_log_dets = {0.0};
  ctx.penalty_null_dim = 2;
  prepare_gaussian_context(ctx);
  auto score = reml_score(ctx, Gaussian{}, Vector{0.5});
  ASSERT_TRUE(score.ok());
  EXPECT_EQ(score.value().value, 1e12);
}

TEST(ScoreWithHessian, SymmetricAndMatchesGradientDifferences) {
  Problem prob = problem(StandardFamily::Poisson, 200, 8, 11);
  FitContext ctx = make_context(prob.design, prob.y);
  // A second penalty: a ridge on the smooth's columns.
  const std::size_t p = ctx.model_matrix.cols();
  Matrix ridge(p, p, 0.0);
  for (std::size_t j = 1; j < p; ++j) ridge(j, j) = 1.0;
  ctx.penalties.push_back(ridge);
  ctx.penalty_ranks.push_back(p - 1);
  ctx.penalty_log_dets.push_back(0.0);
  const Vector rho{0.5, -1.0};
  auto shw = score_with_hessian(ctx, Poisson{}, rho);
  ASSERT_TRUE(shw.ok());
  const ScoreWithHessian& s = shw.value();
  EXPECT_EQ(s.hessian(0, 1), s.hessian(1, 0));
  auto plain = reml_score(ctx, Poisson{}, rho);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(s.value, plain.value().value);
  EXPECT_EQ(s.gradient, plain.value().gradient);
  for (std::size_t i = 0; i < 2; ++i) {
    Vector up = rho, down = rho;
    up[i] += 1e-5;
    down[i] -= 1e-5;
    const Vector gu = reml_score(ctx, Poisson{}, up).value().gradient;
    const Vector gd = reml_score(ctx, Poisson{}, down).value().gradient;
    EXPECT_EQ(s.hessian(i, i), (gu[i] - gd[i]) / 2e-5);
  }
}

// F(phi) = 2n (log phi + digamma(1/phi)) + D_p + M_p phi, solved by bisection.
double gamma_stationarity(double phi, double dp, double n, double mp) {
  return 2 * n * (std::log(phi) + digamma(1 / phi)) + dp + mp * phi;
}

TEST(GammaScaleNewton, SolvesTheStationarityCondition) {
  struct Case { double dp, n, mp; };
  for (const Case c : {Case{20.0, 100.0, 2.0}, Case{0.5, 1000.0, 3.0}, Case{300.0, 150.0, 2.0}}) {
    const double phi = gamma_scale_newton(c.dp, c.n, c.mp);
    double lo = 1e-6, hi = 1e3;
    for (int i = 0; i < 200; ++i) {
      const double mid = std::sqrt(lo * hi);
      (gamma_stationarity(mid, c.dp, c.n, c.mp) > 0 ? lo : hi) = mid;  // F decreases in phi
    }
    EXPECT_NEAR(phi, lo, 1e-7 * lo) << "D_p=" << c.dp << " n=" << c.n;
  }
}

TEST(GammaScaleNewton, NeverBelowTheFloor) {
  EXPECT_GE(gamma_scale_newton(1e-30, 100.0, 2.0), 1e-8);
}

}  // namespace
}  // namespace zelvo
