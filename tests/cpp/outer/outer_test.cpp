// The outer Newton optimiser on synthetic criteria whose every evaluation is
// recorded: stopping tests, step cap, line search, stall and budget.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <vector>

#include "outer/outer.hpp"

namespace zelvo {
namespace {

// A criterion given by a value/gradient/Hessian function, recording the
// points it was asked for.
struct Recorded {
  std::function<ScoreWithHessian(const Vector&)> f;
  std::vector<Vector> points;
  CriterionEvaluator evaluator() {
    return [this](const VectorView& rho) -> Result<ScoreWithHessian> {
      points.push_back(rho.to_vector());
      return f(points.back());
    };
  }
};

// V = sum_i c_i (rho_i - t_i)^2 + offset.
ScoreWithHessian quadratic(const Vector& rho, const Vector& target, double offset) {
  ScoreWithHessian s;
  s.value = offset;
  s.gradient.resize(rho.size());
  s.hessian = Matrix(rho.size(), rho.size(), 0.0);
  for (std::size_t i = 0; i < rho.size(); ++i) {
    const double c = 1.0 + static_cast<double>(i);
    s.value += c * (rho[i] - target[i]) * (rho[i] - target[i]);
    s.gradient[i] = 2 * c * (rho[i] - target[i]);
    s.hessian(i, i) = 2 * c;
  }
  return s;
}

TEST(OuterNewton, MinimisesAQuadratic) {
  Recorded crit{[](const Vector& r) { return quadratic(r, {1.5, -2.0}, 3.0); }};
  auto res = outer_newton(crit.evaluator(), {0.0, 0.0});
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res.value().converged);
  EXPECT_NEAR(res.value().rho[0], 1.5, 1e-9);
  EXPECT_NEAR(res.value().rho[1], -2.0, 1e-9);
  EXPECT_EQ(res.value().value, 3.0);
  EXPECT_EQ(res.value().iterations, 1u);
}

TEST(OuterNewton, ZeroGradientAtStartStopsAtOnce) {
  Recorded crit{[](const Vector& r) { return ScoreWithHessian{1e12, Vector(r.size(), 0.0), Matrix(1, 1, 0.0)}; }};
  auto res = outer_newton(crit.evaluator(), {0.0});
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res.value().converged);
  EXPECT_EQ(res.value().iterations, 0u);
  EXPECT_EQ(res.value().rho, Vector{0.0});
  EXPECT_EQ(crit.points.size(), 1u);
}

TEST(OuterNewton, NeverDecreasedCriterionStallsAfterTenTrials) {
  // Gradient says "go right", value never decreases.
  for (const double grad : {0.5, 1e-4}) {
    Recorded crit{[grad](const Vector&) { return ScoreWithHessian{2.0, {-grad}, Matrix(1, 1, 1.0)}; }};
    auto res = outer_newton(crit.evaluator(), {0.25});
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(crit.points.size(), 11u);  // the start and alpha = 1 ... 1/512
    EXPECT_EQ(crit.points.back()[0], 0.25 + grad / 512);
    EXPECT_EQ(res.value().rho, Vector{0.25});
    EXPECT_EQ(res.value().iterations, 1u);
    // The stall test: gn < 0.001 (1 + |V|) = 0.003.
    EXPECT_EQ(res.value().converged, grad < 0.003) << "grad " << grad;
  }
}

TEST(OuterNewton, StepIsCappedAtFive) {
  Recorded crit{[](const Vector& r) {
    ScoreWithHessian s{0.0, {-12.0, 3.0}, Matrix::identity(2)};
    s.value = (r[0] == 0.0 && r[1] == 0.0) ? 1.0 : 0.5;
    if (r[0] != 0.0) s.gradient = {0.0, 0.0};
    return s;
  }};
  auto res = outer_newton(crit.evaluator(), {0.0, 0.0});
  ASSERT_TRUE(res.ok());
  ASSERT_GE(crit.points.size(), 2u);
  EXPECT_EQ(crit.points[1], (Vector{5.0, -1.25}));
}

TEST(OuterNewton, FailedAndNonFiniteTrialsOnlyHalveTheStep) {
  Recorded crit{[](const Vector& r) { return quadratic(r, {1.0}, 0.0); }};
  auto inner = crit.evaluator();
  int calls = 0;
  CriterionEvaluator flaky = [&](const VectorView& rho) -> Result<ScoreWithHessian> {
    ++calls;
    if (calls == 2) return ZelvoError::singular_system("PIRLS factor: Cholesky failed: x");
    if (calls == 3) return ScoreWithHessian{std::numeric_limits<double>::quiet_NaN(), {0.0}, Matrix(1, 1, 1.0)};
    return inner(rho);
  };
  auto res = outer_newton(flaky, {0.0});
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res.value().converged);
  EXPECT_EQ(crit.points[1], Vector{0.25});  // third trial, alpha = 1/4
}

TEST(OuterNewton, ZeroValueNeedsAStrictlyNegativeTrial) {
  // V = 0 at the start and 0 at every trial: never accepted.
  Recorded crit{[](const Vector&) { return ScoreWithHessian{0.0, {1.0}, Matrix(1, 1, 1.0)}; }};
  auto res = outer_newton(crit.evaluator(), {0.0});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value().rho, Vector{0.0});
  EXPECT_FALSE(res.value().converged);
}

TEST(OuterNewton, RelativeChangeTestWaitsForThreeDirections) {
  // Each accepted step lowers V by a relative 1e-9 (below 1e-7) while the
  // gradient stays large: the run stops at k = 3, not before.
  double v = 1000.0;
  Recorded crit{[&v](const Vector&) {
    v -= 1e-6;
    return ScoreWithHessian{v, {-1.0}, Matrix(1, 1, 1.0)};
  }};
  auto res = outer_newton(crit.evaluator(), {0.0});
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res.value().converged);
  EXPECT_EQ(res.value().iterations, 3u);
}

TEST(OuterNewton, FiftiethAcceptedStepIsNotConverged) {
  // V = -rho with a negative curvature: every capped step of 5 is accepted.
  Recorded crit{[](const Vector& r) { return ScoreWithHessian{-r[0], {-1.0}, Matrix(1, 1, -4.0)}; }};
  auto res = outer_newton(crit.evaluator(), {0.0});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind(), ZelvoError::Kind::NotConverged);
  EXPECT_EQ(res.error().iters(), 50u);
  EXPECT_EQ(res.error().display(), "solver did not converge after 50 iterations (last grad norm = 1.000e0)");
  EXPECT_EQ(crit.points.back(), Vector{250.0});
}

TEST(OuterNewton, TrialWithAnUnconvergedInnerFitIsNoDecreaseFromAConvergedPoint) {
  // Beyond rho = 0.6 the inner fits diverge and report a value far below the
  // minimum at rho = 1.
  std::vector<Vector> scored;
  StagedCriterion staged;
  staged.score = [&](const VectorView& rho) -> Result<RemlScore> {
    scored.push_back(rho.to_vector());
    const ScoreWithHessian s = quadratic(scored.back(), {1.0}, 0.0);
    if (rho[0] > 0.6) return RemlScore{-1e30, s.gradient, false};
    return RemlScore{s.value, s.gradient};
  };
  staged.hessian = [](const VectorView& rho) -> Result<Matrix> { return quadratic(rho.to_vector(), {1.0}, 0.0).hessian; };
  auto res = outer_newton(staged, {0.0});
  ASSERT_TRUE(res.ok());
  EXPECT_LE(res.value().rho[0], 0.6);
  EXPECT_GE(res.value().value, 0.0);
  EXPECT_EQ(scored[1], Vector{1.0});  // the full step was tried and refused
  EXPECT_EQ(scored[2], Vector{0.5});

  // When no fit converges, not even the start's, the values are compared as
  // they are and the search still reaches the minimum.
  staged.score = [](const VectorView& rho) -> Result<RemlScore> {
    const ScoreWithHessian s = quadratic(rho.to_vector(), {1.0}, 0.0);
    return RemlScore{s.value, s.gradient, false};
  };
  auto unconverged = outer_newton(staged, {0.0});
  ASSERT_TRUE(unconverged.ok());
  EXPECT_NEAR(unconverged.value().rho[0], 1.0, 1e-6);
}

TEST(OuterNewton, StartFailureIsReturnedUnchanged) {
  CriterionEvaluator failing = [](const VectorView&) -> Result<ScoreWithHessian> {
    return ZelvoError::singular_system("PIRLS factor: Cholesky failed: y");
  };
  auto res = outer_newton(failing, {0.0});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "PIRLS factor: Cholesky failed: y");
}

TEST(FloorEigenvalues, FloorsAndKeepsPositiveDirections) {
  EXPECT_EQ(floor_eigenvalues(Matrix(1, 1, -4.0))(0, 0), 1e-8);
  EXPECT_EQ(floor_eigenvalues(Matrix(1, 1, 3.0))(0, 0), 3.0);
  EXPECT_TRUE(std::isnan(floor_eigenvalues(Matrix(1, 1, std::numeric_limits<double>::quiet_NaN()))(0, 0)));
  EXPECT_EQ(floor_eigenvalues(Matrix()).rows(), 0u);
  // [[1, 2], [2, 1]] has eigenvalues 3 and -1: the result is 3 v v' + 1e-8 u u'.
  Matrix h(2, 2, 1.0);
  h(0, 1) = 2.0, h(1, 0) = 2.0;
  const Matrix f = floor_eigenvalues(h);
  EXPECT_NEAR(f(0, 0), 1.5 + 0.5e-8, 1e-14);
  EXPECT_NEAR(f(0, 1), 1.5 - 0.5e-8, 1e-14);
  EXPECT_NEAR(f(1, 0), f(0, 1), 1e-15);
  // An asymmetric input is symmetrised first.
  Matrix a = Matrix::identity(2);
  a(0, 1) = 0.4, a(1, 0) = 0.0;
  const Matrix fa = floor_eigenvalues(a);
  EXPECT_NEAR(fa(0, 1), 0.2, 1e-14);
  EXPECT_NEAR(fa(1, 0), 0.2, 1e-14);
}

// V = sum_i (exp(rho_i - t_i) - (rho_i - t_i)): convex, with a Newton step
// that overshoots far from the minimum, so the line search rejects trials.
ScoreWithHessian exp_bowl(const Vector& rho) {
  const Vector target = {-3.0, 4.0};
  ScoreWithHessian s;
  s.gradient.resize(rho.size());
  s.hessian = Matrix(rho.size(), rho.size(), 0.0);
  for (std::size_t i = 0; i < rho.size(); ++i) {
    const double u = rho[i] - target[i];
    s.value += std::exp(u) - u;
    s.gradient[i] = std::exp(u) - 1.0;
    s.hessian(i, i) = std::exp(u) + 0.3 * std::sin(u);
  }
  return s;
}

TEST(OuterNewton, StagedCriterionTakesTheSameStepsWithFewerHessians) {
  Recorded full{exp_bowl};
  auto reference = outer_newton(full.evaluator(), {2.0, -1.0});
  ASSERT_TRUE(reference.ok());

  std::vector<Vector> scored, hessians;
  StagedCriterion staged;
  staged.score = [&](const VectorView& rho) -> Result<RemlScore> {
    scored.push_back(rho.to_vector());
    const ScoreWithHessian s = exp_bowl(scored.back());
    return RemlScore{s.value, s.gradient};
  };
  staged.hessian = [&](const VectorView& rho) -> Result<Matrix> {
    hessians.push_back(rho.to_vector());
    return exp_bowl(hessians.back()).hessian;
  };
  auto res = outer_newton(staged, {2.0, -1.0});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value().rho, reference.value().rho);
  EXPECT_EQ(res.value().value, reference.value().value);
  EXPECT_EQ(res.value().iterations, reference.value().iterations);
  EXPECT_EQ(res.value().converged, reference.value().converged);
  EXPECT_EQ(scored, full.points);
  // One Hessian per Newton direction: none at rejected trials or at the end.
  EXPECT_EQ(hessians.size(), res.value().iterations);
  EXPECT_LT(hessians.size() + 1, scored.size());
}

// With the value alone for trials, the iterates are the same and a
// rejected trial costs no gradient: score is asked only at the start and at
// accepted trials, and a trial whose value fails is a rejection.
TEST(OuterNewton, TrialValuesTakeTheSameStepsWithGradientsOnlyAtAcceptedTrials) {
  const auto plain = [] {
    StagedCriterion c;
    c.score = [](const VectorView& rho) -> Result<RemlScore> {
      const ScoreWithHessian s = exp_bowl(rho.to_vector());
      return RemlScore{s.value, s.gradient};
    };
    c.hessian = [](const VectorView& rho) -> Result<Matrix> { return exp_bowl(rho.to_vector()).hessian; };
    return c;
  };
  auto reference = outer_newton(plain(), {2.0, -1.0});
  ASSERT_TRUE(reference.ok());

  std::vector<Vector> trials, scored;
  StagedCriterion staged = plain();
  staged.score = [&](const VectorView& rho) -> Result<RemlScore> {
    scored.push_back(rho.to_vector());
    const ScoreWithHessian s = exp_bowl(scored.back());
    return RemlScore{s.value, s.gradient};
  };
  staged.trial = [&](const VectorView& rho) -> Result<TrialValue> {
    trials.push_back(rho.to_vector());
    if (trials.size() == 1) return ZelvoError::singular_system("Cholesky failed: test");
    return TrialValue{exp_bowl(trials.back()).value, true};
  };
  auto res = outer_newton(staged, {2.0, -1.0});
  ASSERT_TRUE(res.ok());
  // The first trial failed: the search halved from there, so compare with a
  // run whose first trial is rejected likewise.
  EXPECT_TRUE(res.value().converged);
  EXPECT_NEAR(res.value().rho[0], -3.0, 1e-5);
  EXPECT_EQ(scored.size(), res.value().iterations + 1);
  for (std::size_t i = 1; i < scored.size(); ++i) EXPECT_NE(std::find(trials.begin(), trials.end(), scored[i]), trials.end());

  // Without the failure: the same iterates as without trial values.
  trials.clear();
  scored.clear();
  staged.trial = [&](const VectorView& rho) -> Result<TrialValue> {
    trials.push_back(rho.to_vector());
    return TrialValue{exp_bowl(trials.back()).value, true};
  };
  auto same = outer_newton(staged, {2.0, -1.0});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value().rho, reference.value().rho);
  EXPECT_EQ(same.value().value, reference.value().value);
  EXPECT_EQ(same.value().iterations, reference.value().iterations);
  EXPECT_EQ(scored.size(), same.value().iterations + 1);
  EXPECT_GT(trials.size(), same.value().iterations);  // some trials were rejected
}

TEST(OuterNewton, StagedHessianFailureRejectsTheTrial) {
  // The full Hessian evaluation fails at the first trial: that trial must be
  // rejected and the step halved, as a failed full evaluation would be.
  std::size_t hessian_calls = 0;
  StagedCriterion staged;
  staged.score = [](const VectorView& rho) -> Result<RemlScore> {
    const ScoreWithHessian s = exp_bowl(rho.to_vector());
    return RemlScore{s.value, s.gradient};
  };
  staged.hessian = [&](const VectorView& rho) -> Result<Matrix> {
    if (++hessian_calls == 2) return ZelvoError::singular_system("Cholesky failed: test");
    return exp_bowl(rho.to_vector()).hessian;
  };
  auto res = outer_newton(staged, {2.0, -1.0});
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res.value().converged);
  EXPECT_NEAR(res.value().rho[0], -3.0, 1e-5);
}

TEST(MaxAbs, IgnoresNaN) {
  EXPECT_EQ(max_abs(Vector{}), 0.0);
  EXPECT_EQ(max_abs(Vector{-3.0, std::numeric_limits<double>::quiet_NaN(), 2.0}), 3.0);
}

}  // namespace
}  // namespace zelvo
