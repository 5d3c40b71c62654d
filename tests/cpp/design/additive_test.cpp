#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "design/design_fixtures.hpp"
#include "design/term_spec.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

using testing::sample_x;

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(AdditiveDesign, CrPlusReLayout) {
  const Matrix x = sample_x(250, 2, 71);  // column 1 holds the 5 levels 0..4
  const Design d = build_additive_design(x, {CrTerm{0, 10}, ReTerm{1}}).value();
  EXPECT_EQ(d.model_matrix.cols(), 15u);
  const auto& pred = std::get<AdditivePredictor>(d.predictor.value);
  EXPECT_EQ(pred.term_col_ranges, (Ranges{{1, 10}, {10, 15}}));
  EXPECT_EQ(pred.cols_used, (std::vector<std::vector<std::size_t>>{{0}, {1}}));
  ASSERT_EQ(d.penalties.size(), 2u);
  EXPECT_TRUE(testing::zero_outside(d.penalties[0], 1, 9));
  EXPECT_EQ(testing::sub_block(d.penalties[1], 10, 5), Matrix::identity(5));
  EXPECT_EQ(d.penalty_ranks, (std::vector<std::size_t>{8, 5}));
  EXPECT_EQ(d.penalty_null_dim, 2u);
  EXPECT_TRUE(d.penalty_groups.empty());  // disjoint blocks
  // The single-smooth designs give the same blocks and penalties.
  const Design cr = build_cr_design(x, 10).value();
  for (std::size_t r = 0; r < 250; ++r) {
    for (std::size_t c = 0; c < 10; ++c) EXPECT_EQ(d.model_matrix(r, c), cr.model_matrix(r, c));
    double indicators = 0.0;
    for (std::size_t c = 10; c < 15; ++c) indicators += d.model_matrix(r, c);
    EXPECT_EQ(indicators, 1.0);
  }
  EXPECT_EQ(testing::sub_block(d.penalties[0], 1, 9), testing::sub_block(cr.penalties[0], 1, 9));
}

TEST(AdditiveDesign, TensorAddsTwoOverlappingPenalties) {
  const Matrix x = sample_x(300, 5, 73);
  const Design d =
      build_additive_design(x, {CrTerm{0, 10}, ReTerm{1}, TensorTerm{2, 3, 5, 5}, CrStableTerm{4, 4}}).value();
  const auto& pred = std::get<AdditivePredictor>(d.predictor.value);
  EXPECT_EQ(pred.term_col_ranges, (Ranges{{1, 10}, {10, 15}, {15, 39}, {39, 42}}));
  EXPECT_EQ(pred.cols_used, (std::vector<std::vector<std::size_t>>{{0}, {1}, {2, 3}, {4}}));
  ASSERT_EQ(d.penalties.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<TensorPredictor>(pred.term_predictors[2].value));
  EXPECT_TRUE(testing::zero_outside(d.penalties[2], 15, 24));
  EXPECT_TRUE(testing::zero_outside(d.penalties[3], 15, 24));
  EXPECT_TRUE(testing::zero_outside(d.penalties[4], 39, 3));
  // M_p is the null-space dimension of the summed penalties: the intercept,
  // the linear function of each cr-type term and the 3 (centred) bilinear
  // directions of the tensor term.
  Matrix sum(42, 42, 0.0);
  for (const Matrix& s : d.penalties) sum = add(sum, s);
  EXPECT_EQ(d.penalty_null_dim, 42 - penalty_rank_logdet(sum).first);
  EXPECT_EQ(d.penalty_null_dim, 6u);
  // Only the tensor pair forms a group.
  ASSERT_EQ(d.penalty_groups.size(), 1u);
  const PenaltyGroup& g = d.penalty_groups[0];
  EXPECT_EQ(g.members, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(g.first_col, 15u);
  EXPECT_EQ(g.num_cols, 24u);
  EXPECT_EQ(g.rank, 21u);
}

TEST(AdditiveDesign, TensorGroupCarriesTheWeightedPseudoDeterminant) {
  // Overlapping penalties: the ranks of a 6 x 6 tensor's two penalties add
  // up to more than p, but their sum leaves the intercept and 3 bilinear
  // directions unpenalised. On the group's range basis the weighted sum has
  // the pseudo-determinant of lambda_1 S_1 + lambda_2 S_2.
  const Matrix x = sample_x(200, 3, 79);
  const Design d = build_additive_design(x, {TensorTerm{0, 2, 6, 6}}).value();
  ASSERT_GT(d.penalty_ranks[0] + d.penalty_ranks[1], d.model_matrix.cols());
  EXPECT_EQ(d.penalty_null_dim, 4u);
  ASSERT_EQ(d.penalty_groups.size(), 1u);
  const PenaltyGroup& g = d.penalty_groups[0];
  ASSERT_EQ(g.range_penalties.size(), 2u);
  for (const auto& [l1, l2] : std::vector<std::pair<double, double>>{{1.0, 1.0}, {30.0, 0.2}, {0.01, 5.0}}) {
    Matrix full(36, 36, 0.0), range(g.rank, g.rank, 0.0);
    for (std::size_t e = 0; e < full.size(); ++e)
      full.data()[e] = l1 * d.penalties[0].data()[e] + l2 * d.penalties[1].data()[e];
    for (std::size_t e = 0; e < range.size(); ++e)
      range.data()[e] = l1 * g.range_penalties[0].data()[e] + l2 * g.range_penalties[1].data()[e];
    const auto [full_rank, full_log_det] = penalty_rank_logdet(full);
    const auto [range_rank, range_log_det] = penalty_rank_logdet(range);
    EXPECT_EQ(full_rank, g.rank);
    EXPECT_EQ(range_rank, g.rank);
    EXPECT_NEAR(range_log_det, full_log_det, 1e-9 * std::fabs(full_log_det)) << l1 << ", " << l2;
  }
}

TEST(AdditiveDesign, ColumnCheckPrecedesBuilding) {
  const Matrix x = sample_x(50, 3, 83);
  // Term 0 would fail (k = 2), but the column check of term 1 comes first.
  auto d = build_additive_design(x, {CrTerm{0, 2}, ReTerm{3}});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "Additive term 1 reads column 3 but x has only 3 columns");
  EXPECT_EQ(build_additive_design(x, {TensorTerm{0, 5, 4, 4}}).error().message(),
            "Additive term 0 reads column 5 but x has only 3 columns");
  EXPECT_EQ(build_additive_design(x, {ReTerm{1}, CrTerm{0, 2}}).error().message(), "CR spline needs k ≥ 3 (got 2)");
  EXPECT_EQ(build_additive_design(x, {TensorTerm{1, 1, 4, 4}}).error().message(),
            "Tensor term must have distinct margin columns (got col_a == col_b == 1)");
  EXPECT_EQ(build_additive_design(Matrix(0, 2), {ReTerm{1}}).error().message(), "Re basis: x is empty");
}

TEST(AdditiveDesign, SameColumnInSeveralTerms) {
  // A random effect beside a smooth of the same column is identifiable: the
  // ridge penalises every direction of its block.
  const Matrix x = sample_x(120, 2, 89);
  auto d = build_additive_design(x, {CrTerm{0, 5}, ReTerm{0}});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d.value().model_matrix.cols(), 1u + 4 + 120);
}

struct Unidentifiable {
  const char* name;
  std::vector<TermSpec> terms;
  const char* message;
};

class AdditiveIdentifiability : public ::testing::TestWithParam<Unidentifiable> {};

TEST_P(AdditiveIdentifiability, SharedUnpenalisedLinearFunctionIsRefused) {
  const Matrix x = sample_x(80, 3, 97);
  auto d = build_additive_design(x, GetParam().terms);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind(), ZelvoError::Kind::InvalidParameter);
  EXPECT_EQ(d.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdditiveIdentifiability,
    ::testing::Values(
        Unidentifiable{"CrTwice", {CrTerm{0, 5}, CrTerm{0, 7}},
                       "terms 0 and 1 both contain the unpenalised linear function of column 0"},
        Unidentifiable{"CrBesideCrStable", {CrTerm{1, 5}, ReTerm{2}, CrStableTerm{1, 5}},
                       "terms 0 and 2 both contain the unpenalised linear function of column 1"},
        Unidentifiable{"CrStableBesideCrAfterATensor", {TensorTerm{0, 1, 4, 4}, CrStableTerm{0, 5}, CrTerm{0, 6}},
                       "terms 1 and 2 both contain the unpenalised linear function of column 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvo
