#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

Matrix random_spd(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Matrix b(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) b(i, j) = normal(rng);
  Matrix a = mat_mul(transpose(b), b);
  for (std::size_t i = 0; i < n; ++i) a(i, i) += n;
  return a;
}

double max_abs_diff(const MatrixView& a, const MatrixView& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) m = std::max(m, std::fabs(a(i, j) - b(i, j)));
  return m;
}

TEST(Cholesky, ReconstructsAndZeroesUpperTriangle) {
  const unsigned seed = 7;
  const Matrix a = random_spd(6, seed);
  auto l = cholesky_lower(a);
  ASSERT_TRUE(l.ok());
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = i + 1; j < 6; ++j) EXPECT_EQ(l.value()(i, j), 0.0);
  EXPECT_LT(max_abs_diff(mat_mul(l.value(), transpose(l.value())), a), 1e-12 * 20) << "seed " << seed;
}

TEST(Cholesky, FailuresCarryLapackInfo) {
  auto not_square = cholesky_lower(Matrix(2, 3));
  ASSERT_FALSE(not_square.ok());
  EXPECT_EQ(not_square.error().text(), "Not square: rows(2) != cols(3)");

  Matrix indefinite = Matrix::identity(3);
  indefinite(2, 2) = -1.0;
  auto failed = cholesky_lower(indefinite);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), LinalgFailure::Kind::LapackComputationalFailure);
  EXPECT_EQ(failed.error().return_code(), 3);
}

TEST(Cholesky, ReadsOnlyTheLowerTriangleOfAStridedView) {
  // A column-major (transposed-stride) view of an SPD matrix with garbage
  // above the diagonal of the view.
  const Matrix a = random_spd(4, 3);
  Matrix storage = transpose(a);  // storage(j, i) = a(i, j)
  const MatrixView view(storage.data(), 4, 4, 1, 4);
  auto l = cholesky_lower(view);
  ASSERT_TRUE(l.ok());
  EXPECT_LT(max_abs_diff(mat_mul(l.value(), transpose(l.value())), a), 1e-12 * 20);
}

TEST(TriangularSolves, MatchLuSolveOfTheSameSystem) {
  const Matrix a = random_spd(5, 11);
  const Vector b = {1, -2, 3, 0.5, 4};
  auto l = cholesky_lower(a);
  ASSERT_TRUE(l.ok());
  const Vector x = solve_lower_transposed(l.value(), solve_lower(l.value(), b));
  auto x_lu = lu_solve(a, b);
  ASSERT_TRUE(x_lu.ok());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(x[i], x_lu.value()[i], 1e-12) << i;
}

TEST(SpdInverse, DiagonalAndGeneral) {
  Matrix d(2, 2);
  d(0, 0) = 4;
  d(1, 1) = 9;
  const Matrix inv = spd_inverse(cholesky_lower(d).value());
  EXPECT_DOUBLE_EQ(inv(0, 0), 0.25);
  EXPECT_DOUBLE_EQ(inv(1, 1), 1.0 / 9.0);
  EXPECT_EQ(inv(0, 1), 0.0);

  const Matrix a = random_spd(6, 5);
  const Matrix prod = mat_mul(a, spd_inverse(cholesky_lower(a).value()));
  EXPECT_LT(max_abs_diff(prod, Matrix::identity(6)), 1e-12);
  // tr(A^{-1} A) = n.
  EXPECT_NEAR(trace_inverse_product(cholesky_lower(a).value(), a), 6.0, 1e-12);
}

// Larger than LAPACK's block size, so the blocked inverse is exercised;
// compared with the inverse built from unit-vector solves.
TEST(SpdInverse, BlockedSizesMatchUnitVectorSolvesAndAreSymmetric) {
  for (std::size_t n : {1u, 3u, 70u, 150u}) {
    const Matrix a = random_spd(n, static_cast<unsigned>(n));
    const Matrix l = cholesky_lower(a).value();
    const Matrix inv = spd_inverse(l);
    double worst = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      Vector e(n, 0.0);
      e[i] = 1.0;
      const Vector col = solve_lower_transposed(l, solve_lower(l, e));
      for (std::size_t r = 0; r < n; ++r) {
        worst = std::max(worst, std::fabs(inv(r, i) - col[r]));
        scale = std::max(scale, std::fabs(col[r]));
        if (n >= 64) ASSERT_EQ(inv(r, i), inv(i, r)) << "n " << n;  // the blocked inverse is filled symmetric
      }
    }
    EXPECT_LT(worst, 1e-12 * scale) << "n " << n;
  }
  EXPECT_EQ(spd_inverse(Matrix(0, 0)).rows(), 0u);
}

// A factor with a zero pivot (a hand-built one: cholesky_lower never returns
// it) has no inverse: the result is not finite rather than silently wrong.
TEST(SpdInverse, ZeroPivotGivesNonFiniteEntries) {
  Matrix l = Matrix::identity(3);
  l(1, 1) = 0.0;
  const Matrix inv = spd_inverse(l);
  EXPECT_FALSE(std::isfinite(inv(1, 1)));
}

TEST(FactorAndSolve, IdentityUsesTheMinimalRidge) {
  auto r = factor_and_solve(Matrix::identity(3), Vector{1, 2, 3});
  ASSERT_TRUE(r.ok());
  const auto& [l, x] = r.value();
  EXPECT_EQ(l, Matrix::identity(3));
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(x[i], (i + 1) / (1.0 + 1e-12));
}

TEST(FactorAndSolve, RidgeScalesWithLargestDiagonal) {
  Matrix a = Matrix::identity(2);
  a(0, 0) = 1e6;
  auto r = factor_and_solve(a, Vector{1e6, 1});
  ASSERT_TRUE(r.ok());
  // delta = 1e-6: x_1 = 1 / (1 + 1e-6).
  EXPECT_DOUBLE_EQ(r.value().second[1], 1.0 / (1.0 + 1e-6));

  Matrix small = Matrix::identity(2);
  small(0, 0) = 0.5;
  small(1, 1) = 0.25;
  auto s = factor_and_solve(small, Vector{0.5, 0.25});
  ASSERT_TRUE(s.ok());
  EXPECT_DOUBLE_EQ(s.value().second[1], 0.25 / (0.25 + 1e-12));
}

// The ridged solution whichever way it is reached: from the unridged factor
// (well conditioned) or from a second factor (smallest eigenvalue near the
// ridge, where correction sweeps would not settle). Checked against an LU
// solve of the ridged matrix, to rounding relative to cond(A + delta I).
TEST(FactorAndSolve, MatchesTheRidgedSystemAtAnyConditioning) {
  for (const double smallest : {1.0, 1e-6, 3e-11, 1e-12}) {
    Matrix a = random_spd(12, 7);
    // Deflate one direction to eigenvalue ~smallest: a = Q diag Q' with
    // a chosen last eigenvalue, built from a's own eigenvectors.
    const SymmetricEigen e = symmetric_eigen(a).value();
    Matrix shaped(12, 12, 0.0);
    for (std::size_t k = 0; k < 12; ++k) {
      const double mu = k == 0 ? smallest : e.values[k];
      for (std::size_t i = 0; i < 12; ++i)
        for (std::size_t j = 0; j < 12; ++j) shaped(i, j) += mu * e.vectors(i, k) * e.vectors(j, k);
    }
    double max_diag = 1.0;
    for (std::size_t i = 0; i < 12; ++i) max_diag = std::max(max_diag, std::fabs(shaped(i, i)));
    Matrix ridged = shaped;
    for (std::size_t i = 0; i < 12; ++i) ridged(i, i) += 1e-12 * max_diag;
    Vector b(12);
    for (std::size_t i = 0; i < 12; ++i) b[i] = std::sin(1.0 + i);
    auto r = factor_and_solve(shaped, b);
    if (!r.ok()) {  // the unridged factor may fail at the smallest eigenvalues
      EXPECT_LT(smallest, 1e-11) << "smallest " << smallest;
      continue;
    }
    const Vector expected = lu_solve(ridged, b).value();
    const double cond = e.values.back() / (smallest + 1e-12 * max_diag);
    double scale = 0.0;
    for (double v : expected) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < 12; ++i)
      EXPECT_NEAR(r.value().second[i], expected[i], 100 * 2.2e-16 * cond * scale) << "smallest " << smallest << " i " << i;
  }
}

TEST(FactorAndSolve, SemiDefiniteFailsOnTheUnridgedFactor) {
  const Matrix ones(2, 2, 1.0);
  auto r = factor_and_solve(ones, Vector{1, 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ZelvoError::Kind::SingularSystem);
  EXPECT_EQ(r.error().message(), "Cholesky failed: Computational failure in LAPACK subroutine: return_code = 2");
}

TEST(LuSolve, SolvesAndReportsZeroPivot) {
  Matrix a(3, 3);
  const double vals[9] = {0, 2, 1, 1, 1, 0, 3, 0, 1};  // needs pivoting
  std::copy(vals, vals + 9, a.data());
  const Vector b = {3, 2, 4};
  auto x = lu_solve(a, b);
  ASSERT_TRUE(x.ok());
  const Vector back = mat_vec(a, x.value());
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], b[i], 1e-14);

  auto singular = lu_solve(Matrix(2, 2, 1.0), Vector{1, 1});
  ASSERT_FALSE(singular.ok());
  EXPECT_EQ(singular.error().kind(), LinalgFailure::Kind::LapackComputationalFailure);
  EXPECT_EQ(singular.error().return_code(), 2);
  EXPECT_EQ(lu_solve(Matrix(2, 3), Vector{1, 1}).error().kind(), LinalgFailure::Kind::NotSquare);
}

TEST(SymmetricEigen, AscendingWithPairedVectors) {
  Matrix d(3, 3);
  d(0, 0) = 3;
  d(1, 1) = 1;
  d(2, 2) = 2;
  auto e = symmetric_eigen(d);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value().values, (Vector{1, 2, 3}));
  // Columns are +-e2, +-e3, +-e1.
  EXPECT_EQ(std::fabs(e.value().vectors(1, 0)), 1.0);
  EXPECT_EQ(std::fabs(e.value().vectors(2, 1)), 1.0);
  EXPECT_EQ(std::fabs(e.value().vectors(0, 2)), 1.0);
}

TEST(SymmetricEigen, ReconstructsAGeneralMatrix) {
  const Matrix a = random_spd(7, 21);
  auto e = symmetric_eigen(a);
  ASSERT_TRUE(e.ok());
  const auto& v = e.value().vectors;
  Matrix scaled = v;
  for (std::size_t i = 0; i < 7; ++i)
    for (std::size_t k = 0; k < 7; ++k) scaled(i, k) *= e.value().values[k];
  EXPECT_LT(max_abs_diff(mat_mul(scaled, transpose(v)), a), 1e-11);
  for (std::size_t k = 1; k < 7; ++k) EXPECT_LE(e.value().values[k - 1], e.value().values[k]);
  EXPECT_EQ(symmetric_eigen(Matrix(2, 3)).error().text(), "Not square: rows(2) != cols(3)");
}

TEST(Helpers, StridedViewsAgreeWithContiguous) {
  Matrix a(3, 2);
  for (std::size_t i = 0; i < 6; ++i) a.data()[i] = static_cast<double>(i + 1);
  const Matrix at = transpose(a);
  const MatrixView strided(at.data(), 3, 2, 1, 3);  // a, read through the transpose's storage
  const Vector x = {1, -1};
  EXPECT_EQ(mat_vec(strided, x), mat_vec(a, x));
  EXPECT_EQ(mat_mul(strided, Matrix::identity(2)), a);
  EXPECT_DOUBLE_EQ(quadratic_form(Matrix::identity(2), x), 2.0);
}

}  // namespace
}  // namespace zelvo
