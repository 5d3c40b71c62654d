/*
 * Scores the Laplace criterion and its gradient from a finished inner fit, and builds Hessians
 * from central differences of gradients. envelope_score combines the per-penalty terms, log|A|,
 * half the log pseudo-determinant of S_lambda and a dispersion that is fixed at 1, profiled, or
 * solved by the Gamma Newton iteration. When ctx.ml_basis is set, it hands over to the ML variant
 * instead. elf_reml_score runs an Armijo fit and scores it with fixed dispersion. The Hessian
 * routines call the caller's score function: once at the centre, then twice per coordinate.
 */
#include "score/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "numerics/cancel.hpp"
#include "numerics/linalg.hpp"
#include "numerics/special.hpp"
#include "score/group_log_det.hpp"
#include "score/marginal_ml.hpp"

namespace zelvo {
namespace {

constexpr double kLogTwoPi = 1.8378770664093453;
// Gamma Newton iterates stay >= kDispersionFloor (a Gamma dispersion has no
// units); a profiled dispersion stays >= ctx.dispersion_floor.
constexpr double kDispersionFloor = 1e-8;
// Gamma dispersion: at most kGammaMaxIters Newton steps; stop when
// |F| < kGammaRelTol (|D_p| + M_p + 1), when |F'| < kGammaFlatDerivative, or
// when |phi_new - phi| < kGammaStepTol phi.
constexpr int kGammaMaxIters = 30;
constexpr double kGammaRelTol = 1e-10;
constexpr double kGammaFlatDerivative = 1e-15;
constexpr double kGammaStepTol = 1e-12;

// Per-penalty pieces: q_j = b'S_j b, t_j = tr(A^{-1} S_j).
struct PenaltyTerms {
  Vector q, t;
  double penalty = 0.0;      // P = sum_j lambda_j q_j
  double trace_total = 0.0;  // T = sum_j lambda_j t_j
};

// Inverts A once from its Cholesky factor and reuses that inverse for every t_j. lambda_j =
// exp(rho_j), so rho_j = 0 adds q_j itself to P.
PenaltyTerms penalty_terms(const FitContext& ctx, const InnerFit& fit, const VectorView& rho) {
  const std::size_t m = ctx.penalties.size();
  const Matrix a_inv = spd_inverse(fit.hessian_chol);
  PenaltyTerms terms;
  terms.q.resize(m);
  terms.t.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    const double lambda = std::exp(rho[j]);
    terms.q[j] = dot(fit.beta, mat_vec(ctx.penalties[j], fit.beta));
    terms.t[j] = trace_product(a_inv, ctx.penalties[j]);
    terms.penalty += lambda * terms.q[j];
    terms.trace_total += lambda * terms.t[j];
  }
  return terms;
}

// Prefers a log-determinant the solver recorded. Otherwise uses |A| = |L|^2: Cholesky diagonals 2
// and 3 give 2(log 2 + log 3) = log 36.
double log_det_hessian(const InnerFit& fit) {
  if (fit.log_det_hessian) return *fit.log_det_hessian;
  double total = 0.0;
  for (std::size_t i = 0; i < fit.hessian_chol.rows(); ++i) total += std::log(fit.hessian_chol(i, i));
  return 2.0 * total;
}

// sum_i a_i b_i c_i of the observed-information block for penalty k.
double observed_info_correction(const ObservedInfo& info, std::size_t k) {
  double correction = 0.0;
  const Vector& c = info.eta_derivatives[k];
  for (std::size_t i = 0; i < info.weight_derivative.size(); ++i) {
    correction += info.weight_derivative[i] * info.leverage[i] * c[i];
  }
  return correction;
}

// Any one condition is enough; p - trace_total is the fit's effective degrees of freedom, so p - T
// >= n leaves no residual degrees of freedom. Callers check this only when the dispersion is not
// fixed.
bool degenerate(const InnerFit& fit, double dp, double trace_total, double null_dim) {
  const double n = static_cast<double>(fit.n);
  const double p = static_cast<double>(fit.p);
  return fit.deviance <= 0.0 || dp <= 0.0 || p - trace_total >= n || n - null_dim <= 0.0;
}

}  // namespace

HalfLogPseudoDet half_log_pseudo_det(const FitContext& ctx, const VectorView& rho) {
  const std::size_t m = ctx.penalties.size();
  // Marks every penalty in any group, so the single-penalty loop skips it and the group loop
  // supplies both its value and its gradient.
  std::vector<bool> grouped(m, false);
  for (const PenaltyGroup& group : ctx.penalty_groups)
    for (std::size_t j : group.members) grouped[j] = true;
  HalfLogPseudoDet e;
  e.gradient.resize(m);
  double total = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    if (grouped[j]) continue;
    // Accumulates twice E. For example, rank 4 at rho_j = 1 with log pseudo-determinant 2 adds 6
    // here, giving 3 to E and a gradient of 2.
    total += static_cast<double>(ctx.penalty_ranks[j]) * rho[j] + ctx.penalty_log_dets[j];
    e.gradient[j] = 0.5 * static_cast<double>(ctx.penalty_ranks[j]);
  }
  for (const PenaltyGroup& group : ctx.penalty_groups) {
    // The NaN reaches the value through total, and reaches each member's gradient directly.
    if (group.range_penalties.size() != group.members.size()) {  // no range basis: criterion undefined
      total += std::numeric_limits<double>::quiet_NaN();
      for (std::size_t j : group.members) e.gradient[j] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    Vector lambda;
    for (std::size_t j : group.members) lambda.push_back(std::exp(rho[j]));
    // Returns log|sum_j lambda_j P_j| and lambda-scaled traces; both are halved when stored.
    const GroupLogDet g = group_log_det(group.range_penalties, lambda);
    total += g.log_det;
    for (std::size_t c = 0; c < group.members.size(); ++c) e.gradient[group.members[c]] = 0.5 * g.traces[c];
  }
  e.value = 0.5 * total;
  return e;
}

double gamma_scale_newton(double dp, double n, double null_dim) {
  // Starts from the deviance per residual dimension: dp = 10, n = 100, null_dim = 0 gives phi =
  // 0.1.
  double phi = std::max(dp / (n - null_dim), kDispersionFloor);
  // The tolerance grows with |D_p| and M_p, so a large deviance does not demand an absolute
  // accuracy the doubles cannot give.
  const double tol = kGammaRelTol * (std::fabs(dp) + null_dim + 1.0);
  for (int iter = 0; iter < kGammaMaxIters; ++iter) {
    const double x = 1.0 / phi;
    const double f = 2.0 * n * (std::log(phi) + digamma(x)) + dp + null_dim * phi;
    if (std::fabs(f) < tol) break;
    // The derivative of f in phi, using d/dphi [log phi + digamma(1/phi)] = (1 - x trigamma(x)) /
    // phi.
    const double fprime = (2.0 * n / phi) * (1.0 - x * trigamma(x)) + null_dim;
    if (std::fabs(fprime) < kGammaFlatDerivative) break;
    double next = phi - f / fprime;
    // A NaN Newton step is replaced by the lower clamp bound, shrinking phi tenfold.
    if (std::isnan(next)) next = 0.1 * phi;
    next = std::clamp(next, 0.1 * phi, 10.0 * phi);
    next = std::max(next, kDispersionFloor);
    // Reached only when 10 phi overflows; phi keeps its previous, finite value.
    if (next == std::numeric_limits<double>::infinity()) break;
    // A relatively tiny step is taken and ends the iteration.
    if (std::fabs(next - phi) < kGammaStepTol * phi) {
      phi = next;
      break;
    }
    phi = next;
  }
  return std::max(phi, kDispersionFloor);
}

namespace {

// The ML criterion: only the penalised coefficients are integrated out, so
// log|A| becomes log|U'AU| (U spanning the range of the penalties), the
// (M_p / 2) log(2 pi phi) of the unpenalised coefficients goes, and a
// profiled dispersion is D_p / n (the Gamma equation without its M_p phi).
// The Fisher-information Hessian stands for A in every family.
//   V = D_p / (2 phi) + 1/2 log|U'AU| - E - l_s(phi)
//   g_k = lambda_k q_k / (2 phi) + 1/2 lambda_k tr((U'AU)^{-1} U'S_kU) - dE/drho_k
RemlScore ml_score(const FitContext& ctx, const InnerFit& fit, const VectorView& rho, Dispersion dispersion,
                   const std::function<double(double)>& saturated) {
  const std::size_t m = ctx.penalties.size();
  const PenaltyTerms terms = penalty_terms(ctx, fit, rho);
  const double dp = fit.deviance + terms.penalty;
  // Gives log|U'AU| and unscaled traces on the penalty range, which replace log|A| and t_k below.
  const RangeBlock block = range_block(*ctx.ml_basis, fit.hessian_chol);
  const HalfLogPseudoDet log_pdet = half_log_pseudo_det(ctx, rho);
  double phi = 1.0;
  if (dispersion != Dispersion::Fixed) {
    if (degenerate(fit, dp, terms.trace_total, static_cast<double>(ctx.penalty_null_dim)))
      return RemlScore{kDegenerateScore, Vector(m, 0.0)};
    const double n = static_cast<double>(fit.n);
    // Profiled divides by n rather than n - M_p, and the Gamma solve gets null_dim 0: dp = 50 with
    // n = 100 gives phi = 0.5, unless the floor is larger.
    phi = dispersion == Dispersion::Profiled ? std::max(dp / n, ctx.dispersion_floor) : gamma_scale_newton(dp, n, 0.0);
  }
  RemlScore score;
  // Has no (M_p/2) log(2 pi phi) term, since the unpenalised coefficients are not integrated out.
  score.value = dp / (2.0 * phi) + 0.5 * block.log_det - log_pdet.value - saturated(phi);
  score.gradient.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    const double lambda = std::exp(rho[k]);
    score.gradient[k] = lambda * terms.q[k] / (2.0 * phi) + 0.5 * lambda * block.traces[k] - log_pdet.gradient[k];
  }
  return score;
}

}  // namespace

RemlScore envelope_score(const FitContext& ctx, const InnerFit& fit, const VectorView& rho, Dispersion dispersion,
                         const std::function<double(double)>& saturated) {
  // With an ML basis, the REML path below is never reached.
  if (ctx.ml_basis) return ml_score(ctx, fit, rho, dispersion, saturated);
  const std::size_t m = ctx.penalties.size();
  const PenaltyTerms terms = penalty_terms(ctx, fit, rho);
  const double dp = fit.deviance + terms.penalty;
  const double half_log_det_a = 0.5 * log_det_hessian(fit);
  const HalfLogPseudoDet log_pdet = half_log_pseudo_det(ctx, rho);
  const double e = log_pdet.value;
  const double null_dim = static_cast<double>(ctx.penalty_null_dim);

  RemlScore score;
  double phi = 1.0;
  if (dispersion == Dispersion::Fixed) {
    // With phi = 1, the log(2 pi phi) term reduces to the constant kLogTwoPi.
    score.value = 0.5 * dp - (null_dim / 2.0) * kLogTwoPi + half_log_det_a - e - saturated(1.0);
  } else {
    if (degenerate(fit, dp, terms.trace_total, null_dim)) return RemlScore{kDegenerateScore, Vector(m, 0.0)};
    const double n = static_cast<double>(fit.n);
    // The denominator is at least 1: dp = 90, n = 100, null_dim = 10 gives phi = 1.
    phi = dispersion == Dispersion::Profiled ? std::max(dp / std::max(n - null_dim, 1.0), ctx.dispersion_floor)
                                             : gamma_scale_newton(dp, n, null_dim);
    score.value = dp / (2.0 * phi) - (null_dim / 2.0) * std::log(2.0 * M_PI * phi) + half_log_det_a - e -
                  saturated(phi);
  }

  score.gradient.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    const double lambda = std::exp(rho[k]);
    // Differentiates with beta-hat held fixed: lambda q_k / (2 phi) comes from D_p, 0.5 lambda t_k
    // from log|A|, and the last term from E.
    score.gradient[k] = lambda * terms.q[k] / (2.0 * phi) + 0.5 * lambda * terms.t[k] - log_pdet.gradient[k];
  }
  // The observed-information Hessian in log|A| depends on beta-hat, and so
  // on every rho_k: tr(M lambda_k S_k) replaces lambda_k t_k and the weights'
  // change along d eta / d rho_k is added.
  if (fit.observed_info) {
    const ObservedInfo& info = *fit.observed_info;
    for (std::size_t k = 0; k < m; ++k) {
      const double lambda = std::exp(rho[k]);
      // Overwrites the whole gradient from the loop above, so only this form is returned for fits
      // that carry observed information.
      score.gradient[k] = 0.5 * info.penalty_traces[k] + lambda * terms.q[k] / (2.0 * phi) -
                          log_pdet.gradient[k] + 0.5 * observed_info_correction(info, k);
    }
  }
  return score;
}

Result<RemlScore> elf_reml_score(const FitContext& ctx, const ElfProblem& problem, const VectorView& rho,
                                 const Vector* warm_beta, InnerFit* fit_out) {
  // Copies warm_beta into the same optional type as problem.warm_start, so one argument can pass
  // either.
  const std::optional<Vector> start = warm_beta ? std::optional<Vector>(*warm_beta) : std::nullopt;
  ZELVO_TRY_ASSIGN(InnerFit fit, armijo_fit(ctx, problem.family, problem.settings,
                                            warm_beta ? start : problem.warm_start, rho));
  // Computed once; the scoring lambda ignores its phi because Fixed dispersion always asks at 1.
  const double saturated =
      ctx.weights ? problem.family.saturated_loglik(*ctx.weights) : problem.family.saturated_loglik(fit.n);
  RemlScore score = envelope_score(ctx, fit, rho, Dispersion::Fixed, [&](double) { return saturated; });
  // Moved out only after scoring, because envelope_score reads the fit.
  if (fit_out) *fit_out = std::move(fit);
  return score;
}

Result<Matrix> gradient_difference_hessian(
    const VectorView& rho, const std::function<Result<RemlScore>(const VectorView&)>& score) {
  const std::size_t m = rho.size;
  Matrix h(m, m, 0.0);
  std::vector<std::size_t> columns(m);
  for (std::size_t i = 0; i < m; ++i) columns[i] = i;
  // Checks for cancellation once, before the 2m difference evaluations start.
  ZELVO_TRY(check_cancelled());
  ZELVO_TRY(gradient_difference_columns(rho, columns, kHessianStep, h, score));
  // Difference columns and rows differ by rounding, so h is made symmetric before return.
  symmetrise(h);
  return h;
}

Result<ScoreWithHessian> finite_difference_hessian(
    const VectorView& rho, const std::function<Result<RemlScore>(const VectorView&)>& score) {
  // The centre is scored first; if it fails, that error returns before any difference fit runs.
  ZELVO_TRY_ASSIGN(RemlScore centre, score(rho));
  ZELVO_TRY_ASSIGN(Matrix h, gradient_difference_hessian(rho, score));
  return ScoreWithHessian{centre.value, std::move(centre.gradient), std::move(h)};
}

}  // namespace zelvo
