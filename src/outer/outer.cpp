#include "outer/outer.hpp"

#include <cmath>
#include <algorithm>
#include <limits>
#include <optional>

#include "numerics/cancel.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

// Converged when max|g_i| < kGradTol (1 + |V|).
constexpr double kGradTol = 5e-7;
// From the fourth pass on (k >= kRelChangeMinIters), converged when
// |V - V_prev| / max(|V|, 1) < kRelChangeTol.
constexpr double kRelChangeTol = 1e-7;
constexpr std::uint64_t kRelChangeMinIters = 3;
// Hessian eigenvalues are raised to at least kEigenFloor.
constexpr double kEigenFloor = 1e-8;
// Steps are scaled so that max|d_i| <= kMaxStep.
constexpr double kMaxStep = 5.0;
// A trial is accepted when V_t < V - kSufficientDecrease |V|.
constexpr double kSufficientDecrease = 1e-10;
// The step length halves from 1 and the search fails once it is below kMinStepLength.
constexpr double kMinStepLength = 0.001;
// After a failed search, converged when max|g_i| < kStallGradTol (1 + |V|).
constexpr double kStallGradTol = 0.001;
// The 50th accepted step ends the run with NotConverged.
constexpr std::uint64_t kStepBudget = 50;

Matrix symmetrised(const Matrix& h) {
  Matrix s = h;
  for (std::size_t i = 0; i < s.rows(); ++i)
    for (std::size_t j = i + 1; j < s.cols(); ++j) s(i, j) = s(j, i) = 0.5 * (h(i, j) + h(j, i));
  return s;
}

Vector newton_direction(const Vector& gradient, const Matrix& hessian) {
  const Matrix floored = floor_eigenvalues(hessian);
  Vector neg_g = gradient;
  for (double& v : neg_g) v = -v;
  auto solved = lu_solve(floored, neg_g);
  Vector d = solved.ok() ? std::move(solved).value() : neg_g;  // steepest descent when the solve fails
  const double largest = max_abs(d);
  if (largest > kMaxStep) {
    for (double& v : d) v *= kMaxStep / largest;
  }
  return d;
}

// A point with its value and gradient; its Hessian once it is known.
struct Point {
  Vector rho;
  RemlScore score;
  std::optional<Matrix> hessian;
};

bool gradient_test_passed(const RemlScore& s) { return max_abs(s.gradient) < kGradTol * (1.0 + std::fabs(s.value)); }

bool relative_change_test_passed(double value, double value_prev, std::uint64_t k) {
  return k >= kRelChangeMinIters && std::fabs(value - value_prev) / std::max(std::fabs(value), 1.0) < kRelChangeTol;
}

// Backtracking from alpha = 1; nothing when every trial down to
// kMinStepLength is rejected. A trial that the caller will stop at needs no
// Hessian; any other accepted trial must have one, and a failure to compute
// it rejects the trial as a failed evaluation would.
std::optional<Point> line_search(const StagedCriterion& criterion, const Point& current, const Vector& d,
                                 std::uint64_t k) {
  const double value = current.score.value;
  const double threshold = value - kSufficientDecrease * std::fabs(value);
  for (double alpha = 1.0; alpha >= kMinStepLength; alpha *= 0.5) {
    if (cancellation_requested()) return std::nullopt;
    Point trial;
    trial.rho.resize(current.rho.size());
    for (std::size_t i = 0; i < current.rho.size(); ++i) trial.rho[i] = current.rho[i] + alpha * d[i];
    if (criterion.trial) {
      // The same tests as below, on the value alone.
      auto valued = criterion.trial(trial.rho);
      if (!valued.ok()) continue;
      const TrialValue& t = valued.value();
      if (current.score.inner_converged && !t.inner_converged) continue;
      if (!std::isfinite(t.value) || !(t.value < threshold)) continue;
    }
    auto scored = criterion.score(trial.rho);
    if (!scored.ok()) continue;  // a failed evaluation is a rejection
    trial.score = std::move(scored).value();
    const double v = trial.score.value;
    // The value of an inner fit that did not converge is no criterion value
    // (a diverging fit can report one far below the true minimum), so a
    // search from a converged point never takes it. From a point whose own
    // fit did not converge (data that identify no optimum) no value is
    // better founded, and the search compares them as they are.
    if (current.score.inner_converged && !trial.score.inner_converged) continue;
    if (!std::isfinite(v) || !(v < threshold)) continue;
    const bool stops_here = k == kStepBudget || gradient_test_passed(trial.score) ||
                            relative_change_test_passed(v, value, k);
    if (!stops_here) {
      auto hessian = criterion.hessian(trial.rho);
      if (!hessian.ok()) continue;
      trial.hessian = std::move(hessian).value();
    }
    return trial;
  }
  return std::nullopt;
}

}  // namespace

double max_abs(const VectorView& v) {
  double largest = 0.0;
  for (std::size_t i = 0; i < v.size; ++i) {
    if (std::fabs(v[i]) > largest) largest = std::fabs(v[i]);
  }
  return largest;
}

Matrix floor_eigenvalues(const Matrix& h) {
  const std::size_t m = h.rows();
  if (m == 0) return h;
  if (m == 1) {
    Matrix out = h;
    if (out(0, 0) < kEigenFloor) out(0, 0) = kEigenFloor;
    return out;
  }
  Matrix s = symmetrised(h);
  auto eig = symmetric_eigen(s);
  if (!eig.ok()) {
    for (std::size_t i = 0; i < m; ++i) {
      if (s(i, i) < kEigenFloor) s(i, i) = kEigenFloor;
    }
    return s;
  }
  const SymmetricEigen& e = eig.value();
  Matrix out(m, m, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    const double mu = std::isnan(e.values[k]) ? kEigenFloor : std::max(e.values[k], kEigenFloor);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) out(i, j) += mu * e.vectors(i, k) * e.vectors(j, k);
  }
  return out;
}

Result<OuterResult> outer_newton(const StagedCriterion& criterion, const Vector& rho0) {
  Point point;
  point.rho = rho0;
  ZELVO_TRY_ASSIGN(point.score, criterion.score(rho0));
  double value_prev = std::numeric_limits<double>::infinity();
  std::uint64_t k = 0;
  bool converged = false;
  double gn = 0.0;
  for (;;) {
    gn = max_abs(point.score.gradient);
    const double v = point.score.value;
    if (gradient_test_passed(point.score) || relative_change_test_passed(v, value_prev, k)) {
      converged = true;
      break;
    }
    if (!point.hessian) {  // only the start point arrives here without one
      ZELVO_TRY_ASSIGN(point.hessian, criterion.hessian(point.rho));
    }
    const Vector d = newton_direction(point.score.gradient, *point.hessian);
    ++k;
    auto accepted = line_search(criterion, point, d, k);
    ZELVO_TRY(check_cancelled());  // a search cut short by cancellation is no stall
    if (!accepted) {
      converged = gn < kStallGradTol * (1.0 + std::fabs(v));
      break;
    }
    value_prev = v;
    point = std::move(*accepted);
    if (k == kStepBudget) return ZelvoError::not_converged(kStepBudget, max_abs(point.score.gradient));
  }
  return OuterResult{std::move(point.rho), point.score.value, gn, k, converged};
}

Result<OuterResult> outer_newton(const CriterionEvaluator& evaluate, const Vector& rho0) {
  // The Hessian is always asked for at the point scored last, so keeping the
  // last full evaluation's Hessian serves it without evaluating again.
  Matrix last_hessian;
  StagedCriterion staged;
  staged.score = [&](const VectorView& rho) -> Result<RemlScore> {
    ZELVO_TRY_ASSIGN(ScoreWithHessian full, evaluate(rho));
    last_hessian = std::move(full.hessian);
    return RemlScore{full.value, std::move(full.gradient)};
  };
  staged.hessian = [&](const VectorView&) -> Result<Matrix> { return last_hessian; };
  return outer_newton(staged, rho0);
}

}  // namespace zelvo
