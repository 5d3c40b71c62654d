/*
 * Tests sum_to_zero_transform. The parameterised cases check that the result Z is k by k-1, has
 * orthonormal columns and is orthogonal to c. A hand-worked two-entry case pins the exact entries,
 * and negligible constraints must give the leading identity columns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "numerics/linalg.hpp"
#include "transform/sum_to_zero.hpp"

namespace zelvo {
namespace {

struct ConstraintCase {
  std::string name;
  Vector c;
};

class SumToZeroTransform : public ::testing::TestWithParam<ConstraintCase> {};

// Z has orthonormal columns spanning the orthogonal complement of c.
TEST_P(SumToZeroTransform, OrthonormalAndOrthogonalToConstraint) {
  const Vector& c = GetParam().c;
  const std::size_t k = c.size();
  const Matrix z = sum_to_zero_transform(c);
  ASSERT_EQ(z.rows(), k);
  ASSERT_EQ(z.cols(), k - 1);
  const Matrix gram = mat_mul(transpose(z), z);
  double norm_c = 0.0;
  for (double v : c) norm_c += v * v;
  norm_c = std::sqrt(norm_c);
  for (std::size_t i = 0; i + 1 < k; ++i) {
    // The tolerance grows with k because each Gram entry sums k rounded products.
    for (std::size_t j = 0; j + 1 < k; ++j) EXPECT_NEAR(gram(i, j), i == j ? 1.0 : 0.0, 1e-14 * k);
    double ctz = 0.0;
    for (std::size_t m = 0; m < k; ++m) ctz += c[m] * z(m, i);
    // c'z scales with the size of c, so the tolerance also scales with |c| as well as k.
    EXPECT_NEAR(ctz, 0.0, 1e-14 * k * norm_c) << "column " << i;
  }
}

Vector random_vector(std::size_t k, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Vector v(k);
  for (double& x : v) x = normal(rng);
  return v;
}

// The cases vary the sign of the leading entry (including negative zero), the scale of c and the
// length, down to two entries.
INSTANTIATE_TEST_SUITE_P(Cases, SumToZeroTransform,
                         ::testing::Values(ConstraintCase{"positive_lead", {3, 1, 2, 5}},
                                           ConstraintCase{"negative_lead", {-3, 1, 2, 5}},
                                           ConstraintCase{"negative_zero_lead", {-0.0, 1, -2}},
                                           ConstraintCase{"column_sums_like", {120.5, 98.25, 130.0, 101.0, 50.25}},
                                           ConstraintCase{"random_12_seed_5", random_vector(12, 5)},
                                           ConstraintCase{"two_entries", {0.5, 0.5}}),
                         [](const auto& info) { return info.param.name; });

TEST(SumToZeroTransform, HouseholderEntries) {
  // c = (3, 4): |c| = 5, v = (8, 4), q = 80; Z = -(2/80) v * v_1 + e_1 = (-0.8, 0.6).
  const Matrix z = sum_to_zero_transform(Vector{3, 4});
  EXPECT_DOUBLE_EQ(z(0, 0), -0.8);
  EXPECT_DOUBLE_EQ(z(1, 0), 0.6);
}

TEST(SumToZeroTransform, NegligibleConstraintDropsLastColumn) {
  // Both an exactly zero vector and one with negligible norm must match exactly, not just to a
  // tolerance.
  for (const Vector& c : {Vector{0, 0, 0}, Vector{1e-17, 0, -1e-17}}) {
    const Matrix z = sum_to_zero_transform(c);
    Matrix expected(3, 2, 0.0);
    expected(0, 0) = expected(1, 1) = 1.0;
    EXPECT_EQ(z, expected);
  }
  // With one entry there is no orthogonal complement, so zero columns remain.
  EXPECT_EQ(sum_to_zero_transform(Vector{2.0}).cols(), 0u);
}

}  // namespace
}  // namespace zelvo
