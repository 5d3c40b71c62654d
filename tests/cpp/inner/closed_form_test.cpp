// The closed-form Gaussian fit against a dense weighted least-squares solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "inner/closed_form.hpp"
#include "inner/engine_support.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

struct GaussianProblem {
  Design design;
  Vector y;
};

// Builds one seeded problem: x uses seed 7 and the noise uses a separate generator with seed 8 and
// sd 0.2, so each call with the same n returns the same data. The truth is sin(2 pi x) from
// smooth_truth(x, 0), and the design has 8 basis functions.
GaussianProblem gaussian_problem(std::size_t n) {
  const Vector x = uniform_x(n, 7);
  std::mt19937_64 gen(8);
  std::normal_distribution<double> nd(0.0, 0.2);
  Vector y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = smooth_truth(x[i], 0) + nd(gen);
  return {cr_design(x, 8), y};
}

TEST(ClosedForm, MatchesDensePenalisedLeastSquares) {
  const GaussianProblem prob = gaussian_problem(150);
  Vector w(150);
  // Weights cycle through 0.5, 1.5, 2.5, 3.5 by i % 4, so i = 5 gets 1.5. That makes the weighted
  // solve differ from the unweighted one.
  for (std::size_t i = 0; i < 150; ++i) w[i] = 0.5 + static_cast<double>(i % 4);
  w[3] = 0.0;  // zero weights are allowed and drop the row
  const FitContext ctx = make_context(prob.design, prob.y, w, /*gaussian=*/true);
  const Vector rho{1.3};
  // rho holds log smoothing parameters. The dense reference scales each penalty by exp(rho[j]),
  // here exp(1.3), about 3.67.
  auto fit = closed_form_fit(ctx, rho);
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  InnerFit& f = fit.value();
  EXPECT_TRUE(f.eta.empty());  // per-row values only on request
  const double expanded_deviance = f.deviance;
  // Completion fills the per-row fields (eta, mu, working weights and response) that the checks
  // below read.
  complete_closed_form_fit(ctx, f);

  // Reference system: A = X'WX + S_lambda and rhs = X'Wy, built by plain loops. Row 3 adds nothing
  // to either because its weight is zero.
  Matrix a = dense_xtwx(ctx.model_matrix, w);
  const Matrix s = dense_penalty(ctx, rho);
  for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += s.data()[e];
  Vector rhs(a.rows(), 0.0);
  for (std::size_t i = 0; i < 150; ++i)
    for (std::size_t j = 0; j < a.rows(); ++j) rhs[j] += ctx.model_matrix(i, j) * w[i] * prob.y[i];
  // dense_solve inverts A through its eigenvalues, so beta does not depend on the Cholesky path
  // under test.
  const Vector beta = dense_solve(a, rhs);
  for (std::size_t j = 0; j < beta.size(); ++j) EXPECT_NEAR(f.beta[j], beta[j], 1e-8 * (1 + std::fabs(beta[j])));

  double rss = 0.0;
  // Uses the completed eta: weighted residual sum of squares.
  for (std::size_t i = 0; i < 150; ++i) rss += w[i] * (prob.y[i] - f.eta[i]) * (prob.y[i] - f.eta[i]);
  EXPECT_NEAR(f.deviance, rss, 1e-10 * rss);
  EXPECT_NEAR(expanded_deviance, rss, 1e-10 * rss);
  // For the Gaussian closed form these hold exactly: working RSS is the deviance, mu is eta,
  // working weights are the prior weights, the working response is y, and one iteration is counted
  // as converged.
  EXPECT_EQ(f.deviance, f.working_rss);
  EXPECT_EQ(f.eta, f.mu);
  EXPECT_EQ(f.working_weights, w);
  EXPECT_EQ(f.working_response, prob.y);
  EXPECT_EQ(f.iterations, 1u);
  EXPECT_TRUE(f.converged);
  EXPECT_FALSE(f.log_det_hessian.has_value());
  EXPECT_FALSE(f.observed_info.has_value());
  // L L' reproduces the unridged penalised Hessian.
  const Matrix& l = f.hessian_chol;
  // Only L L' against A is checked; A still holds S_lambda and no ridge, so any ridge kept in the
  // factor would show up here.
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < a.rows(); ++j) {
      double llt = 0.0;
      for (std::size_t k = 0; k < a.rows(); ++k) llt += l(i, k) * l(j, k);
      EXPECT_NEAR(llt, a(i, j), 1e-9 * (1 + std::fabs(a(i, j))));
    }
}

TEST(ClosedForm, VanishingPenaltyGivesLeastSquaresAndUnitWeights) {
  const GaussianProblem prob = gaussian_problem(120);
  const FitContext ctx = make_context(prob.design, prob.y, std::nullopt, true);
  // exp(-60) is about 8.8e-27, so the penalty is negligible and the fit is ordinary least squares.
  // With no prior weights the working weights must be all ones.
  auto fit = closed_form_fit(ctx, Vector{-60.0});
  ASSERT_TRUE(fit.ok());
  complete_closed_form_fit(ctx, fit.value());
  EXPECT_EQ(fit.value().working_weights, Vector(120, 1.0));
  // Least squares: the residuals are orthogonal to every column.
  for (std::size_t j = 0; j < ctx.model_matrix.cols(); ++j) {
    double g = 0.0;
    // g is column j of X times the residual vector; at least squares this is the normal equation
    // X'(y - X beta) = 0.
    for (std::size_t i = 0; i < 120; ++i) g += ctx.model_matrix(i, j) * (prob.y[i] - fit.value().eta[i]);
    EXPECT_NEAR(g, 0.0, 1e-8);
  }
}

// A response far from zero: y'Wy is ~1e13 times the deviance, so an
// expansion about beta = 0 would keep no digit of it; the residual sum
// itself is good to about eps |y| / |r| ~ 1e-9 here.
TEST(ClosedForm, DevianceSurvivesALargeResponseMean) {
  GaussianProblem prob = gaussian_problem(200);
  for (double& v : prob.y) v += 1e6;
  const FitContext ctx = make_context(prob.design, prob.y, std::nullopt, true);
  // rho from -20 to 25 covers near-interpolation up to very heavy smoothing.
  for (double rho : {-20.0, 0.0, 4.0, 25.0}) {
    auto fit = closed_form_fit(ctx, Vector{rho});
    ASSERT_TRUE(fit.ok());
    InnerFit reported = fit.value();
    complete_closed_form_fit(ctx, reported);
    EXPECT_NEAR(fit.value().deviance, reported.deviance, 1e-8 * reported.deviance) << "rho " << rho;
  }
}

// The reported fit's deviance is the complete fit's to the bit, and the
// floor never exceeds the largest residual, with weights of any size
// (including zero) and at any smoothing.
TEST(ClosedForm, ReportedDevianceAndResidualFloor) {
  const GaussianProblem prob = gaussian_problem(160);
  Vector w(160);
  // Every fifth row gets weight zero; the others get 1e-3 + 40 (i % 7). For example, i = 7 gets
  // 0.001 and i = 6 gets 240.001, a spread of about five orders.
  for (std::size_t i = 0; i < 160; ++i) w[i] = (i % 5 == 0) ? 0.0 : 1e-3 + static_cast<double>(i % 7) * 40.0;
  for (const bool weighted : {false, true}) {
    const FitContext ctx =
        make_context(prob.design, prob.y, weighted ? std::optional<Vector>(w) : std::nullopt, true);
    for (double rho : {-20.0, 0.0, 6.0, 30.0}) {
      auto fit = closed_form_fit(ctx, Vector{rho});
      ASSERT_TRUE(fit.ok());
      const double floor = closed_form_residual_floor(ctx, fit.value());
      // Two copies of one fit. One is only finished for its deviance; the other is completed with
      // per-row values.
      InnerFit reported = fit.value(), complete = fit.value();
      finish_closed_form_deviance(ctx, reported);
      complete_closed_form_fit(ctx, complete);
      EXPECT_EQ(reported.deviance, complete.deviance);
      EXPECT_EQ(reported.working_rss, complete.working_rss);
      // finish_closed_form_deviance sets the totals but leaves eta and the working response empty.
      EXPECT_TRUE(reported.eta.empty() && reported.working_response.empty());
      double largest = 0.0;
      for (std::size_t i = 0; i < 160; ++i) largest = std::max(largest, std::fabs(prob.y[i] - complete.mu[i]));
      EXPECT_GT(floor, 0.0);
      EXPECT_LE(floor, largest) << "weighted " << weighted << " rho " << rho;
    }
  }
  // A default fit with a NaN deviance: the floor falls back to 0 rather than propagating NaN.
  InnerFit broken;
  broken.deviance = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(closed_form_residual_floor(make_context(prob.design, prob.y, std::nullopt, true), broken), 0.0);
}

// Column 2 is all zero and the only penalty is the zero matrix, so X'X + S has a zero third row
// and column. The LAPACK Cholesky reports return code 3, meaning the leading minor of order 3 is
// not positive definite.
TEST(ClosedForm, UnpenalisedZeroColumnFailsAtTheUnridgedFactor) {
  FitContext ctx;
  ctx.model_matrix = Matrix(4, 3, 0.0);
  for (std::size_t i = 0; i < 4; ++i) {
    ctx.model_matrix(i, 0) = 1.0;
    ctx.model_matrix(i, 1) = static_cast<double>(i);
  }
  ctx.y = {1, 2, 0, 1};
  ctx.penalties = {Matrix(3, 3, 0.0)};
  ctx.penalty_ranks = {0};
  ctx.penalty_log_dets = {0.0};
  // make_context does this step for Gaussian contexts; a hand-built context needs it before
  // closed_form_fit.
  prepare_gaussian_context(ctx);
  auto fit = closed_form_fit(ctx, Vector{0.0});
  ASSERT_FALSE(fit.ok());
  EXPECT_EQ(fit.error().display(),
            "singular system: Cholesky failed: Computational failure in LAPACK subroutine: return_code = 3");
}

}  // namespace
}  // namespace zelvo
