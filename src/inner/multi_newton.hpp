// Full-Newton inner fit of a family with several linear predictors, at fixed
// smoothing parameters: the joint coefficient vector beta = (beta_1, ...,
// beta_K) minimises the penalised negative log-likelihood
//
//   P(beta) = sum_i w_i f(y_i; eta_1i, ..., eta_Ki) + 1/2 beta' S_lambda beta,
//   eta_k = X_k beta_k,
//
// by Newton's method on the exact (observed) Hessian
//
//   H = sum_i w_i X_i' h_i X_i + S_lambda,   X_i = blockdiag(x_1i', ..., x_Ki'),
//
// h_i the K x K second derivatives of f in the etas. Far from the optimum
// the observed Hessian of a location-scale likelihood can be indefinite; the
// step then uses H + tau I with the smallest tau (growing tenfold from a
// small multiple of the largest diagonal entry) that makes it positive
// definite. Each step is halved until P decreases.
//
// The context's model matrix holds the blocks side by side, [X_1 | ... |
// X_K]; the layout says where each block starts. Column first_col[k] of each
// block is its intercept.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "design/design.hpp"
#include "family/multi_family.hpp"
#include "inner/fit_context.hpp"
#include "numerics/linalg.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Newton iterations of one inner fit.
constexpr std::size_t kMultiNewtonIterations = 200;
// Step halvings per iteration.
constexpr std::size_t kMultiNewtonHalvings = 60;
// Converged when the Newton decrement g'H^{-1}g < kMultiNewtonTol (1 + |P|).
constexpr double kMultiNewtonTol = 1e-16;
// Converged as well when no halved step lowers P and the decrement is below
// kMultiNewtonStallTol (1 + |P|): P is flat to rounding there.
constexpr double kMultiNewtonStallTol = 1e-9;
// First ridge of an indefinite Hessian, relative to its largest diagonal entry.
constexpr double kMultiNewtonRidge = 1e-10;

// Column blocks of the joint model matrix: block k is [first_col[k], first_col[k + 1]).
struct MultiLayout {
  std::vector<std::size_t> first_col;  // K + 1 entries, the last one p
  std::size_t num_blocks() const { return first_col.size() - 1; }
};

struct MultiInnerFit {
  Vector beta;             // p
  std::vector<Vector> eta; // K, each n
  Matrix hessian_chol;     // Cholesky factor of the observed penalised Hessian H at beta
  Matrix data_hessian;     // sum_i w_i X_i' h_i X_i (H without the penalty)
  double neg_loglik = 0.0; // sum_i w_i f_i
  double penalised = 0.0;  // P(beta)
  std::size_t iterations = 0;
  bool converged = false;
};

namespace multi_detail {

inline double row_weight(const FitContext& ctx, std::size_t i) { return ctx.weights ? (*ctx.weights)[i] : 1.0; }

// eta_k = X_k beta_k for every block.
inline std::vector<Vector> linear_predictors(const FitContext& ctx, const MultiLayout& layout, const Vector& beta) {
  const std::size_t n = ctx.model_matrix.rows();
  std::vector<Vector> eta(layout.num_blocks(), Vector(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = ctx.model_matrix.row(i);
    for (std::size_t k = 0; k < layout.num_blocks(); ++k) {
      double sum = 0.0;
      for (std::size_t j = layout.first_col[k]; j < layout.first_col[k + 1]; ++j) sum += row[j] * beta[j];
      eta[k][i] = sum;
    }
  }
  return eta;
}

template <MultiPredictorFamily F>
std::array<double, F::num_predictors> etas_of_row(const std::vector<Vector>& eta, std::size_t i) {
  std::array<double, F::num_predictors> e{};
  for (std::size_t k = 0; k < F::num_predictors; ++k) e[k] = eta[k][i];
  return e;
}

// sum_i w_i f_i; NaN or inf propagate (a rejected step).
template <MultiPredictorFamily F>
double neg_loglik(const FitContext& ctx, const F& family, const std::vector<Vector>& eta) {
  double total = 0.0;
  for (std::size_t i = 0; i < ctx.y.size(); ++i) {
    const double w = row_weight(ctx, i);
    if (w == 0.0) continue;
    total += w * family.derivatives(ctx.y[i], etas_of_row<F>(eta, i), false).value;
  }
  return total;
}

// Gradient X'(w f') and data Hessian sum_i w_i X_i' h_i X_i at eta.
template <MultiPredictorFamily F>
void gradient_and_hessian(const FitContext& ctx, const MultiLayout& layout, const F& family,
                          const std::vector<Vector>& eta, Vector& grad, Matrix& hess) {
  constexpr std::size_t K = F::num_predictors;
  const std::size_t p = layout.first_col[K];
  grad.assign(p, 0.0);
  hess = Matrix(p, p, 0.0);
  for (std::size_t i = 0; i < ctx.y.size(); ++i) {
    const double w = row_weight(ctx, i);
    if (w == 0.0) continue;
    const RowDerivatives<K> d = family.derivatives(ctx.y[i], etas_of_row<F>(eta, i), false);
    const double* row = ctx.model_matrix.row(i);
    for (std::size_t a = 0; a < K; ++a) {
      for (std::size_t j = layout.first_col[a]; j < layout.first_col[a + 1]; ++j) grad[j] += w * d.grad[a] * row[j];
      for (std::size_t b = a; b < K; ++b) {
        const double h = w * d.hess[packed_pair(K, a, b)];
        if (h == 0.0) continue;
        for (std::size_t j = layout.first_col[a]; j < layout.first_col[a + 1]; ++j) {
          const double hj = h * row[j];
          double* out = &hess(j, 0);
          for (std::size_t l = std::max(layout.first_col[b], a == b ? j : 0); l < layout.first_col[b + 1]; ++l) {
            out[l] += hj * row[l];
          }
        }
      }
    }
  }
  // Mirror the upper triangle.
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t l = j + 1; l < p; ++l) hess(l, j) = hess(j, l);
}

// Cholesky factor of h, or of h + tau I for the smallest tau of the ladder.
inline std::optional<Matrix> ridged_cholesky(Matrix h) {
  auto factor = cholesky_lower(h);
  if (factor.ok()) return std::move(factor.value());
  double largest = 0.0;
  for (std::size_t j = 0; j < h.rows(); ++j) largest = std::max(largest, std::fabs(h(j, j)));
  if (!(largest > 0.0) || !std::isfinite(largest)) return std::nullopt;
  double tau = kMultiNewtonRidge * largest;
  for (int attempt = 0; attempt < 40; ++attempt, tau *= 10.0) {
    Matrix ridged = h;
    for (std::size_t j = 0; j < h.rows(); ++j) ridged(j, j) += tau;
    auto again = cholesky_lower(ridged);
    if (again.ok()) return std::move(again.value());
  }
  return std::nullopt;
}

}  // namespace multi_detail

// P at beta: its value and the parts the fit keeps.
template <MultiPredictorFamily F>
double penalised_objective(const FitContext& ctx, const MultiLayout& layout, const F& family, const Matrix& s_lambda,
                           const Vector& beta, std::vector<Vector>* eta_out = nullptr, double* nll_out = nullptr) {
  std::vector<Vector> eta = multi_detail::linear_predictors(ctx, layout, beta);
  const double nll = multi_detail::neg_loglik(ctx, family, eta);
  const double value = nll + 0.5 * quadratic_form(s_lambda, beta);
  if (eta_out) *eta_out = std::move(eta);
  if (nll_out) *nll_out = nll;
  return value;
}

// The inner fit at log smoothing parameters rho, from start (length p) when
// given, else from zero coefficients with the family's intercepts. Fails
// with SingularSystem when the penalised Hessian at the end is not positive
// definite; stopping at the iteration cap, or with a step that no halving
// makes acceptable, is a fit with converged false.
template <MultiPredictorFamily F>
Result<MultiInnerFit> multi_newton_fit(const FitContext& ctx, const MultiLayout& layout, const F& family,
                                       const VectorView& rho, const std::optional<Vector>& start = std::nullopt) {
  constexpr std::size_t K = F::num_predictors;
  const std::size_t p = layout.first_col[K];
  const Matrix s_lambda = penalty_sum(ctx.penalties, rho, p);
  MultiInnerFit fit;
  if (start) {
    fit.beta = *start;
  } else {
    fit.beta.assign(p, 0.0);
    const std::array<double, K> intercepts = family.initial_intercepts(ctx.y, ctx.weights);
    for (std::size_t k = 0; k < K; ++k) fit.beta[layout.first_col[k]] = intercepts[k];
  }
  fit.penalised = penalised_objective(ctx, layout, family, s_lambda, fit.beta, &fit.eta, &fit.neg_loglik);
  Vector grad;
  for (std::size_t it = 0; it < kMultiNewtonIterations; ++it) {
    multi_detail::gradient_and_hessian(ctx, layout, family, fit.eta, grad, fit.data_hessian);
    const Vector penalty_grad = mat_vec(s_lambda, fit.beta);
    for (std::size_t j = 0; j < p; ++j) grad[j] += penalty_grad[j];
    std::optional<Matrix> factor = multi_detail::ridged_cholesky(add(fit.data_hessian, s_lambda));
    if (!factor) break;
    const Vector step = solve_lower_transposed(*factor, solve_lower(*factor, grad));  // H^{-1} g
    const double decrement = dot(grad, step);
    fit.iterations = it + 1;
    const double scale = 1.0 + std::fabs(fit.penalised);
    if (decrement < kMultiNewtonTol * scale) {
      fit.converged = true;
      break;
    }
    bool accepted = false;
    double alpha = 1.0;
    // Near the optimum a step that does not lower P is rounding: halving it
    // further only repeats the same comparison.
    const bool flat = decrement < kMultiNewtonStallTol * scale;
    for (std::size_t h = 0; h < (flat ? 2 : kMultiNewtonHalvings); ++h, alpha *= 0.5) {
      Vector trial = fit.beta;
      for (std::size_t j = 0; j < p; ++j) trial[j] -= alpha * step[j];
      std::vector<Vector> eta;
      double nll = 0.0;
      const double value = penalised_objective(ctx, layout, family, s_lambda, trial, &eta, &nll);
      if (std::isfinite(value) && value <= fit.penalised) {
        const bool moved = value < fit.penalised || trial != fit.beta;
        fit.beta = std::move(trial);
        fit.eta = std::move(eta);
        fit.neg_loglik = nll;
        fit.penalised = value;
        accepted = moved;
        break;
      }
    }
    if (!accepted) {
      fit.converged = decrement < kMultiNewtonStallTol * scale;
      break;
    }
  }
  // The Hessian and its factor at the final beta, without a ridge.
  multi_detail::gradient_and_hessian(ctx, layout, family, fit.eta, grad, fit.data_hessian);
  auto factor = cholesky_lower(add(fit.data_hessian, s_lambda));
  if (!factor.ok()) {
    return ZelvoError::singular_system("the penalised Hessian of the joint coefficients is not positive definite "
                                       "at the fitted coefficients (Cholesky failed: " + factor.error().text() + ")");
  }
  fit.hessian_chol = std::move(factor.value());
  return fit;
}

}  // namespace zelvo
