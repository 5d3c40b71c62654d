// Smoothing parameters fixed by the caller: the sp conversion and its
// refusals, and the outer iteration over the free entries only.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "outer/fixed_rho.hpp"

namespace zelvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// V = 1/2 (rho - t)' A (rho - t) + 3 with a coupled A, counting evaluations.
struct Coupled {
  // A = [[2, 0.5], [0.5, 1]] is positive definite (determinant 1.75), so V has its single minimum
  // at rho = t, where V = 3.
  Matrix a{2, 2};
  Vector t{1.0, -2.0};
  int calls = 0;
  Coupled() {
    a(0, 0) = 2.0;
    a(0, 1) = a(1, 0) = 0.5;
    a(1, 1) = 1.0;
  }
  // The closure captures `this`: the Coupled object must outlive every use of the score, and
  // `calls` counts each evaluation. The gradient is A (rho - t).
  ScoreFunction score() {
    return [this](const VectorView& rho) -> Result<RemlScore> {
      ++calls;
      const double d0 = rho[0] - t[0], d1 = rho[1] - t[1];
      RemlScore s;
      s.value = 0.5 * (a(0, 0) * d0 * d0 + 2 * a(0, 1) * d0 * d1 + a(1, 1) * d1 * d1) + 3.0;
      s.gradient = {a(0, 0) * d0 + a(0, 1) * d1, a(1, 0) * d0 + a(1, 1) * d1};
      return s;
    };
  }
};

TEST(FixedRhoFromSp, PositiveFixesNanAndNegativeEstimate) {
  // 2.0 fixes log(2). NaN, -1 and -infinity all leave their entry free.
  const Vector sp{2.0, kNaN, -1.0, -kInf};
  const FixedRho fixed = fixed_rho_from_sp(VectorView(sp), 4).value();
  ASSERT_EQ(fixed.size(), 4u);
  EXPECT_EQ(*fixed[0], std::log(2.0));
  EXPECT_FALSE(fixed[1] || fixed[2] || fixed[3]);
  // With no sp at all, every one of the requested entries is free.
  const FixedRho absent = fixed_rho_from_sp(std::nullopt, 3).value();
  EXPECT_EQ(absent.size(), 3u);
  EXPECT_FALSE(absent[0] || absent[1] || absent[2]);
}

TEST(FixedRhoFromSp, RefusesWrongLengthZeroAndInfinity) {
  const Vector two{1.0, 2.0};
  EXPECT_EQ(fixed_rho_from_sp(VectorView(two), 3).error().message(),
            "sp must have one entry per smoothing parameter; got sp.len()=2 for a model with 3 smoothing parameters");
  const Vector zero{1.0, 0.0};
  EXPECT_EQ(fixed_rho_from_sp(VectorView(zero), 2).error().message(),
            "sp[1]=0 cannot fix a smoothing parameter; give a positive finite value to fix it, or NaN or a negative "
            "value to estimate it");
  const Vector inf{kInf};
  // Only the error kind is checked for infinity, not its message.
  EXPECT_EQ(fixed_rho_from_sp(VectorView(inf), 1).error().kind(), ZelvoError::Kind::InvalidParameter);
}

TEST(OuterNewtonFixed, FixingOneEntryMinimisesOverTheOther) {
  Coupled c;
  const double a0 = 0.25;
  // A FixedRho built from plain doubles fixes rho directly, with no log taken.
  const OuterResult r = outer_newton_fixed(c.score(), Vector{0.0, 0.0}, FixedRho{a0, std::nullopt}).value();
  EXPECT_TRUE(r.converged);
  ASSERT_EQ(r.rho.size(), 2u);
  EXPECT_EQ(r.rho[0], a0);  // untouched
  // Conditional minimiser: rho_1 = t_1 - A_10 (a0 - t_0) / A_11.
  EXPECT_NEAR(r.rho[1], c.t[1] - c.a(1, 0) * (a0 - c.t[0]) / c.a(1, 1), 1e-6);
  // Each Hessian differences the free direction only: two evaluations per
  // Hessian, one per accepted or rejected point.
  EXPECT_LE(c.calls, static_cast<int>(3 * (r.iterations + 1) + 10));
}

TEST(OuterNewtonFixed, NoFreeEntryMeansNoIteration) {
  Coupled c;
  // Both entries are fixed, so the start {0, 0} is replaced by {0.5, -1.0}. Here -1.0 is a fixed
  // rho, not an sp asking for estimation.
  const OuterResult r = outer_newton_fixed(c.score(), Vector{0.0, 0.0}, FixedRho{0.5, -1.0}).value();
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.rho, (Vector{0.5, -1.0}));
  EXPECT_EQ(c.calls, 1);
  const double d0 = 0.5 - 1.0, d1 = -1.0 + 2.0;
  // d0 = -0.5 and d1 = 1 give V = 0.5 * (0.5 - 0.5 + 1) + 3 = 3.5.
  EXPECT_DOUBLE_EQ(r.value, 0.5 * (2 * d0 * d0 + 2 * 0.5 * d0 * d1 + d1 * d1) + 3.0);
}

TEST(OuterNewtonFixed, AllFreeIsThePlainIteration) {
  Coupled plain, fixed;
  StagedCriterion criterion;
  criterion.score = plain.score();
  // Captures `criterion` by reference so each Hessian column costs two calls of the same score
  // that outer_newton uses.
  criterion.hessian = [&](const VectorView& rho) {
    // The same central differences the fixed variant uses, computed here by hand.
    const double h = 1e-5;
    Matrix out(2, 2);
    for (std::size_t i = 0; i < 2; ++i) {
      Vector up = rho.to_vector(), down = rho.to_vector();
      up[i] += h;
      down[i] -= h;
      const RemlScore gu = criterion.score(up).value(), gd = criterion.score(down).value();
      for (std::size_t r = 0; r < 2; ++r) out(r, i) = (gu.gradient[r] - gd.gradient[r]) / (2 * h);
    }
    // Averaging the off-diagonal pair makes the difference Hessian exactly symmetric.
    out(0, 1) = out(1, 0) = 0.5 * (out(0, 1) + out(1, 0));
    return Result<Matrix>(out);
  };
  const OuterResult a = outer_newton(criterion, Vector{0.0, 0.0}).value();
  // FixedRho(2) has two unset entries, so both are free. Exact equality then requires the fixed
  // variant's steps to match the plain iteration bit for bit.
  const OuterResult b = outer_newton_fixed(fixed.score(), Vector{0.0, 0.0}, FixedRho(2)).value();
  EXPECT_EQ(a.rho, b.rho);
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(a.iterations, b.iterations);
}

}  // namespace
}  // namespace zelvo
