/*
 * Tests the in-memory design builders and their helpers: penalty_rank_logdet, with_intercept,
 * penalty_sum, the centred cubic regression spline design from build_cr_design and centre_cr, and
 * the random-effect design from build_re_design. Each test uses seeded sample_x data or small
 * hand-made matrices. It checks shapes, exact entries, penalty ranks, null-space dimensions, log
 * pseudo-determinants and the exact wording of error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "basis/cr_spline.hpp"
#include "design/cr_term.hpp"
#include "design/design.hpp"
#include "design/re_term.hpp"
#include "design/design_fixtures.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

using testing::max_abs_diff;
using testing::sample_x;

// Square matrix with d on the diagonal and zeros elsewhere, giving penalties whose eigenvalues are
// known exactly.
Matrix diag(const Vector& d) {
  Matrix m(d.size(), d.size(), 0.0);
  for (std::size_t i = 0; i < d.size(); ++i) m(i, i) = d[i];
  return m;
}

TEST(PenaltyRankLogdet, CountsEigenvaluesAboveRelativeThreshold) {
  // Threshold 1e-10 * max(largest, 1): with largest 1e4 it is 1e-6.
  const auto [rank, log_det] = penalty_rank_logdet(diag({1e4, 2.0, 5e-7, 2e-6, 0.0}));
  // 1e4, 2.0 and 2e-6 clear the 1e-6 threshold, while 5e-7 and 0.0 do not, so the rank is 3 and
  // the log determinant sums the logs of the three kept values.
  EXPECT_EQ(rank, 3u);
  EXPECT_NEAR(log_det, std::log(1e4) + std::log(2.0) + std::log(2e-6), 1e-12);
  // A small largest eigenvalue does not lower the threshold below 1e-10.
  EXPECT_EQ(penalty_rank_logdet(diag({1e-3, 5e-11, 2e-10})).first, 2u);
  const auto zero = penalty_rank_logdet(Matrix(4, 4, 0.0));
  EXPECT_EQ(zero.first, 0u);
  // With no eigenvalue kept, the log determinant is the empty sum, 0.
  EXPECT_EQ(zero.second, 0.0);
  // Rotation-invariant: a dense matrix with eigenvalues 3, 1, 0.
  Matrix q(3, 3);
  const double s = 1 / std::sqrt(2.0);
  // q turns the first two coordinates by 45 degrees and fixes the third, so q·diag(3,1,0)·q' is
  // dense with eigenvalues 3, 1, 0. That gives rank 2 and log 3 + log 1 = log 3.
  q(0, 0) = s, q(0, 1) = -s, q(1, 0) = s, q(1, 1) = s, q(2, 2) = 1;
  const Matrix dense = mat_mul(mat_mul(q, diag({3, 1, 0})), transpose(q));
  const auto [r3, ld3] = penalty_rank_logdet(dense);
  EXPECT_EQ(r3, 2u);
  EXPECT_NEAR(ld3, std::log(3.0), 1e-14);
}

TEST(WithIntercept, PrependsColumnOfOnes) {
  const Matrix x = sample_x(4, 2, 1);
  const Matrix out = with_intercept(x);
  ASSERT_EQ(out.cols(), 3u);
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(out(r, 0), 1.0);
    EXPECT_EQ(out(r, 1), x(r, 0));
    EXPECT_EQ(out(r, 2), x(r, 1));
  }
  // A matrix with no columns still gains the intercept column of ones.
  EXPECT_EQ(with_intercept(Matrix(3, 0)), Matrix(3, 1, 1.0));
}

TEST(PenaltySum, AccumulatesExpRhoInOrder) {
  const Matrix a = diag({1, 2, 0}), b = Matrix(3, 3, 0.5);
  // Weights are exp(rho): exp(log 3) = 3 for a and exp(0) = 1 for b, so each entry is 3·a(i,j) +
  // 0.5.
  const Matrix s = penalty_sum({a, b}, Vector{std::log(3.0), 0.0});
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(s(i, j), 3.0 * a(i, j) + 0.5, 1e-15);
}

TEST(CrDesign, CentredColumnsInterceptAndPenalty) {
  const Matrix x = sample_x(300, 1, 17);
  auto built = build_cr_design(x, 10);
  ASSERT_TRUE(built.ok()) << built.error().message();
  const Design& d = built.value();
  const Matrix& xm = d.model_matrix;
  ASSERT_EQ(xm.rows(), 300u);
  ASSERT_EQ(xm.cols(), 10u);
  for (std::size_t c = 0; c < 10; ++c) {
    double sum = 0.0;
    for (std::size_t r = 0; r < 300; ++r) sum += xm(r, c);
    // Column 0 is the intercept and sums to exactly 300. The centred spline columns sum to zero
    // only up to rounding.
    if (c == 0) EXPECT_EQ(sum, 300.0);
    else EXPECT_NEAR(sum, 0.0, 1e-12) << "column " << c;  // 300 values of size O(1)
  }
  ASSERT_EQ(d.penalties.size(), 1u);
  // The penalty lives in rows and columns 1..9; the intercept row and column stay zero.
  EXPECT_TRUE(testing::zero_outside(d.penalties[0], 1, 9));
  // The centred penalty keeps the unpenalised line: rank 10 - 1 - 1 = 8.
  EXPECT_EQ(d.penalty_ranks, (std::vector<std::size_t>{8}));
  // Two unpenalised directions: the intercept and the spline's straight line.
  EXPECT_EQ(d.penalty_null_dim, 2u);
  // The design decomposes the 9 x 9 term block; the embedded 10 x 10 matrix
  // has the same non-zero eigenvalues (up to rounding).
  const auto [rank, log_det] = penalty_rank_logdet(d.penalties[0]);
  EXPECT_EQ(rank, 8u);
  // Relative tolerance, since the two routes decompose different matrices.
  EXPECT_NEAR(d.penalty_log_dets[0], log_det, 1e-12 * std::fabs(log_det));
  const auto& pred = std::get<CrPredictor>(d.predictor.value);
  EXPECT_EQ(pred.knots.size(), 10u);
  // The centring matrix maps the 10 raw basis columns to 9 centred ones, removing one degree of
  // freedom.
  EXPECT_EQ(pred.centring.rows(), 10u);
  EXPECT_EQ(pred.centring.cols(), 9u);
}

TEST(CrDesign, ModelMatrixIsCentredBasisAndPenaltyScaledToBasis) {
  const Matrix x = sample_x(500, 1, 23);
  const Design d = build_cr_design(x, 7).value();
  const auto& pred = std::get<CrPredictor>(d.predictor.value);
  const Matrix raw = cr_basis(pred.knots, x.view().column(0));
  // X = X_raw Z, computed here by a plain product.
  const Matrix block = mat_mul(raw, pred.centring);
  double worst = 0.0;
  for (std::size_t r = 0; r < 500; ++r)
    for (std::size_t c = 0; c < 6; ++c) worst = std::max(worst, std::fabs(block(r, c) - d.model_matrix(r, c + 1)));
  EXPECT_LT(worst, 1e-14);
  // ||S_s||_inf = ||X_raw||_inf^2 after scaling, and S = Z' S_s Z.
  const CentredCr cr = centre_cr(x.view().column(0), 7).value();
  const double f = testing::inf_norm(raw);
  EXPECT_NEAR(testing::inf_norm(cr.scaled_penalty), f * f, 1e-12 * f * f);
  const Matrix s = mat_mul(mat_mul(transpose(pred.centring), cr.scaled_penalty), pred.centring);
  // sub_block(…, 1, 6) extracts the 6 × 6 term block, skipping the intercept row and column.
  EXPECT_LT(max_abs_diff(s, testing::sub_block(d.penalties[0], 1, 6)), 1e-13 * f * f);
}

TEST(CrDesign, ExtraColumnsAreIgnoredAndKnotErrorsPassThrough) {
  const Matrix x3 = sample_x(200, 3, 31);
  Matrix x1(200, 1);
  for (std::size_t r = 0; r < 200; ++r) x1(r, 0) = x3(r, 0);
  // x3 carries two extra columns that the cr builder does not read, so both designs must agree
  // exactly.
  const Design a = build_cr_design(x3, 8).value(), b = build_cr_design(x1, 8).value();
  EXPECT_EQ(a.model_matrix, b.model_matrix);
  EXPECT_EQ(a.penalties, b.penalties);
  EXPECT_EQ(a.predictor, b.predictor);
  EXPECT_EQ(build_cr_design(x1, 2).error().message(), "CR spline needs k ≥ 3 (got 2)");
  // rfind(…, 0) == 0 checks only that the message starts with this text.
  EXPECT_EQ(build_cr_design(Matrix(5, 1, 2.0), 4).error().message().rfind("a smooth needs a covariate with at least 3 "
                                                                         "distinct values; this one has 1", 0),
            0u);
}

TEST(CrDesign, ThreeKnotsGiveRankOnePenalty) {
  // Three distinct values with k = 3 is the smallest accepted case, leaving one penalised
  // direction.
  Matrix col(3, 1);
  col(0, 0) = 0, col(1, 0) = 1, col(2, 0) = 2;
  const Design d = build_cr_design(col, 3).value();
  EXPECT_EQ(d.penalty_ranks[0], 1u);
  EXPECT_EQ(d.penalty_null_dim, 2u);
}

TEST(ReDesign, IndicatorsRidgeAndRanks) {
  Matrix x(4, 2, 7.0);
  // Column 0 holds 3, 1, 3, 2, giving sorted levels 1, 2, 3; column 1 (all 7) is not read. Row 0
  // has value 3 at level index 2, so its indicator sits in model column 3.
  x(0, 0) = 3, x(1, 0) = 1, x(2, 0) = 3, x(3, 0) = 2;
  const Design d = build_re_design(x).value();
  EXPECT_EQ(std::get<RePredictor>(d.predictor.value).levels, (Vector{1, 2, 3}));
  const double rows[4][4] = {{1, 0, 0, 1}, {1, 1, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 0}};
  ASSERT_EQ(d.model_matrix.cols(), 4u);
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(d.model_matrix(r, c), rows[r][c]);
  Matrix ridge = Matrix::identity(4);
  // The ridge penalises every level column with weight 1 and leaves the intercept free, so rank 3
  // and log pseudo-determinant log 1 · 3 = 0.
  ridge(0, 0) = 0.0;
  EXPECT_EQ(d.penalties, std::vector<Matrix>{ridge});
  EXPECT_EQ(d.penalty_ranks, std::vector<std::size_t>{3});
  EXPECT_EQ(d.penalty_log_dets, std::vector<double>{0.0});
  EXPECT_EQ(d.penalty_null_dim, 1u);
  EXPECT_EQ(build_re_design(Matrix(0, 1)).error().message(), "Re basis: x is empty");
}

TEST(ReDesign, NegativeZeroIsZeroAndNaNIsRefused) {
  Matrix x(5, 1);
  // -0.0 == 0.0, so both signs fall into one level, which is stored as +0.0.
  const double values[5] = {0.0, -0.0, 1.0, -0.0, 0.0};
  for (std::size_t r = 0; r < 5; ++r) x(r, 0) = values[r];
  const Design d = build_re_design(x).value();
  const Vector& levels = std::get<RePredictor>(d.predictor.value).levels;
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_TRUE(!std::signbit(levels[0]) && levels[0] == 0.0);
  EXPECT_EQ(levels[1], 1.0);
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t l = 0; l < 2; ++l)
      EXPECT_EQ(d.model_matrix(r, l + 1), (l == 1) == (values[r] == 1.0) ? 1.0 : 0.0) << "row " << r;
  // At prediction too, and also against levels stored by older builds
  // (where -0.0 could be a level of its own).
  EXPECT_EQ(re_level_index(levels, -0.0), 0u);
  // Against stored levels {-0.0, 0.0, 1.0}, -0.0 maps to index 1, the +0.0 entry.
  EXPECT_EQ(re_level_index(Vector{-0.0, 0.0, 1.0}, -0.0), 1u);

  Matrix with_nan(4, 2, 0.5);
  with_nan(2, 1) = std::numeric_limits<double>::quiet_NaN();
  // With NaN only in unread column 1, the single level 0.5 gives an intercept plus one indicator.
  EXPECT_EQ(build_re_design(with_nan).value().model_matrix.cols(), 2u);  // only column 0 is read
  with_nan(3, 0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(build_re_design(with_nan).error().message(),
            "Re basis: x column 0 is NaN at row 3; a random-effect level must be a number");
}

TEST(ReDesign, ManyLevelsGetTheirRankWithoutADecomposition) {
  // 3000 levels: an eigen-decomposition of the 3001 x 3001 penalty would take
  // most of a minute; the ridge's rank and log pseudo-determinant are known.
  const std::size_t num_levels = 3000;
  Matrix x(num_levels, 1);
  // Every row is its own level, so the identity ridge has rank 3000 and log pseudo-determinant 0
  // without a decomposition.
  for (std::size_t r = 0; r < num_levels; ++r) x(r, 0) = static_cast<double>(r);
  const Design d = build_re_design(x).value();
  EXPECT_EQ(d.penalty_ranks, std::vector<std::size_t>{num_levels});
  EXPECT_EQ(d.penalty_log_dets, std::vector<double>{0.0});
  EXPECT_EQ(d.penalty_null_dim, 1u);
}

}  // namespace
}  // namespace zelvo
