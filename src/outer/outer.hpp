// Damped Newton minimisation of a smooth criterion over a real vector (the
// log smoothing parameters, or a joint vector with shape parameters). Each
// step floors the Hessian's eigenvalues, caps the step length and backtracks
// until the criterion decreases by a relative margin.
#pragma once

#include <cstdint>
#include <functional>

#include "numerics/matrix.hpp"
#include "numerics/result.hpp"
#include "score/score_types.hpp"

namespace zelvo {

struct OuterResult {
  Vector rho;                // last accepted point
  double value = 0.0;        // V at rho
  double grad_norm = 0.0;    // max_i |g_i| at rho
  std::uint64_t iterations = 0;  // Newton directions computed
  bool converged = false;
};

// Evaluates value, gradient and Hessian at a point.
using CriterionEvaluator = std::function<Result<ScoreWithHessian>(const VectorView&)>;

// The criterion alone at a line-search trial, with whether its inner fit
// converged (a trial's acceptance reads nothing else).
struct TrialValue {
  double value = 0.0;
  bool inner_converged = true;
};

// The same evaluation in two stages, so that the optimiser asks for the
// (expensive, finite-difference) Hessian only at points whose Hessian it
// uses: never at a rejected line-search trial, nor at the point where it
// stops. A failure of either stage counts as a failure of the evaluation.
// A criterion whose gradient costs passes over the rows may also give its
// value alone (trial): the line search then asks for the gradient only at
// the trial it accepts, and score must give that trial the same value.
struct StagedCriterion {
  std::function<Result<RemlScore>(const VectorView&)> score;  // value and gradient
  std::function<Result<Matrix>(const VectorView&)> hessian;   // at a point just scored
  std::function<Result<TrialValue>(const VectorView&)> trial;  // optional: the value alone
};

// Fails only when the start cannot be evaluated (that error, unchanged) or
// when the 50th step is accepted (NotConverged with iters 50 and the gradient
// max-norm at the new point). Failed or non-finite trial evaluations are
// rejections; an exhausted line search stops with converged decided by the
// looser stall test.
Result<OuterResult> outer_newton(const CriterionEvaluator& evaluate, const Vector& rho0);
// Identical iterates, values and outcome, computing fewer Hessians. (Only if
// a Hessian could not be evaluated at the point where the run stops would
// the full evaluation have behaved differently: it would have rejected that
// point.)
Result<OuterResult> outer_newton(const StagedCriterion& criterion, const Vector& rho0);

// sum_k max(mu_k, 1e-8) v_k v_k' over the eigenpairs of the symmetrised H (a
// NaN eigenvalue becomes 1e-8). 1 x 1: the entry raised to 1e-8. If the
// eigen-decomposition fails, the symmetrised H with its diagonal floored.
Matrix floor_eigenvalues(const Matrix& h);

// max_i |v_i| folded from 0; NaN components never raise it.
double max_abs(const VectorView& v);

}  // namespace zelvo
