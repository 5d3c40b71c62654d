// Definition of the PIRLS template (see pirls.hpp). Included only by the
// translation units that instantiate it.
#pragma once

#include <cmath>
#include <utility>

#include "design/design.hpp"
#include "inner/observed_info.hpp"
#include "inner/pirls.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/cancel.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace pirls_detail {

// At most kMaxHalvings step halvings per iteration.
constexpr int kMaxHalvings = 100;
// A later step is bad when PD_new - PD_prev > kIncreaseFactor * (|PD_prev| + kIncreaseOffset);
// kIncreaseFactor is 10 * sqrt(machine epsilon).
constexpr double kIncreaseFactor = 10.0 * 1.4901161193847656e-08;
constexpr double kIncreaseOffset = 0.1;
// Converged when |D_prev - D_new| / (|D_prev| + kDenominatorGuard) < tolerance.
constexpr double kDenominatorGuard = 1e-30;

// One point beta with its eta, mu, deviance and penalised deviance.
struct Trial {
  Vector eta;
  Vector mu;
  double deviance = 0.0;
  double penalised = 0.0;
  bool finite = true;  // eta, mu and every unit deviance finite
};

inline double prior_weight(const FitContext& ctx, std::size_t i) { return ctx.weights ? (*ctx.weights)[i] : 1.0; }

// mu = g^{-1}(eta) and the deviance at the current trial.eta.
template <Family F>
void evaluate_means(const FitContext& ctx, const F& family, Trial& t) {
  const std::size_t n = t.eta.size();
  t.mu.resize(n);
  double total = 0.0;
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = t.eta[i];
    const double m = family.inverse_link(e);
    t.mu[i] = m;
    const double d = family.unit_deviance(ctx.y[i], m);
    finite = finite && std::isfinite(e) && std::isfinite(m) && std::isfinite(d);
    total += ctx.weights ? (*ctx.weights)[i] * d : d;
  }
  t.deviance = total;
  t.finite = finite;
}

// eta = X beta, then evaluate_means; PD = D + beta' S_lambda beta.
template <Family F>
void evaluate_beta(const FitContext& ctx, const F& family, const Matrix& s_lambda, const Vector& beta, Trial& t) {
  model_times(ctx.model_matrix, beta, t.eta);
  add_offset(ctx, t.eta);
  evaluate_means(ctx, family, t);
  t.penalised = t.deviance + quadratic_form(s_lambda, beta);
}

template <Family F>
void working_quantities(const FitContext& ctx, const F& family, const Trial& cur, Vector& w, Vector& z) {
  const std::size_t n = cur.eta.size();
  w.resize(n);
  z.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const WorkingPair pair = family.working_weight_and_response(ctx.y[i], prior_weight(ctx, i), cur.eta[i], cur.mu[i]);
    w[i] = pair.weight;
    z[i] = pair.response;
  }
}

inline bool step_is_bad(const Trial& t, double pd_prev, bool first_iteration) {
  if (!std::isfinite(t.penalised) || !t.finite) return true;
  if (first_iteration) return false;
  return t.penalised - pd_prev > kIncreaseFactor * (std::fabs(pd_prev) + kIncreaseOffset);
}

// The factor reported when no step was ever accepted: chol(X' diag(w) X + S_lambda + delta I).
Result<Matrix> fallback_factor(const FitContext& ctx, const Matrix& s_lambda);

// "PIRLS factor: " in front of a factor-and-solve SingularSystem message.
ZelvoError wrap_factor_error(ZelvoError error);

}  // namespace pirls_detail

template <Family F>
Result<InnerFit> pirls(const FitContext& ctx, const F& family, const VectorView& rho) {
  using namespace pirls_detail;
  const Matrix& x = ctx.model_matrix;
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  const Matrix s_lambda = penalty_sum(ctx.penalties, rho, p);

  Trial cur;
  if (ctx.initial_eta) {
    cur.eta = *ctx.initial_eta;
  } else {
    cur.eta.resize(n);
    for (std::size_t i = 0; i < n; ++i) cur.eta[i] = family.link(family.initial_mean(ctx.y[i]));
  }
  evaluate_means(ctx, family, cur);
  cur.penalised = cur.deviance;  // beta = 0

  Vector beta(p, 0.0);
  Vector beta_new;
  Vector w, z, z_target, rhs;
  Matrix chol;
  Trial trial;
  bool accepted_any = false;
  bool converged = false;
  double d_prev = cur.deviance;
  double pd_prev = cur.penalised;
  std::size_t iterations = ctx.inner_settings.max_iterations;

  for (std::size_t k = 0; k < ctx.inner_settings.max_iterations; ++k) {
    ZELVO_TRY(check_cancelled());
    working_quantities(ctx, family, cur, w, z);
    // X beta explains z - offset; z itself stays on the full eta scale.
    const Vector* target = &z;
    if (ctx.offset) {
      z_target = minus_offset(ctx, z);
      target = &z_target;
    }
    Matrix h = weighted_gram_cross(x, w, target, &rhs);
    for (std::size_t i = 0; i < h.size(); ++i) h.data()[i] += s_lambda.data()[i];
    auto factored = factor_and_solve(h, rhs);
    if (!factored.ok()) return wrap_factor_error(std::move(factored).error());
    beta_new = std::move(factored.value().second);

    evaluate_beta(ctx, family, s_lambda, beta_new, trial);
    bool bad = step_is_bad(trial, pd_prev, k == 0);
    for (int halvings = 0; bad && halvings < kMaxHalvings; ++halvings) {
      for (std::size_t j = 0; j < p; ++j) beta_new[j] = (beta_new[j] + beta[j]) * 0.5;
      evaluate_beta(ctx, family, s_lambda, beta_new, trial);
      bad = step_is_bad(trial, pd_prev, k == 0);
    }
    if (bad) {
      iterations = k + 1;
      break;
    }

    std::swap(beta, beta_new);
    std::swap(cur, trial);
    chol = std::move(factored.value().first);
    accepted_any = true;
    if (k > 0 && std::fabs(d_prev - cur.deviance) / (std::fabs(d_prev) + kDenominatorGuard) <
                     ctx.inner_settings.tolerance) {
      converged = true;
      iterations = k + 1;
      break;
    }
    d_prev = cur.deviance;
    pd_prev = cur.penalised;
  }

  if (!accepted_any) {
    ZELVO_TRY_ASSIGN(chol, fallback_factor(ctx, s_lambda));
  }
  if (w.size() != n) working_quantities(ctx, family, cur, w, z);  // only with an iteration cap of 0

  InnerFit fit;
  double wrss = 0.0;
  for (std::size_t i = 0; i < n; ++i) wrss += w[i] * (z[i] - cur.eta[i]) * (z[i] - cur.eta[i]);
  fit.beta = std::move(beta);
  fit.eta = std::move(cur.eta);
  fit.mu = std::move(cur.mu);
  fit.working_weights = std::move(w);
  fit.working_response = std::move(z);
  fit.hessian_chol = std::move(chol);
  fit.deviance = cur.deviance;
  fit.working_rss = wrss;
  fit.n = n;
  fit.p = p;
  fit.iterations = iterations;
  fit.converged = converged;
  if constexpr (F::has_observed_info_step) add_inverse_gaussian_observed_info(ctx, rho, s_lambda, fit);
  return fit;
}

}  // namespace zelvo
