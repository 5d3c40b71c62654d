#include "outer/outer.hpp"

#include <cmath>
#include <algorithm>
#include <limits>
#include <optional>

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

Vector newton_direction(const ScoreWithHessian& point) {
  const Matrix floored = floor_eigenvalues(point.hessian);
  Vector neg_g = point.gradient;
  for (double& v : neg_g) v = -v;
  auto solved = lu_solve(floored, neg_g);
  Vector d = solved.ok() ? std::move(solved).value() : neg_g;  // steepest descent when the solve fails
  const double largest = max_abs(d);
  if (largest > kMaxStep) {
    for (double& v : d) v *= kMaxStep / largest;
  }
  return d;
}

struct Trial {
  Vector rho;
  ScoreWithHessian point;
};

// Backtracking from alpha = 1; nothing when every trial down to
// kMinStepLength is rejected.
std::optional<Trial> line_search(const CriterionEvaluator& evaluate, const Vector& rho, double value,
                                 const Vector& d) {
  const double threshold = value - kSufficientDecrease * std::fabs(value);
  for (double alpha = 1.0; alpha >= kMinStepLength; alpha *= 0.5) {
    Vector trial(rho.size());
    for (std::size_t i = 0; i < rho.size(); ++i) trial[i] = rho[i] + alpha * d[i];
    auto evaluated = evaluate(trial);
    if (!evaluated.ok()) continue;  // a failed evaluation is a rejection
    const double v = evaluated.value().value;
    if (std::isfinite(v) && v < threshold) return Trial{std::move(trial), std::move(evaluated).value()};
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

Result<OuterResult> outer_newton(const CriterionEvaluator& evaluate, const Vector& rho0) {
  ZELVO_TRY_ASSIGN(ScoreWithHessian point, evaluate(rho0));
  Vector rho = rho0;
  double value_prev = std::numeric_limits<double>::infinity();
  std::uint64_t k = 0;
  bool converged = false;
  double gn = 0.0;
  for (;;) {
    gn = max_abs(point.gradient);
    const double v = point.value;
    if (gn < kGradTol * (1.0 + std::fabs(v))) {
      converged = true;
      break;
    }
    if (k >= kRelChangeMinIters && std::fabs(v - value_prev) / std::max(std::fabs(v), 1.0) < kRelChangeTol) {
      converged = true;
      break;
    }
    const Vector d = newton_direction(point);
    ++k;
    auto accepted = line_search(evaluate, rho, v, d);
    if (!accepted) {
      converged = gn < kStallGradTol * (1.0 + std::fabs(v));
      break;
    }
    value_prev = v;
    rho = std::move(accepted->rho);
    point = std::move(accepted->point);
    if (k == kStepBudget) return ZelvoError::not_converged(kStepBudget, max_abs(point.gradient));
  }
  return OuterResult{std::move(rho), point.value, gn, k, converged};
}

}  // namespace zelvo
