/*
 * Checks that the stable CR design is the plain CR design rotated by the eigenvectors of its
 * penalty, with the same knots and centring. The rotation is orthogonal, leaves the fitted
 * function space unchanged, and makes the penalty diagonal with eigenvalues in descending order.
 * The reparametrisation also rejects a non-square inner penalty, and knot errors from the CR
 * builder pass straight through.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "design/design.hpp"
#include "design/design_fixtures.hpp"
#include "design/stable.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

using testing::max_abs_diff;
using testing::sample_x;

TEST(CrStableDesign, RotatesTheCrDesignByPenaltyEigenvectors) {
  const unsigned seed = 43;
  const Matrix x = sample_x(400, 2, seed);
  const Design cr = build_cr_design(x, 9).value();
  const Design st = build_cr_stable_design(x, 9).value();
  const auto& pred = std::get<CrStablePredictor>(st.predictor.value);
  const auto& cr_pred = std::get<CrPredictor>(cr.predictor.value);
  EXPECT_EQ(pred.knots, cr_pred.knots);
  EXPECT_EQ(pred.centring, cr_pred.centring);

  // V orthogonal.
  const Matrix& v = pred.reparam_v;
  // With k = 9 the centring leaves 8 smooth columns, so V is 8 by 8; column 0 of each model matrix
  // is the intercept, hence the c + 1 offset below.
  ASSERT_EQ(v.rows(), 8u);
  ASSERT_EQ(v.cols(), 8u);
  EXPECT_LT(max_abs_diff(mat_mul(transpose(v), v), Matrix::identity(8)), 1e-14) << "seed " << seed;

  // Same function space: X_stable = X_cr V.
  Matrix x_cr(400, 8), x_st(400, 8);
  for (std::size_t r = 0; r < 400; ++r)
    for (std::size_t c = 0; c < 8; ++c) x_cr(r, c) = cr.model_matrix(r, c + 1), x_st(r, c) = st.model_matrix(r, c + 1);
  EXPECT_LT(max_abs_diff(mat_mul(x_cr, v), x_st), 1e-13) << "seed " << seed;

  // Penalty diagonal, non-increasing, one null direction; same rank and log det as "cr".
  const Matrix s = testing::sub_block(st.penalties[0], 1, 8);
  // Tolerances scale with the largest eigenvalue, which comes first because of the descending
  // order.
  const double top = s(0, 0);
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j)
      if (i != j) EXPECT_NEAR(s(i, j), 0.0, 1e-13 * top) << i << "," << j;
    if (i > 0) EXPECT_LE(s(i, i), s(i - 1, i - 1) + 1e-13 * top);
  }
  EXPECT_NEAR(s(7, 7), 0.0, 1e-12 * top);
  EXPECT_TRUE(testing::zero_outside(st.penalties[0], 1, 8));
  EXPECT_EQ(st.penalty_ranks, cr.penalty_ranks);
  EXPECT_NEAR(st.penalty_log_dets[0], cr.penalty_log_dets[0], 1e-10 * std::fabs(cr.penalty_log_dets[0]));
  // Two unpenalised directions: the intercept and the single null direction of the smooth's
  // penalty.
  EXPECT_EQ(st.penalty_null_dim, 2u);
}

TEST(StableReparam, RejectsMisshapenInnerPenalty) {
  auto r = StableReparam::compute(Matrix(3, 4), 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ZelvoError::Kind::InvalidParameter);
  EXPECT_EQ(r.error().message(), "StableReparam: inner_penalty must be (3, 3); got (3, 4)");
}

// With diag(1, 5, 3) the descending order 5, 3, 1 puts unit vectors on rows 1, 2 and 0 of V's
// columns; fabs allows for the arbitrary sign of each eigenvector.
TEST(StableReparam, OrdersByDescendingEigenvalue) {
  Matrix p(3, 3, 0.0);
  p(0, 0) = 1, p(1, 1) = 5, p(2, 2) = 3;
  const StableReparam r = StableReparam::compute(p, 3).value();
  EXPECT_EQ(std::fabs(r.reparam_v(1, 0)), 1.0);
  EXPECT_EQ(std::fabs(r.reparam_v(2, 1)), 1.0);
  EXPECT_EQ(std::fabs(r.reparam_v(0, 2)), 1.0);
  EXPECT_EQ(r.penalty(0, 0), 5.0);
  EXPECT_EQ(r.penalty(1, 1), 3.0);
  EXPECT_EQ(r.penalty(2, 2), 1.0);
}

TEST(CrStableDesign, KnotErrorsPassThrough) {
  EXPECT_EQ(build_cr_stable_design(sample_x(10, 1, 1), 1).error().message(), "CR spline needs k ≥ 3 (got 1)");
}

}  // namespace
}  // namespace zelvo
