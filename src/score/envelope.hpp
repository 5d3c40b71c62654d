// The Laplace-approximate REML criterion V(rho) over log smoothing
// parameters, its envelope gradient (beta-hat, the working weights and a
// profiled dispersion held fixed) and a finite-difference Hessian.
//
// reml_score and score_with_hessian are templates over the family; each
// evaluation runs the family's inner solver afresh (closed form for the
// Gaussian family, PIRLS otherwise) and never modifies the context.
#pragma once

#include <functional>

#include "family/family.hpp"
#include "inner/armijo.hpp"
#include "inner/closed_form.hpp"
#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"
#include "inner/inner_solver.hpp"
#include "inner/pirls.hpp"
#include "numerics/result.hpp"
#include "score/score_types.hpp"

namespace zelvo {

// Value returned, with a zero gradient, when a profiled or solved dispersion
// criterion cannot be evaluated meaningfully (D <= 0, D_p <= 0, p - T >= n,
// or n - M_p <= 0).
constexpr double kDegenerateScore = 1e12;
// Absolute step on the rho scale of the central differences of the gradient.
constexpr double kHessianStep = 1e-5;

// Solves 2n (log phi + digamma(1/phi)) + D_p + M_p phi = 0 for the Gamma
// dispersion by a safeguarded Newton iteration (at most 30 steps, each
// confined to [0.1 phi, 10 phi] and floored at 1e-8). Never fails.
double gamma_scale_newton(double penalised_deviance, double n, double null_dim);

// E, half the log pseudo-determinant of S_lambda, and dE/drho. A penalty
// on a block of its own contributes lambda_j^{r_j} times its pseudo-
// determinant, so 1/2 (r_j rho_j + l_j) to E and r_j / 2 to the gradient.
// Overlapping penalties (ctx.penalty_groups) contribute 1/2 log|sum_j
// lambda_j P_j| on the range of their sum, and 1/2 lambda_k tr((sum_j
// lambda_j P_j)^{-1} P_k). A group without a range basis gives NaN.
struct HalfLogPseudoDet {
  double value = 0.0;
  Vector gradient;  // m
};
HalfLogPseudoDet half_log_pseudo_det(const FitContext& ctx, const VectorView& rho);

// The criterion from a finished inner fit. saturated(phi) is the family's
// normalising term l_s at the dispersion used (phi = 1 for Fixed).
RemlScore envelope_score(const FitContext& ctx, const InnerFit& fit, const VectorView& rho, Dispersion dispersion,
                         const std::function<double(double)>& saturated);

// The family's criterion from its finished inner fit at rho.
template <Family F>
RemlScore family_reml_score(const FitContext& ctx, const F& family, const InnerFit& fit, const VectorView& rho) {
  const VectorView y(ctx.y);
  return envelope_score(ctx, fit, rho, F::dispersion, [&](double phi) {
    if (F::dispersion == Dispersion::Fixed && phi == 1.0 && ctx.saturated_at_one) return *ctx.saturated_at_one;
    return family.saturated_loglik(y, phi);
  });
}

// The criterion at rho from an inner fit that starts at warm when given.
template <Family F>
Result<RemlScore> reml_score(const FitContext& ctx, const F& family, const VectorView& rho,
                             const WarmStart* warm = nullptr) {
  ZELVO_TRY_ASSIGN(const InnerFit fit, run_inner_fit(ctx, family, rho, warm));
  return family_reml_score(ctx, family, fit, rho);
}

// The quantile instance: the Armijo inner fit from the problem's fixed warm
// start, the dispersion fixed at 1 and the extended log-F saturated term.
// With warm_beta, the Armijo fit starts there instead (a difference fit
// around a converged centre); fit, when given, receives the inner fit.
Result<RemlScore> elf_reml_score(const FitContext& ctx, const ElfProblem& problem, const VectorView& rho,
                                 const Vector* warm_beta = nullptr, InnerFit* fit_out = nullptr);

// Column i of the Hessian is (g(rho + h e_i) - g(rho - h e_i)) / 2h; the
// result is symmetrised. Costs 2m inner fits; the first failing evaluation is
// returned.
Result<Matrix> gradient_difference_hessian(const VectorView& rho,
                                           const std::function<Result<RemlScore>(const VectorView&)>& score);

// Value and gradient at rho with the Hessian above: 1 + 2m inner fits.
Result<ScoreWithHessian> finite_difference_hessian(
    const VectorView& rho, const std::function<Result<RemlScore>(const VectorView&)>& score);

template <Family F>
Result<ScoreWithHessian> score_with_hessian(const FitContext& ctx, const F& family, const VectorView& rho) {
  return finite_difference_hessian(rho, [&](const VectorView& r) { return reml_score(ctx, family, r); });
}

}  // namespace zelvo
