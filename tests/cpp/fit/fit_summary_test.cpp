// The statistics derived from a final inner fit, on hand-made fits where the
// Pearson degrees of freedom can be driven to zero or below.
#include <gtest/gtest.h>

#include <cmath>

#include "family/standard.hpp"
#include "fit/fit_summary.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

// n = 3 rows, p = 2, X = [1 x]; A = X'WX + lambda S with a chosen W.
struct HandMade {
  FitContext ctx;
  InnerFit fit;
};

HandMade hand_made(double weight_scale, double hessian_shrink) {
  HandMade h;
  h.ctx.model_matrix = Matrix(3, 2, 1.0);
  h.ctx.model_matrix(1, 1) = 2.0;
  h.ctx.model_matrix(2, 1) = 4.0;
  h.ctx.y = {1.0, 3.0, 2.0};
  Matrix s(2, 2, 0.0);
  s(1, 1) = 1.0;
  h.ctx.penalties = {s};
  h.ctx.penalty_ranks = {1};
  h.ctx.penalty_log_dets = {0.0};
  h.ctx.penalty_null_dim = 1;
  h.fit.n = 3;
  h.fit.p = 2;
  h.fit.beta = {0.5, 0.25};
  h.fit.mu = {1.5, 2.0, 2.5};
  h.fit.working_weights = Vector(3, weight_scale);
  // A deliberately smaller than X'WX + S so that tr(A^{-1} X'WX) can exceed n.
  Matrix a(2, 2, 0.0);
  a(0, 0) = 3.0 * weight_scale * hessian_shrink;
  a(0, 1) = a(1, 0) = 7.0 * weight_scale * hessian_shrink;
  a(1, 1) = (21.0 * weight_scale + 1.0) * hessian_shrink;
  h.fit.hessian_chol = cholesky_lower(a).value();
  return h;
}

TEST(FitSummary, PearsonScaleNeedsResidualDegreesOfFreedom) {
  const HandMade ok = hand_made(1.0, 1.0);
  const double pearson = pearson_sum(QuasiPoisson{}, ok.ctx, ok.fit.mu);
  EXPECT_DOUBLE_EQ(pearson, 0.25 / 1.5 + 1.0 / 2.0 + 0.25 / 2.5);
  const FittedGam g = summarise_fit(ok.ctx, ok.fit, {0.0}, ScaleRule::Pearson, pearson);
  ASSERT_LT(g.edf_total, 3.0);
  EXPECT_NEAR(g.scale, pearson / (3.0 - g.edf_total), 1e-12);
  EXPECT_NEAR(g.edf_per_term[0], 1.0 - trace_inverse_product(ok.fit.hessian_chol, ok.ctx.penalties[0]), 1e-12);

  const HandMade over = hand_made(1.0, 0.5);  // edf_total about 4 > n
  const FittedGam bad = summarise_fit(over.ctx, over.fit, {0.0}, ScaleRule::Pearson, pearson);
  ASSERT_GE(bad.edf_total, 3.0);
  EXPECT_TRUE(std::isnan(bad.scale));
  for (double v : bad.vcov.storage()) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(bad.lambda, Vector{1.0});
}

TEST(FitSummary, FixedScaleKeepsTheInverse) {
  const HandMade h = hand_made(2.0, 1.0);
  const FittedGam g = summarise_fit(h.ctx, h.fit, {0.3}, ScaleRule::Fixed, 123.0);
  EXPECT_EQ(g.scale, 1.0);
  EXPECT_EQ(g.vcov, spd_inverse(h.fit.hessian_chol));
  EXPECT_EQ(g.rho, Vector{0.3});
  EXPECT_EQ(g.lambda, Vector{std::exp(0.3)});
}

}  // namespace
}  // namespace zelvo
