#include "inner/full_newton.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "design/design.hpp"
#include "family/ocat.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/cancel.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

// Working weights and the divisor of the working response are floored here.
constexpr double kCurvatureFloor = 1e-12;
// At most kMaxHalvings step halvings per iteration.
constexpr int kMaxHalvings = 100;
// After the first iteration a candidate needs halving when
// PD_new - PD_old > kIncreaseFactor * (|PD_old| + kIncreaseOffset);
// kIncreaseFactor is 10 * sqrt(machine epsilon).
constexpr double kIncreaseFactor = 10.0 * 1.4901161193847656e-08;
constexpr double kIncreaseOffset = 0.1;

double prior_weight(const FitContext& ctx, std::size_t i) { return ctx.weights ? (*ctx.weights)[i] : 1.0; }

template <NewtonFamily F>
double deviance_at(const FitContext& ctx, const F& family, const Vector& eta) {
  double total = 0.0;
  for (std::size_t i = 0; i < eta.size(); ++i) total += prior_weight(ctx, i) * family.unit_deviance(ctx.y[i], eta[i]);
  return total;
}

// W and z at eta (see the header). z is written so that W_i (z_i - eta_i)
// is -w_i g_i / 2 exactly, floor or not: the right-hand side X'Wz then
// always holds the true gradient of the deviance, and the floor only bounds
// the curvature below. (Dividing g_i by a floored h_i instead would weight
// the gradient of a floored observation up to 1 / (w_i h_i) times too
// heavily; the iteration's fixed point would then not be the minimiser of
// the penalised deviance, and step halving would hold the fit short of it
// until the cap.)
template <NewtonFamily F>
void working_quantities(const FitContext& ctx, const F& family, const Vector& eta, Vector& w, Vector& z) {
  const std::size_t n = eta.size();
  w.resize(n);
  z.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const DevianceDerivatives dd = family.deviance_derivatives(ctx.y[i], eta[i]);
    const double prior = prior_weight(ctx, i);
    w[i] = std::max(0.5 * prior * dd.second, kCurvatureFloor);
    z[i] = eta[i] - 0.5 * prior * dd.first / w[i];
  }
}

// (L, X'W(z - offset)): L the unridged Cholesky factor of X'WX + S_lambda;
// X beta explains z less the offset, z itself stays on the full eta scale.
Result<std::pair<Matrix, Vector>> factor_penalised_hessian(const FitContext& ctx, const Matrix& s_lambda,
                                                           const Vector& w, const Vector& z) {
  Vector rhs;
  Matrix h;
  if (ctx.offset) {
    const Vector target = minus_offset(ctx, z);
    h = weighted_gram_cross(ctx.model_matrix, w, &target, &rhs);
  } else {
    h = weighted_gram_cross(ctx.model_matrix, w, &z, &rhs);
  }
  for (std::size_t i = 0; i < h.size(); ++i) h.data()[i] += s_lambda.data()[i];
  auto factor = cholesky_lower(h);
  if (!factor.ok()) return ZelvoError::singular_system("Cholesky failed: " + factor.error().text());
  return std::pair<Matrix, Vector>{std::move(factor).value(), std::move(rhs)};
}

// A candidate beta with its eta and penalised deviance.
struct Candidate {
  Vector beta;
  Vector eta;
  double penalised = 0.0;
};

template <NewtonFamily F>
void evaluate(const FitContext& ctx, const F& family, const Matrix& s_lambda, Candidate& c) {
  model_times(ctx.model_matrix, c.beta, c.eta);
  add_offset(ctx, c.eta);
  c.penalised = deviance_at(ctx, family, c.eta) + quadratic_form(s_lambda, c.beta);
}

bool needs_halving(const Candidate& c, double pd_old, bool first_iteration) {
  if (!std::isfinite(c.penalised)) return true;
  for (double b : c.beta) {
    if (!std::isfinite(b)) return true;
  }
  if (first_iteration) return false;
  return c.penalised - pd_old > kIncreaseFactor * (std::fabs(pd_old) + kIncreaseOffset);
}

double max_abs_change(const Vector& a, const Vector& b) {
  double largest = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) largest = std::max(largest, std::fabs(a[j] - b[j]));
  return largest;
}

// The InnerFit at the kept beta and eta: W, z, D, the working RSS and the
// factor of X'WX + S_lambda all at that eta.
template <NewtonFamily F>
Result<InnerFit> assemble(const FitContext& ctx, const F& family, const Matrix& s_lambda, Vector beta, Vector eta,
                          std::size_t iterations, bool converged) {
  InnerFit fit;
  working_quantities(ctx, family, eta, fit.working_weights, fit.working_response);
  ZELVO_TRY_ASSIGN(auto factored, factor_penalised_hessian(ctx, s_lambda, fit.working_weights, fit.working_response));
  fit.hessian_chol = std::move(factored.first);
  fit.deviance = deviance_at(ctx, family, eta);
  double wrss = 0.0;
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double r = fit.working_response[i] - eta[i];
    wrss += fit.working_weights[i] * r * r;
  }
  fit.working_rss = wrss;
  fit.n = eta.size();
  fit.p = beta.size();
  fit.beta = std::move(beta);
  fit.mu = eta;
  fit.eta = std::move(eta);
  fit.iterations = iterations;
  fit.converged = converged;
  return fit;
}

}  // namespace

template <NewtonFamily F>
Result<InnerFit> full_newton(const FitContext& ctx, const F& family, const VectorView& rho) {
  const std::size_t n = ctx.model_matrix.rows();
  const std::size_t p = ctx.model_matrix.cols();
  const std::size_t cap = ctx.inner_settings.max_iterations;
  const Matrix s_lambda = penalty_sum(ctx.penalties, rho, p);

  Vector beta(p, 0.0);
  Vector eta(n);
  if (ctx.initial_eta) {
    eta = *ctx.initial_eta;
  } else {
    for (std::size_t i = 0; i < n; ++i) eta[i] = family.starting_eta(ctx.y[i]);
  }
  double pd_old = deviance_at(ctx, family, eta);  // beta' S beta = 0 at beta = 0

  Vector w, z;
  Candidate next;
  bool converged = false;
  std::size_t iterations = 0;
  for (std::size_t it = 0; it < cap; ++it) {
    ZELVO_TRY(check_cancelled());
    iterations = it + 1;
    working_quantities(ctx, family, eta, w, z);
    ZELVO_TRY_ASSIGN(auto factored, factor_penalised_hessian(ctx, s_lambda, w, z));
    next.beta = solve_lower_transposed(factored.first, solve_lower(factored.first, factored.second));
    evaluate(ctx, family, s_lambda, next);
    bool bad = needs_halving(next, pd_old, it == 0);
    for (int halvings = 0; bad && halvings < kMaxHalvings; ++halvings) {
      for (std::size_t j = 0; j < p; ++j) next.beta[j] = 0.5 * (beta[j] + next.beta[j]);
      evaluate(ctx, family, s_lambda, next);
      bad = needs_halving(next, pd_old, it == 0);
    }
    if (bad) break;  // keep the previous beta and eta, not converged

    const double change = max_abs_change(next.beta, beta);
    pd_old = next.penalised;
    std::swap(beta, next.beta);
    std::swap(eta, next.eta);
    if (it > 0 && change < ctx.inner_settings.tolerance) {
      converged = true;
      break;
    }
  }
  return assemble(ctx, family, s_lambda, std::move(beta), std::move(eta), iterations, converged);
}

template Result<InnerFit> full_newton<Ocat>(const FitContext&, const Ocat&, const VectorView&);

}  // namespace zelvo
