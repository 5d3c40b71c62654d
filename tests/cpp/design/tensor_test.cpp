/*
 * Tests the two-margin tensor term builder. Its penalties are compared with Z' (Sa ⊗ I) Z and Z'
 * (I ⊗ Sb) Z, built from a plain Kronecker product and each margin's CR penalty scaled so its
 * largest eigenvalue is 1. The tests also check that the row-wise Kronecker product of the margin
 * bases has rows summing to one and that the centred block sums to zero. Further checks cover
 * error order, row_kron indexing, and the exchange of penalties when the margins are swapped.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "basis/cr_spline.hpp"
#include "design/design_fixtures.hpp"
#include "design/tensor.hpp"
#include "design/term_spec.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

using testing::max_abs_diff;
using testing::sample_x;

// Dense Kronecker product by the textbook formula (independent of the
// entry-by-entry assembly of the term builder).
Matrix kron(const Matrix& a, const Matrix& b) {
  // Entry (i, j) of a scales the block of b at rows i * b.rows() onward and columns j * b.cols()
  // onward.
  Matrix out(a.rows() * b.rows(), a.cols() * b.cols());
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < a.cols(); ++j)
      for (std::size_t p = 0; p < b.rows(); ++p)
        for (std::size_t q = 0; q < b.cols(); ++q) out(i * b.rows() + p, j * b.cols() + q) = a(i, j) * b(p, q);
  return out;
}

Matrix normalised_penalty(const Vector& knots) {
  Matrix s = cr_penalty(knots);
  // Takes the last of symmetric_eigen's values as the largest; the shape test then checks that
  // this gives exactly 1.
  const double top = symmetric_eigen(s).value().values.back();
  for (double& v : s.storage()) v /= top;
  return s;
}

TEST(TensorTerm, ShapesPenaltiesAndCentring) {
  const unsigned seed = 53;
  const Matrix x = sample_x(600, 4, seed);
  const TensorTermBlock t = build_tensor_term(x, 0, 2, 5, 4).value();
  const TensorPredictor& p = t.predictor;
  EXPECT_EQ(p.col_a, 0u);
  EXPECT_EQ(p.col_b, 2u);
  EXPECT_EQ(p.xp_a, Matrix::identity(5));
  EXPECT_EQ(p.xp_b, Matrix::identity(4));
  // 5 by 4 margin coefficients give 20 columns, and centring removes one, leaving 19.
  ASSERT_EQ(p.centring.rows(), 20u);
  ASSERT_EQ(p.centring.cols(), 19u);
  ASSERT_EQ(t.penalty_1.rows(), 19u);
  ASSERT_EQ(t.penalty_2.cols(), 19u);

  // Each margin penalty normalised to largest eigenvalue 1 and Kronecker-expanded.
  const Matrix sa = normalised_penalty(p.knots_a), sb = normalised_penalty(p.knots_b);
  EXPECT_NEAR(symmetric_eigen(sa).value().values.back(), 1.0, 1e-14);
  const Matrix& z = p.centring;
  const Matrix s1 = mat_mul(mat_mul(transpose(z), kron(sa, Matrix::identity(4))), z);
  const Matrix s2 = mat_mul(mat_mul(transpose(z), kron(Matrix::identity(5), sb)), z);
  EXPECT_LT(max_abs_diff(s1, t.penalty_1), 1e-14) << "seed " << seed;
  EXPECT_LT(max_abs_diff(s2, t.penalty_2), 1e-14) << "seed " << seed;

  // T rows sum to 1; the centred block sums to zero over the training rows.
  const Matrix tb = row_kron(cr_basis(p.knots_a, x.view().column(0)), cr_basis(p.knots_b, x.view().column(2)));
  Vector col_sums(19, 0.0);
  const Matrix block = mat_mul(tb, z);
  for (std::size_t r = 0; r < 600; ++r) {
    double row_sum = 0.0;
    for (std::size_t c = 0; c < 20; ++c) row_sum += tb(r, c);
    EXPECT_NEAR(row_sum, 1.0, 1e-13);
    for (std::size_t c = 0; c < 19; ++c) col_sums[c] += block(r, c);
  }
  for (double s : col_sums) EXPECT_NEAR(s, 0.0, 1e-11);
}

TEST(TensorTerm, EqualColumnsReportedBeforeKnots) {
  Matrix x = sample_x(30, 3, 2);
  // Column 2 is constant, so the duplicate-column error must be reported before knot placement,
  // which would fail on it.
  for (std::size_t r = 0; r < 30; ++r) x(r, 2) = 1.0;  // would fail knot placement
  auto t = build_tensor_term(x, 2, 2, 5, 5);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "Tensor term must have distinct margin columns (got col_a == col_b == 2)");
  // rfind with position 0 equal to 0 means the message starts with that text.
  EXPECT_EQ(build_tensor_term(x, 0, 2, 5, 5).error().message().rfind("a smooth needs a covariate with at least 3", 0),
            0u);
  // The margin columns are distinct here, so the k_a = 2 check is what fails.
  EXPECT_EQ(build_tensor_term(x, 0, 1, 2, 5).error().message(), "CR spline needs k ≥ 3 (got 2)");
}

TEST(RowKron, EntriesAndMarginSwapPermutation) {
  Matrix a(2, 3), b(2, 2);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t i = 0; i < 3; ++i) a(r, i) = 1.0 + r + 10.0 * i;
    for (std::size_t j = 0; j < 2; ++j) b(r, j) = -2.0 + 0.5 * r + 3.0 * j;
  }
  const Matrix ab = row_kron(a, b), ba = row_kron(b, a);
  ASSERT_EQ(ab.cols(), 6u);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 2; ++j) {
        EXPECT_EQ(ab(r, i * 2 + j), a(r, i) * b(r, j));
        // In ba the a index varies fastest, so a(r, i) b(r, j) sits at column j * 3 + i.
        EXPECT_EQ(ba(r, j * 3 + i), ab(r, i * 2 + j));
      }
}

TEST(TensorTerm, SwappingMarginsExchangesPenalties) {
  const Matrix x = sample_x(200, 3, 61);
  const TensorTermBlock ab = build_tensor_term(x, 0, 2, 4, 3).value();
  const TensorTermBlock ba = build_tensor_term(x, 2, 0, 3, 4).value();
  // Compare the full-coefficient penalties Z S Z' (independent of the centring basis).
  auto lift = [](const TensorTermBlock& t) {
    // Mapping back through Z S Z' removes the dependence on the centring basis, which differs
    // between the two orders.
    return mat_mul(mat_mul(t.predictor.centring, t.penalty_1), transpose(t.predictor.centring));
  };
  auto lift2 = [](const TensorTermBlock& t) {
    return mat_mul(mat_mul(t.predictor.centring, t.penalty_2), transpose(t.predictor.centring));
  };
  const Matrix p1 = lift(ab), q2 = lift2(ba);
  // Index i*3 + j in ab is j*4 + i in ba.
  double worst = 0.0;
  // For example i = 1, j = 2 is index 5 in ab (1 * 3 + 2) and index 9 in ba (2 * 4 + 1).
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t i2 = 0; i2 < 4; ++i2)
        for (std::size_t j2 = 0; j2 < 3; ++j2)
          worst = std::max(worst, std::fabs(p1(i * 3 + j, i2 * 3 + j2) - q2(j * 4 + i, j2 * 4 + i2)));
  EXPECT_LT(worst, 1e-13);
}

}  // namespace
}  // namespace zelvo
