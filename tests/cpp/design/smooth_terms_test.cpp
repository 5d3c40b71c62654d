#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "design/design_fixtures.hpp"
#include "design/smooth_terms.hpp"
#include "design/term_spec.hpp"
#include "fit/persistence.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

using testing::sample_x;

TensorTerm tensor(std::size_t a, std::size_t b, std::size_t k, MarginBasis bs_b, bool ti) {
  TensorTerm t;
  t.col_a = a;
  t.col_b = b;
  t.k_a = t.k_b = k;
  t.opt_b.bs = bs_b;
  t.interaction_only = ti;
  return t;
}

TensorTerm three_margins(std::size_t k) {
  TensorTerm t = tensor(0, 2, k, MarginBasis::Cr, false);
  t.has_c = true;
  t.col_c = 3;
  t.k_c = k;
  t.opt_c.bs = MarginBasis::Cc;
  return t;
}

struct KindCase {
  std::string name;
  std::vector<TermSpec> terms;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t num_penalties;
};

// x: column 0 on [0, 10], column 1 levels 0..4, columns 2 and 3 on [-1, 1].
const std::vector<KindCase> kCases = {
    {"cyclic", {CcTerm{0, 8, {}}}, {{1, 7}}, 1},
    {"cyclic_with_period", {CcTerm{0, 8, {true, -1.0, 11.0}}}, {{1, 7}}, 1},
    {"te_cr_cc", {tensor(0, 2, 5, MarginBasis::Cc, false)}, {{1, 20}}, 2},
    {"ti_cr_cr", {tensor(0, 2, 5, MarginBasis::Cr, true)}, {{1, 17}}, 2},
    {"te_three", {three_margins(4)}, {{1, 48}}, 3},
    {"numeric_by", {ByTerm{0, 2, BySmooth::Cr, 6, {}, false, false}}, {{1, 7}}, 1},
    {"factor_by", {ByTerm{0, 1, BySmooth::Cr, 6, {}, true, false}}, {{1, 26}}, 5},
    {"factor_by_shared", {ByTerm{0, 1, BySmooth::Cc, 6, {}, true, true}}, {{1, 21}}, 1},
    {"random_slopes", {ByTerm{1, 2, BySmooth::Re, 0, {}, false, false}}, {{1, 6}}, 1},
    {"fs", {FsTerm{0, 1, 5}}, {{1, 26}}, 2},
    {"tp", {TpTerm{2, 3, 12, 2000}}, {{1, 12}}, 1},
    {"tp_on_a_subset", {TpTerm{3, 0, 8, 50}}, {{1, 8}}, 1},
};

class NewTermKinds : public ::testing::TestWithParam<KindCase> {};

// The predictor rebuilds the fitted model matrix bit for bit, also from a
// column-major copy of x, and after a trip through the model frame.
TEST_P(NewTermKinds, PredictorRebuildsTheModelMatrixExactly) {
  const KindCase& c = GetParam();
  const Matrix x = sample_x(230, 4, 91);
  auto built = build_additive_design(x, c.terms);
  ASSERT_TRUE(built.ok()) << built.error().message();
  const Design& d = built.value();
  const auto& additive = std::get<AdditivePredictor>(d.predictor.value);
  EXPECT_EQ(additive.term_col_ranges, c.ranges);
  EXPECT_EQ(d.penalties.size(), c.num_penalties);
  auto again = evaluate_predictor(d.predictor, x);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again.value(), d.model_matrix);
  const testing::ColumnMajor strided(x);
  auto from_strided = evaluate_predictor(d.predictor, strided.view);
  ASSERT_TRUE(from_strided.ok());
  EXPECT_EQ(from_strided.value(), d.model_matrix);

  FittedGam fit;
  fit.predictor = d.predictor;
  const std::size_t p = d.model_matrix.cols();
  fit.beta = Vector(p, 0.25);
  fit.vcov = Matrix::identity(p);
  fit.rho = fit.lambda = fit.edf_per_term = Vector(c.num_penalties, 1.0);
  auto frame = serialize(fit);
  ASSERT_TRUE(frame.ok());
  auto loaded = deserialize(frame.value().data(), frame.value().size());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded.value().predictor == d.predictor);
  EXPECT_EQ(serialize(loaded.value()).value(), frame.value());
}

INSTANTIATE_TEST_SUITE_P(Kinds, NewTermKinds, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Smooth columns sum to zero over the training rows (each level's own rows
// for a factor by), which makes them identifiable next to the intercept and
// the factor's main effect.
TEST(NewTermKinds, CentringIsPerTermAndPerLevel) {
  const Matrix x = sample_x(300, 4, 93);
  const Design cc = build_additive_design(x, {CcTerm{0, 9, {}}}).value();
  for (std::size_t c = 1; c < cc.model_matrix.cols(); ++c) {
    double sum = 0.0;
    for (std::size_t r = 0; r < 300; ++r) sum += cc.model_matrix(r, c);
    EXPECT_NEAR(sum, 0.0, 1e-11) << "column " << c;
  }
  const Design by = build_additive_design(x, {ByTerm{0, 1, BySmooth::Cr, 6, {}, true, false}}).value();
  for (std::size_t c = 1; c < by.model_matrix.cols(); ++c) {
    const double level = static_cast<double>((c - 1) / 5);
    double sum = 0.0;
    for (std::size_t r = 0; r < 300; ++r) {
      if (x(r, 1) != level) EXPECT_EQ(by.model_matrix(r, c), 0.0);
      sum += by.model_matrix(r, c);
    }
    EXPECT_NEAR(sum, 0.0, 1e-11) << "column " << c;
  }
  // A cyclic term is fully penalised after centring; fs penalises every direction.
  EXPECT_EQ(cc.penalty_ranks[0], 7u);
  const Design fs = build_additive_design(x, {FsTerm{0, 1, 5}}).value();
  EXPECT_EQ(fs.penalty_null_dim, 1u);  // the intercept alone
}

TEST(NewTermKinds, RefusesBadInputWithMessages) {
  Matrix x = sample_x(50, 4, 95);
  x(7, 1) = std::nan("");
  const auto by = build_additive_design(x, {ByTerm{0, 1, BySmooth::Cr, 6, {}, true, false}});
  ASSERT_FALSE(by.ok());
  EXPECT_EQ(by.error().message(), "the by variable (column 1) must not hold missing values; got NaN at row 7");
  TensorTerm same = three_margins(4);
  same.col_c = 0;
  const auto te = build_additive_design(sample_x(50, 4, 95), {same});
  ASSERT_FALSE(te.ok());
  EXPECT_EQ(te.error().message(), "Tensor term must have distinct margin columns (got col_c == 0)");
  const auto cc = build_additive_design(sample_x(50, 4, 95), {CcTerm{0, 8, {true, 0.0, 5.0}}});
  ASSERT_FALSE(cc.ok());
  EXPECT_NE(cc.error().message().find("period (0, 5) does not contain the data"), std::string::npos);
}

TEST(NullSpacePenalty, ProjectsOntoTheUnpenalisedDirections) {
  // diag(2, 0, 3) leaves the second axis unpenalised.
  Matrix s(3, 3, 0.0);
  s(0, 0) = 2.0;
  s(2, 2) = 3.0;
  const Matrix n = null_space_penalty(s);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(n(i, j), i == 1 && j == 1 ? 1.0 : 0.0, 1e-15);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// s(x) + te(x, z): the tensor gives up the straight line in x that the
// earlier smooth already holds; its block is orthogonal to the centred x.
TEST(SideConstraints, TensorAfterASmoothOfItsColumnDropsTheSharedLine) {
  const Matrix x = testing::sample_x(260, 4, 97);
  TensorTerm te;
  te.col_a = 0;
  te.col_b = 2;
  te.k_a = te.k_b = 5;
  auto built = build_additive_design(x, {CrTerm{0, 8}, te});
  ASSERT_TRUE(built.ok()) << built.error().message();
  const Design& d = built.value();
  const auto& additive = std::get<AdditivePredictor>(d.predictor.value);
  EXPECT_EQ(additive.term_col_ranges[1], (std::pair<std::size_t, std::size_t>{8, 31}));  // 24 - 1 columns
  double mean = 0.0;
  for (std::size_t r = 0; r < 260; ++r) mean += x(r, 0) / 260.0;
  for (std::size_t c = 8; c < 31; ++c) {
    double inner = 0.0, norm = 0.0;
    for (std::size_t r = 0; r < 260; ++r) {
      inner += (x(r, 0) - mean) * d.model_matrix(r, c);
      norm += d.model_matrix(r, c) * d.model_matrix(r, c);
    }
    EXPECT_NEAR(inner, 0.0, 1e-10 * std::sqrt(norm) * 260) << "column " << c;
  }
  EXPECT_EQ(evaluate_predictor(d.predictor, x).value(), d.model_matrix);
  // The unpenalised directions: intercept, the line in x (once), the line
  // in z and the bilinear term of the tensor.
  EXPECT_EQ(d.penalty_null_dim, 4u);
  // Two tensors sharing a margin: the later one gives up that margin's line.
  TensorTerm other;
  other.col_a = 3;
  other.col_b = 2;
  other.k_a = other.k_b = 4;
  auto both = build_additive_design(x, {te, other});
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(std::get<AdditivePredictor>(both.value().predictor.value).term_col_ranges[1].second, 25u + 14u);
  // Written the other way round, the tensor still gives up the line: the
  // same columns, the same unpenalised directions.
  const auto reversed = build_additive_design(x, {te, CrTerm{0, 8}});
  ASSERT_TRUE(reversed.ok()) << reversed.error().message();
  EXPECT_EQ(std::get<AdditivePredictor>(reversed.value().predictor.value).term_col_ranges[0],
            (std::pair<std::size_t, std::size_t>{1, 24}));
  EXPECT_EQ(reversed.value().penalty_null_dim, 4u);
  // So does a thin-plate smooth beside a smooth of one of its columns.
  const auto tp = build_additive_design(x, {TpTerm{0, 2, 12, 2000}, CrTerm{0, 8}});
  ASSERT_TRUE(tp.ok()) << tp.error().message();
  EXPECT_EQ(std::get<AdditivePredictor>(tp.value().predictor.value).term_col_ranges[0],
            (std::pair<std::size_t, std::size_t>{1, 11}));
  EXPECT_EQ(evaluate_predictor(tp.value().predictor, x).value(), tp.value().model_matrix);
  // Two smooths of one column that both hold its line stay refused.
  const auto twice = build_additive_design(x, {CrTerm{0, 8}, CrStableTerm{0, 6}});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "terms 0 and 1 both contain the unpenalised linear function of column 0");
}

}  // namespace
}  // namespace zelvo
