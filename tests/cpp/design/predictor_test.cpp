/*
 * Tests evaluate_predictor. Predictors stored by each design builder must reproduce the training
 * model matrix bit for bit, evaluation must ignore extra columns and accept values outside the
 * training data, and malformed or hand-edited predictors must be refused with InvalidParameter and
 * an exact message. Builders and damaged predictors come from parameter tables, and sample_tensor
 * supplies a real TensorPredictor that cases then alter field by field.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "basis/cr_spline.hpp"
#include "design/design.hpp"
#include "design/design_fixtures.hpp"
#include "design/term_spec.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

using testing::sample_x;

// ---- exact reproduction at the training x ----

struct BuilderCase {
  std::string name;
  // Takes a view, so the same builder can be fed the column-major copy.
  std::function<Result<Design>(const MatrixView&)> build;
  // The re builder reads column 0 of what it sees, so starting at column 1 points it at the level
  // column of sample_x.
  std::size_t first_col = 0;  // the design sees x from this column on
};

MatrixView from_column(const MatrixView& x, std::size_t first) {
  // Moves the data pointer by first · col_stride and keeps both strides, so it works for either
  // layout. For the column-major copy col_stride is n, so first = 1 skips n values.
  return MatrixView(x.data + static_cast<std::ptrdiff_t>(first) * x.col_stride, x.rows, x.cols - first, x.row_stride,
                    x.col_stride);
}

class PredictorAtTrainingX : public ::testing::TestWithParam<BuilderCase> {};

// Built from a column-major view, evaluated from a row-major copy: only the
// values of x matter. n = 5001 spans several blocks of rows and a partial one.
TEST_P(PredictorAtTrainingX, ReproducesModelMatrixBitForBit) {
  const unsigned seed = 97;
  const Matrix x = sample_x(5001, 5, seed);
  const testing::ColumnMajor strided(x);
  const std::size_t first = GetParam().first_col;
  auto built = GetParam().build(from_column(strided.view, first));
  ASSERT_TRUE(built.ok()) << built.error().message();
  // Evaluation uses the row-major original, so matching values alone must give the same matrix.
  auto again = evaluate_predictor(built.value().predictor, from_column(x, first));
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Matrix == compares exactly; the seed is printed to reproduce a failure.
  EXPECT_TRUE(again.value() == built.value().model_matrix) << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(
    Designs, PredictorAtTrainingX,
    ::testing::Values(BuilderCase{"cr", [](const MatrixView& x) { return build_cr_design(x, 10); }},
                      BuilderCase{"re", [](const MatrixView& x) { return build_re_design(x); }, 1},
                      BuilderCase{"cr_stable", [](const MatrixView& x) { return build_cr_stable_design(x, 7); }},
                      BuilderCase{"additive_all_kinds",
                                  [](const MatrixView& x) {
                                    // The terms read columns 0 through 4, covering every kind in
                                    // one design.
                                    return build_additive_design(
                                        x, {CrTerm{0, 10}, ReTerm{1}, TensorTerm{2, 3, 5, 4}, CrStableTerm{4, 6}});
                                  }},
                      BuilderCase{"additive_tensor_first", [](const MatrixView& x) {
                                    // A tensor term placed first checks that term order does not
                                    // matter to the predictor layout.
                                    return build_additive_design(x, {TensorTerm{2, 0, 3, 6}, CrTerm{1, 4}});
                                  }}),
    [](const auto& info) { return info.param.name; });

TEST(PredictorEvaluation, ChunkedBlocksEqualPlainProduct) {
  const Matrix x = sample_x(4500, 1, 101);
  const Design d = build_cr_design(x, 8).value();
  const auto& p = std::get<CrPredictor>(d.predictor.value);
  // The model matrix is compared with a plain full-size product; the 1e-14 tolerance allows
  // rounding differences from evaluating in blocks.
  const Matrix plain = with_intercept(mat_mul(cr_basis(p.knots, x.view().column(0)), p.centring));
  EXPECT_LT(testing::max_abs_diff(plain, d.model_matrix), 1e-14);
}

TEST(PredictorEvaluation, NewDataAndIgnoredColumns) {
  const Matrix x = sample_x(100, 1, 103);
  const Predictor cr = build_cr_design(x, 6).value().predictor;
  Matrix wide(4, 3, 5.0), narrow(4, 1);
  // Rows take values -3, 2, 7 and 12, so two lie outside the [0, 10] training range; the extra 5.0
  // columns of wide are not read.
  for (std::size_t r = 0; r < 4; ++r) wide(r, 0) = narrow(r, 0) = -3.0 + 5.0 * r;  // inside and outside the knots
  EXPECT_EQ(evaluate_predictor(cr, wide).value(), evaluate_predictor(cr, narrow).value());

  const Predictor re = RePredictor{{1, 2, 3}};
  const Matrix at = evaluate_predictor(re, Matrix(1, 1, 2.5)).value();
  // 2.5 matches none of the levels 1, 2, 3, so all indicators are 0 and only the intercept is 1.
  EXPECT_EQ(at, with_intercept(Matrix(1, 3, 0.0)));
  // Zero rows still give the intercept plus one column per level, 4 in all.
  EXPECT_EQ(evaluate_predictor(re, Matrix(0, 1)).value().cols(), 4u);
}

// ---- errors ----

void expect_invalid(const Predictor& p, const Matrix& x, const std::string& message) {
  auto r = evaluate_predictor(p, x);
  ASSERT_FALSE(r.ok()) << "expected: " << message;
  EXPECT_EQ(r.error().kind(), ZelvoError::Kind::InvalidParameter);
  EXPECT_EQ(r.error().message(), message);
}

TensorPredictor sample_tensor() {
  const Matrix x = sample_x(80, 2, 107);
  const Design d = build_additive_design(x, {TensorTerm{0, 1, 4, 3}}).value();
  // Unwraps the only term of a one-term additive design into a standalone tensor predictor.
  return std::get<TensorPredictor>(std::get<AdditivePredictor>(d.predictor.value).term_predictors[0].value);
}

TEST(PredictorEvaluation, TopLevelTensorMatchesItsAdditiveBlock) {
  const Matrix x = sample_x(80, 2, 107);
  const Design d = build_additive_design(x, {TensorTerm{0, 1, 4, 3}}).value();
  // Evaluated alone, the tensor predictor yields the same matrix, intercept included, as the
  // one-term additive design.
  EXPECT_EQ(evaluate_predictor(sample_tensor(), x).value(), d.model_matrix);
}

TEST(PredictorErrors, NarrowX) {
  TensorPredictor t = sample_tensor();
  // Column 4 lies beyond the two columns of the test x.
  t.col_b = 4;
  expect_invalid(t, Matrix(3, 2, 0.5), "TensorPredictor: term reads columns (0, 4) but x has only 2 columns");

  AdditivePredictor a;
  a.term_predictors = {RePredictor{{1}}, RePredictor{{2}}};
  a.cols_used = {{0}, {3}};
  a.term_col_ranges = {{1, 2}, {2, 3}};
  // Term 1 lists column 3, but x has only columns 0..2.
  expect_invalid(a, Matrix(2, 3, 1.0), "AdditivePredictor: term 1 expects column 3 but x has only 3 columns");
  // Inside an additive predictor the additive check fires first.
  a.term_predictors[1] = t;
  a.cols_used[1] = {0, 4};
  // The additive check of cols_used rejects column 4 before the tensor's own column check runs.
  expect_invalid(a, Matrix(2, 2, 1.0), "AdditivePredictor: term 1 expects column 4 but x has only 2 columns");
}

TEST(PredictorErrors, StoredKnotsAreCheckedAtEvaluation) {
  const Design d = build_cr_stable_design(sample_x(60, 1, 109), 5).value();
  CrStablePredictor st = std::get<CrStablePredictor>(d.predictor.value);
  // Swapping two knots breaks strict ordering; stored knots are checked again at each evaluation.
  std::swap(st.knots[1], st.knots[2]);
  expect_invalid(st, Matrix(2, 1, 0.5), "CR spline knots must be strictly increasing");
  CrPredictor cr{st.knots, st.centring};
  expect_invalid(cr, Matrix(2, 1, 0.5), "CR spline knots must be strictly increasing");
  cr.knots = {0.0, 1.0};
  expect_invalid(cr, Matrix(2, 1, 0.5), "CR spline needs k ≥ 3 (got 2)");

  TensorPredictor t = sample_tensor();
  TensorPredictor bad_a = t, bad_b = t;
  // Repeating the first knot breaks ordering in margin a; cutting margin b to two knots is below
  // the minimum of three.
  bad_a.knots_a[0] = bad_a.knots_a[1];
  bad_b.knots_b.resize(2);
  expect_invalid(bad_a, Matrix(2, 2, 0.5), "invalid stored knots_a");
  expect_invalid(bad_b, Matrix(2, 2, 0.5), "invalid stored knots_b");
}

// Damaged or hand-made predictors whose stored matrices disagree are
// refused before anything is read.
struct DamagedCase {
  std::string name;
  Predictor predictor;
  std::size_t num_cols;
  std::string message;
};

class PredictorDamaged : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(PredictorDamaged, RefusedWithMessage) {
  const DamagedCase& c = GetParam();
  expect_invalid(c.predictor, Matrix(3, c.num_cols, 0.25), c.message);
}

std::vector<DamagedCase> damaged_cases() {
  const Vector knots = {0, 1, 2, 3};
  // Four knots require a 4 × 3 centring; z has that shape, so only the field named in each case is
  // wrong.
  const Matrix z = Matrix(4, 3, 0.1);
  // Margins of 4 and 3 knots give 12 tensor columns, hence the required row counts 4, 3 and 12
  // below.
  TensorPredictor t = sample_tensor();  // k_a = 4, k_b = 3
  TensorPredictor t_xp_a = t, t_xp_b = t, t_centring = t;
  t_xp_a.xp_a = Matrix::identity(3);
  t_xp_b.xp_b = Matrix(3, 4);
  t_centring.centring = Matrix(11, 11);
  // count_mismatch has no cols_used, empty_cols lists no column for its term, and nested places an
  // additive predictor inside another.
  AdditivePredictor count_mismatch, empty_cols, nested;
  count_mismatch.term_predictors = {CrPredictor{knots, z}};
  empty_cols.term_predictors = {CrPredictor{knots, z}};
  empty_cols.cols_used = {{}};
  nested.term_predictors = {AdditivePredictor{}};
  nested.cols_used = {{0}};
  return {
      {"cr_centring_rows", CrPredictor{knots, Matrix(3, 3)}, 1, "CrPredictor: centring must be (4, 3); got (3, 3)"},
      {"cr_centring_cols", CrPredictor{knots, Matrix(4, 5)}, 1, "CrPredictor: centring must be (4, 3); got (4, 5)"},
      {"cr_no_columns", CrPredictor{knots, z}, 0, "CrPredictor: x has no columns"},
      {"re_no_columns", RePredictor{{1, 2}}, 0, "RePredictor: x has no columns"},
      {"stable_centring", CrStablePredictor{knots, Matrix(2, 3), Matrix(3, 3)}, 1,
       "CrStablePredictor: centring must be (4, 3); got (2, 3)"},
      {"stable_reparam_v", CrStablePredictor{knots, z, Matrix(3, 2)}, 1,
       "CrStablePredictor: reparam_v must be (3, 3); got (3, 2)"},
      {"stable_no_columns", CrStablePredictor{knots, z, Matrix(3, 3)}, 0, "CrStablePredictor: x has no columns"},
      {"tensor_xp_a", t_xp_a, 2, "TensorPredictor: xp_a must have 4 rows and at most as many columns; got (3, 3)"},
      {"tensor_xp_b", t_xp_b, 2, "TensorPredictor: xp_b must have 3 rows and at most as many columns; got (3, 4)"},
      {"tensor_centring", t_centring, 2, "TensorPredictor: centring must have 12 rows and at most as many columns; got (11, 11)"},
      {"additive_cols_used_count", count_mismatch, 1, "AdditivePredictor: cols_used has 0 entries for 1 terms"},
      {"additive_empty_cols_used", empty_cols, 1, "AdditivePredictor: term 0 lists no columns"},
      {"additive_nested", nested, 1, "an additive predictor cannot be a term of another predictor"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, PredictorDamaged, ::testing::ValuesIn(damaged_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo
