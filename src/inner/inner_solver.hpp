// The inner solver a family names, and the one call that runs it.
//
// A family states its solver as `static constexpr InnerSolver inner_solver`;
// a family without that member is solved by PIRLS, or by the closed form
// when it sets uses_closed_form. Generic code (criteria, drivers) calls
// run_inner_fit and never asks which family it holds.
#pragma once

#include "family/family.hpp"
#include "inner/closed_form.hpp"
#include "inner/fit_context.hpp"
#include "inner/full_newton.hpp"
#include "inner/inner_fit.hpp"
#include "inner/pirls.hpp"
#include "numerics/result.hpp"

namespace zelvo {

template <class F>
constexpr InnerSolver inner_solver_of() {
  if constexpr (requires { { F::inner_solver } -> std::convertible_to<InnerSolver>; }) {
    return F::inner_solver;
  } else if constexpr (F::uses_closed_form) {
    return InnerSolver::ClosedForm;
  } else {
    return InnerSolver::Pirls;
  }
}

// Solvers other than the closed form, PIRLS and the full-Newton fit are
// reached through the family's own inner_fit(ctx, rho) member. A warm start
// (see WarmStart) is taken by the iterative solvers; the closed form has no
// iteration to shorten.
template <class F>
Result<InnerFit> run_inner_fit(const FitContext& ctx, const F& family, const VectorView& rho,
                               const WarmStart* warm = nullptr) {
  constexpr InnerSolver solver = inner_solver_of<F>();
  if constexpr (solver == InnerSolver::ClosedForm) {
    return closed_form_fit(ctx, rho);
  } else if constexpr (solver == InnerSolver::Pirls) {
    return pirls(ctx, family, rho, warm);
  } else if constexpr (solver == InnerSolver::FullNewton) {
    return full_newton(ctx, family, rho, warm);
  } else {
    return family.inner_fit(ctx, rho);
  }
}

// Fills the per-row values of a fit from run_inner_fit (what
// run_final_inner_fit adds); nothing to do for solvers that keep them.
template <class F>
void complete_inner_fit(const FitContext& ctx, const F&, InnerFit& fit) {
  if constexpr (inner_solver_of<F>() == InnerSolver::ClosedForm) complete_closed_form_fit(ctx, fit);
}

// run_inner_fit for a fit whose per-row values are read (the final fit of a
// driver, a start that is checked): the closed form, which skips them while
// the outer loop runs, fills eta, mu and the working vectors in one pass.
template <class F>
Result<InnerFit> run_final_inner_fit(const FitContext& ctx, const F& family, const VectorView& rho) {
  ZELVO_TRY_ASSIGN(InnerFit fit, run_inner_fit(ctx, family, rho));
  complete_inner_fit(ctx, family, fit);
  return fit;
}

// run_inner_fit for the fit a driver reports when it reads none of its
// per-row values: the closed form takes its deviance from one residual pass
// (the deviance of run_final_inner_fit, bit for bit) and keeps no n-vector;
// the other solvers have filled them anyway.
template <class F>
Result<InnerFit> run_reported_inner_fit(const FitContext& ctx, const F& family, const VectorView& rho) {
  ZELVO_TRY_ASSIGN(InnerFit fit, run_inner_fit(ctx, family, rho));
  if constexpr (inner_solver_of<F>() == InnerSolver::ClosedForm) finish_closed_form_deviance(ctx, fit);
  return fit;
}

// A lower bound on the largest absolute residual of a fit from
// run_inner_fit that needs no pass over the rows; 0 when the solver knows
// none.
template <class F>
double residual_floor(const FitContext& ctx, const F&, const InnerFit& fit) {
  if constexpr (inner_solver_of<F>() == InnerSolver::ClosedForm) return closed_form_residual_floor(ctx, fit);
  return 0.0;
}

}  // namespace zelvo
