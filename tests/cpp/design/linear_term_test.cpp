// Parametric (linear) terms of additive designs: layout, penalties, the
// predictor, and the refusal of columns the fit could not identify.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "design/design_fixtures.hpp"
#include "design/term_spec.hpp"

namespace zelvo {
namespace {

using testing::sample_x;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(LinearTerm, EntersItsColumnUnpenalised) {
  const Matrix x = sample_x(200, 4, 11);
  // Column ranges: cr with k = 8 gives 7 centred columns [1, 8); linear gives one; levels 0..4 of
  // column 1 give 5 indicators [9, 14); the last linear term gives [14, 15).
  const Design d = build_additive_design(x, {CrTerm{0, 8}, LinearTerm{2}, ReTerm{1}, LinearTerm{3}}).value();
  const auto& pred = std::get<AdditivePredictor>(d.predictor.value);
  EXPECT_EQ(pred.term_col_ranges, (Ranges{{1, 8}, {8, 9}, {9, 14}, {14, 15}}));
  EXPECT_EQ(pred.cols_used, (std::vector<std::vector<std::size_t>>{{0}, {2}, {1}, {3}}));
  ASSERT_EQ(d.penalties.size(), 2u);  // one per smooth term, none for the linear ones
  for (const Matrix& s : d.penalties) {
    for (std::size_t j = 0; j < s.cols(); ++j) {
      // Rows 8 and 14 are the linear columns, so no penalty touches them.
      EXPECT_EQ(s(8, j), 0.0);
      EXPECT_EQ(s(14, j), 0.0);
    }
  }
  // Intercept, the cr null space and the two linear columns are unpenalised.
  EXPECT_EQ(d.penalty_null_dim, 4u);
  for (std::size_t r = 0; r < 200; ++r) {
    EXPECT_EQ(d.model_matrix(r, 8), x(r, 2));  // no centring, no scaling
    EXPECT_EQ(d.model_matrix(r, 14), x(r, 3));
  }
  // Evaluating the stored predictor on the training x rebuilds the model matrix exactly.
  const Matrix rebuilt = evaluate_predictor(d.predictor, x).value();
  EXPECT_EQ(rebuilt, d.model_matrix);
}

TEST(LinearTerm, OnlyLinearTermsGiveNoPenalties) {
  const Matrix x = sample_x(50, 4, 12);
  const Design d = build_additive_design(x, {LinearTerm{2}, LinearTerm{3}}).value();
  EXPECT_TRUE(d.penalties.empty());
  // Intercept plus two linear columns, all unpenalised, so the null dimension equals the column
  // count.
  EXPECT_EQ(d.model_matrix.cols(), 3u);
  EXPECT_EQ(d.penalty_null_dim, 3u);
}

struct RefusalCase {
  std::string name;
  std::vector<TermSpec> terms;
  std::string message;
};

class LinearTermRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LinearTermRefusal, NamesTheTerm) {
  // Each case's terms hit one planted defect: column 4 is constant, column 5 is 3·column 2 − 1,
  // and row 7 of column 3 is NaN.
  Matrix x = sample_x(120, 6, 13);
  for (std::size_t r = 0; r < x.rows(); ++r) {
    x(r, 4) = 2.5;                   // constant
    x(r, 5) = 3.0 * x(r, 2) - 1.0;  // a combination of the intercept and column 2
  }
  x(7, 3) = std::numeric_limits<double>::quiet_NaN();
  const auto result = build_additive_design(x, GetParam().terms);
  ASSERT_FALSE(result.ok());
  // Every refusal is InvalidParameter, and the full message, naming term indices and columns, must
  // match exactly.
  EXPECT_EQ(result.error().kind(), ZelvoError::Kind::InvalidParameter);
  EXPECT_EQ(result.error().message(), GetParam().message);
}

// Column 6 is out of range because x has columns 0..5. In InSmoothNullSpace, the cr term on column
// 2 contains column 2's linear function, of which column 5 is an affine image. The tensor case
// shares column 2 through its second margin.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinearTermRefusal,
    ::testing::Values(
        RefusalCase{"ColumnOutOfRange", {CrTerm{0, 8}, LinearTerm{6}},
                    "Additive term 1 reads column 6 but x has only 6 columns"},
        RefusalCase{"NonFinite", {LinearTerm{3}},
                    "Additive term 0 (linear in column 3) needs finite values; got x=NaN at row 7"},
        RefusalCase{"SameColumnTwice", {LinearTerm{2}, CrTerm{0, 8}, LinearTerm{2}},
                    "Additive terms 0 and 2 both enter column 2 linearly, so their coefficients cannot be told "
                    "apart"},
        RefusalCase{"BesideCrOfItsColumn", {CrTerm{0, 8}, LinearTerm{0}},
                    "Additive terms 0 and 1 both contain the unpenalised linear function of column 0; the smooth "
                    "term already includes the linear effect, so drop the linear term"},
        RefusalCase{"BeforeCrStableOfItsColumn", {LinearTerm{2}, CrStableTerm{2, 6}},
                    "Additive terms 0 and 1 both contain the unpenalised linear function of column 2; the smooth "
                    "term already includes the linear effect, so drop the linear term"},
        RefusalCase{"BesideTensorMargin", {TensorTerm{0, 2, 4, 4}, LinearTerm{2}},
                    "Additive terms 0 and 1 both contain the unpenalised linear function of column 2; the smooth "
                    "term already includes the linear effect, so drop the linear term"},
        RefusalCase{"Constant", {CrTerm{0, 8}, LinearTerm{4}},
                    "Additive term 1 (linear in column 4) is constant on the data, so it cannot be told apart from "
                    "the intercept"},
        RefusalCase{"Collinear", {LinearTerm{2}, LinearTerm{5}},
                    "Additive term 1 (linear in column 5) is, on the data, a linear combination of the intercept, "
                    "the other linear terms and the unpenalised parts of the smooth terms, so its coefficient "
                    "cannot be identified"},
        RefusalCase{"InSmoothNullSpace", {CrTerm{2, 6}, LinearTerm{5}},
                    "Additive term 1 (linear in column 5) is, on the data, a linear combination of the intercept, "
                    "the other linear terms and the unpenalised parts of the smooth terms, so its coefficient "
                    "cannot be identified"}),
    [](const auto& info) { return info.param.name; });

TEST(LinearTerm, ReBesideLinearOfTheSameColumnIsIdentifiable) {
  // The random effect is penalised in full, so it leaves the linear function free.
  const Matrix x = sample_x(150, 2, 14);
  // Column 1 holds levels 0..4 that are also numeric, so it can enter both as a random effect and
  // linearly.
  EXPECT_TRUE(build_additive_design(x, {ReTerm{1}, LinearTerm{1}}).ok());
}

}  // namespace
}  // namespace zelvo
