/*
 * Fits a GAM whose design splits into a dense block and a block of random-effect levels with an
 * identity (ridge) penalty, working with a structured factor of the Hessian instead of a dense
 * model matrix. fit_structured_re checks the request, builds a ReContext that takes over the
 * design's rows, and dispatches on the family to a ReStrategy. The strategy runs the outer Newton
 * search over rho; each criterion evaluation runs an inner fit (one solve for closed-form
 * families, PIRLS otherwise) and scores it with structured_score. A final cold inner fit at the
 * chosen rho is summarised into a FittedGam, with either a dense covariance or one kept factored
 * by level. rho holds one entry per dense penalty plus the ridge's entry at level_penalty, and
 * dense_rho and dense_penalty translate between the two orders.
 */
#include "fit/re_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "fit/data_scale.hpp"
#include "fit/fit_outcome.hpp"
#include "fit/fit_summary.hpp"
#include "inner/pirls_impl.hpp"
#include "inner/re_system.hpp"
#include "numerics/cancel.hpp"
#include "numerics/linalg.hpp"
#include "outer/fixed_rho.hpp"
#include "outer/outer.hpp"
#include "score/centre_fit.hpp"
#include "score/envelope.hpp"

namespace zelvo {
namespace {

// Scale reported when the residual degrees of freedom are zero or negative.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fixed inputs of one structured fit. base holds y, the weights, the
// offset and the dense block's penalties (q x q) with their ranks, groups
// and null-space dimension; its model matrix is empty (F lives in rows).
struct ReContext {
  FitContext base;
  ReRows rows;
  // Index of the ridge's entry in rho; the dense penalties fill the other entries in their own
  // order.
  std::size_t level_penalty = 0;
  // Dense penalties plus one for the ridge (set in context_from_structured).
  std::size_t num_penalties = 0;
  std::size_t num_coefs = 0;
  // Gaussian: the sums at the prior weights and y - offset, formed once.
  std::optional<ReSums> gaussian;

  std::size_t num_levels() const { return rows.num_levels; }
  // One level index per row, so its length is the row count.
  std::size_t num_rows() const { return rows.level.size(); }
  // rho without the ridge's entry (the dense penalties' order).
  Vector dense_rho(const VectorView& rho) const {
    // Example: with level_penalty = 1 and rho = (a, b, c) the result is (a, c).
    Vector out;
    for (std::size_t j = 0; j < rho.size; ++j)
      if (j != level_penalty) out.push_back(rho[j]);
    return out;
  }
  // The dense penalty behind entry j of rho (j != level_penalty).
  const Matrix& dense_penalty(std::size_t j) const { return base.penalties[j < level_penalty ? j : j - 1]; }
};

// One inner fit: beta in structured order, the factor of the Hessian it
// was solved with, and its linear predictor and deviance.
struct ReInnerFit {
  // Structured order: the q dense coefficients first, then one per level, so level l sits at
  // beta[q + l].
  Vector beta;
  Vector eta;
  double deviance = 0.0;
  ReFactor factor;
  std::size_t iterations = 0;
  bool converged = false;
};

// sum_j lambda_j b'S_j b over the dense penalties at S_lambda (q x q) and
// the ridge.
double penalty_value(const ReContext& ctx, const Matrix& s_dense, double lambda, const Vector& beta) {
  const std::size_t q = s_dense.rows();
  double levels = 0.0;
  // The ridge penalises every level coefficient equally (identity penalty), so its term is lambda
  // times their sum of squares; s_dense already carries the dense lambdas.
  for (std::size_t l = 0; l < ctx.num_levels(); ++l) levels += beta[q + l] * beta[q + l];
  return quadratic_form(s_dense, VectorView(beta.data(), q)) + lambda * levels;
}

Vector prior_weights(const ReContext& ctx) {
  return ctx.base.weights ? *ctx.base.weights : Vector(ctx.num_rows(), 1.0);
}

// ---- Gaussian: one solve at the prior weights --------------------------

void prepare_gaussian(ReContext& ctx) {
  // Gaussian working weights are the prior weights whatever rho is, so the sums are formed once
  // and only the penalty changes between evaluations.
  const Vector w = prior_weights(ctx);
  const Vector target = minus_offset(ctx.base, ctx.base.y);
  ctx.gaussian = re_sums(ctx.rows, w, &target);
}

Result<ReInnerFit> gaussian_fit(const ReContext& ctx, const VectorView& rho) {
  const Vector rho_dense = ctx.dense_rho(rho);
  const Matrix s_dense = penalty_sum(ctx.base.penalties, rho_dense, ctx.rows.dense.cols());
  const ReSums& sums = *ctx.gaussian;
  ReInnerFit fit;
  ZELVO_TRY_ASSIGN(auto factored,
                   re_factor_and_solve(sums, s_dense, std::exp(rho[ctx.level_penalty]), sums.rhs_dense, sums.rhs_level));
  fit.factor = std::move(factored.first);
  fit.beta = std::move(factored.second);
  // eta includes the offset, so the residual below is taken against the raw y.
  fit.eta = re_times(ctx.rows, fit.beta, ctx.base.offset ? &*ctx.base.offset : nullptr);
  double deviance = 0.0;
  for (std::size_t i = 0; i < ctx.num_rows(); ++i) {
    const double r = ctx.base.y[i] - fit.eta[i];
    deviance += (ctx.base.weights ? (*ctx.base.weights)[i] : 1.0) * r * r;
  }
  fit.deviance = deviance;
  // A closed-form fit is a single exact solve, counted as one converged iteration.
  fit.iterations = 1;
  fit.converged = true;
  return fit;
}

// ---- PIRLS over the structured Hessian ----------------------------------

// A point of the iteration: its eta, deviance and, when has_sums, the
// working weights' sums for the next solve.
struct RePoint {
  // w and z are the working weights and working response; sums is empty when the point was
  // evaluated without them.
  Vector eta, mu, w, z;
  RowTotals totals;
  double penalised = 0.0;
  std::optional<ReSums> sums;
};

template <Family F>
void evaluate_point(const ReContext& ctx, const pirls_detail::FamilyRows<F>& rows, bool with_sums, RePoint& pt) {
  const std::size_t n = ctx.num_rows();
  pt.mu.resize(n);
  pt.totals = RowTotals{};
  // With sums, the point can seed the next solve; without them (during step halving) only mu and
  // the deviance totals are computed.
  if (with_sums) {
    pt.w.resize(n);
    pt.z.resize(n);
    rows.evaluate(0, n, pt.eta.data(), pt.mu.data(), pt.w.data(), pt.z.data(), pt.totals);
    // The offset is removed from the working response so the solve targets the coefficients' part
    // of eta.
    const Vector target = minus_offset(ctx.base, pt.z);
    pt.sums = re_sums(ctx.rows, pt.w, &target);
  } else {
    rows.evaluate(0, n, pt.eta.data(), pt.mu.data(), nullptr, nullptr, pt.totals);
    // Cleared so that stale sums of an earlier evaluation are never reused by the recomputation in
    // the iteration loop.
    pt.sums.reset();
  }
}

// A step is bad when the penalised deviance or the row totals are not finite, or, except on a
// lenient first iteration, when it rises by more than kIncreaseFactor * (|pd_prev| +
// kIncreaseOffset).
bool step_is_bad(const RePoint& t, double pd_prev, bool first_iteration) {
  using namespace pirls_detail;
  if (!std::isfinite(t.penalised) || !t.totals.finite) return true;
  if (first_iteration) return false;
  return t.penalised - pd_prev > kIncreaseFactor * (std::fabs(pd_prev) + kIncreaseOffset);
}

// The steps of pirls() (inner/pirls_impl.hpp) with the structured factor in
// place of the dense one: the same start (the family's, or a warm start
// from a nearby converged fit), step halving along eta, and stopping rule,
// so both routes follow the same path.
template <Family F>
Result<ReInnerFit> pirls_fit(const ReContext& ctx, const F& family, const VectorView& rho,
                              const WarmStart* warm = nullptr) {
  using namespace pirls_detail;
  const pirls_detail::FamilyRows<F> rows(ctx.base, family);
  const std::size_t n = ctx.num_rows();
  const std::size_t p = ctx.num_coefs;
  // The penalty and the ridge weight are fixed for the whole inner fit.
  const Matrix s_dense = penalty_sum(ctx.base.penalties, ctx.dense_rho(rho), ctx.rows.dense.cols());
  const double lambda = std::exp(rho[ctx.level_penalty]);
  const Vector* offset = ctx.base.offset ? &*ctx.base.offset : nullptr;

  RePoint cur, trial;
  // A warm start resumes from a nearby fit's eta; otherwise eta comes from the family's initial
  // mean of each y.
  if (warm) {
    cur.eta = warm->eta;
  } else {
    cur.eta.resize(n);
    for (std::size_t i = 0; i < n; ++i) cur.eta[i] = family.link(family.initial_mean(ctx.base.y[i]));
  }
  evaluate_point(ctx, rows, true, cur);
  Vector beta = warm ? warm->beta : Vector(p, 0.0);
  // Without a warm start beta is zero, so the penalty adds nothing and the starting value is the
  // deviance at the family's start.
  cur.penalised = cur.totals.deviance + (warm ? penalty_value(ctx, s_dense, lambda, beta) : 0.0);
  // The eta of the current beta: before any step, that of the warm start's
  // beta, or of beta = 0 (the offset or zero), not the family's start.
  Vector base_eta = warm ? warm->eta : offset ? *offset : Vector(n, 0.0);
  // A warm start's first step must descend, as in the dense route.
  const bool lenient_first = warm == nullptr;

  // Stays empty until some step is accepted.
  std::optional<ReFactor> factor;
  bool converged = false;
  double d_prev = cur.totals.deviance;
  double pd_prev = cur.penalised;
  // Reported when the loop runs out of iterations without stopping.
  std::size_t iterations = ctx.base.inner_settings.max_iterations;
  for (std::size_t k = 0; k < ctx.base.inner_settings.max_iterations; ++k) {
    ZELVO_TRY(check_cancelled());
    // After an accepted halved step, cur was evaluated without sums, so they are formed here
    // before the solve.
    if (!cur.sums) evaluate_point(ctx, rows, true, cur);
    auto factored = re_factor_and_solve(*cur.sums, s_dense, lambda, cur.sums->rhs_dense, cur.sums->rhs_level);
    if (!factored.ok()) return wrap_factor_error(std::move(factored).error());
    Vector beta_new = std::move(factored.value().second);

    trial.eta = re_times(ctx.rows, beta_new, offset);
    evaluate_point(ctx, rows, true, trial);
    trial.penalised = trial.totals.deviance + penalty_value(ctx, s_dense, lambda, beta_new);
    // Only a cold start's first step is judged on finiteness alone.
    bool bad = step_is_bad(trial, pd_prev, lenient_first && k == 0);
    for (int halvings = 0; bad && halvings < kMaxHalvings; ++halvings) {
      ZELVO_TRY(check_cancelled());
      // Halving beta and eta together keeps them consistent: eta is linear in beta plus the
      // offset, and base_eta is the eta of the current beta, so the midpoint of the two etas is
      // the eta of the midpoint beta.
      for (std::size_t j = 0; j < p; ++j) beta_new[j] = (beta_new[j] + beta[j]) * 0.5;
      for (std::size_t i = 0; i < n; ++i) trial.eta[i] = (trial.eta[i] + base_eta[i]) * 0.5;
      evaluate_point(ctx, rows, false, trial);
      trial.penalised = trial.totals.deviance + penalty_value(ctx, s_dense, lambda, beta_new);
      bad = step_is_bad(trial, pd_prev, lenient_first && k == 0);
    }
    // When halving cannot rescue the step, the fit stops at the last accepted beta and is not
    // marked converged.
    if (bad) {
      iterations = k + 1;
      break;
    }
    beta = std::move(beta_new);
    // Swapping reuses trial's buffers for the next iteration.
    std::swap(cur, trial);
    base_eta = cur.eta;
    factor = std::move(factored.value().first);
    // Relative deviance change, tested from the second iteration; example: d_prev = 100 and a new
    // deviance of 99.9999 give 1e-6, converged if the tolerance exceeds that.
    if (k > 0 && std::fabs(d_prev - cur.totals.deviance) / (std::fabs(d_prev) + kDenominatorGuard) <
                     ctx.base.inner_settings.tolerance) {
      converged = true;
      iterations = k + 1;
      break;
    }
    d_prev = cur.totals.deviance;
    pd_prev = cur.penalised;
  }
  // A warm start that fails to converge is retried from the family's start; the retry passes no
  // warm start, so this recursion goes at most one level deep.
  if (warm && !converged) return pirls_fit(ctx, family, rho, nullptr);
  if (!factor) {
    // No step accepted: the Hessian at the prior weights.
    const Vector w = prior_weights(ctx);
    // Only the Hessian's sums are needed here, so no target is passed.
    auto fallback = re_factor(re_sums(ctx.rows, w, nullptr), s_dense, lambda);
    if (!fallback.ok()) return std::move(fallback).error();
    factor = std::move(fallback).value();
  }
  ReInnerFit fit;
  fit.beta = std::move(beta);
  fit.eta = std::move(cur.eta);
  fit.deviance = cur.totals.deviance;
  fit.factor = std::move(*factor);
  fit.iterations = iterations;
  fit.converged = converged;
  return fit;
}

template <Family F>
Result<ReInnerFit> inner_fit(const ReContext& ctx, const F& family, const VectorView& rho,
                             const WarmStart* warm = nullptr) {
  // Closed-form families ignore the warm start.
  if constexpr (F::uses_closed_form) return gaussian_fit(ctx, rho);
  else return pirls_fit(ctx, family, rho, warm);
}

// ---- criterion ----------------------------------------------------------

// q_j = b'S_j b and t_j = tr(A^{-1} S_j) for every penalty, the ridge's
// from the level block.
struct RePenaltyTerms {
  // q_j and t_j per penalty; penalty and trace_total are their sums weighted by lambda_j =
  // exp(rho_j).
  Vector q, t;
  double penalty = 0.0;
  double trace_total = 0.0;
};

RePenaltyTerms penalty_terms(const ReContext& ctx, const ReInnerFit& fit, const VectorView& rho) {
  const std::size_t m = ctx.num_penalties;
  const std::size_t q = ctx.rows.dense.cols();
  RePenaltyTerms terms;
  terms.q.resize(m);
  terms.t.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    // The ridge's identity penalty gives q as the sum of squared level coefficients and t from the
    // level block of the factor.
    if (j == ctx.level_penalty) {
      double sum = 0.0;
      for (std::size_t l = 0; l < ctx.num_levels(); ++l) sum += fit.beta[q + l] * fit.beta[q + l];
      terms.q[j] = sum;
      terms.t[j] = re_level_trace(fit.factor);
    } else {
      const Matrix& s = ctx.dense_penalty(j);
      terms.q[j] = quadratic_form(s, VectorView(fit.beta.data(), q));
      terms.t[j] = re_dense_trace(fit.factor, s);
    }
    const double lambda = std::exp(rho[j]);
    terms.penalty += lambda * terms.q[j];
    terms.trace_total += lambda * terms.t[j];
  }
  return terms;
}

// Half the log pseudo-determinant of S_lambda: the dense penalties' part and
// the ridge's, L rho_r / 2 (the identity's log-determinant is 0).
HalfLogPseudoDet half_log_det(const ReContext& ctx, const VectorView& rho) {
  const HalfLogPseudoDet dense = half_log_pseudo_det(ctx.base, ctx.dense_rho(rho));
  HalfLogPseudoDet out;
  const double levels = static_cast<double>(ctx.num_levels());
  // The ridge contributes log det(lambda I) / 2 = L rho_r / 2 over L levels; example: 3 levels and
  // rho_r = 2 add 3.
  out.value = dense.value + 0.5 * levels * rho[ctx.level_penalty];
  out.gradient.resize(ctx.num_penalties);
  for (std::size_t j = 0; j < ctx.num_penalties; ++j) {
    // Dense gradients are read past the ridge's entry, mirroring dense_penalty.
    out.gradient[j] = j == ctx.level_penalty ? 0.5 * levels : dense.gradient[j < ctx.level_penalty ? j : j - 1];
  }
  return out;
}

// The criterion of envelope_score (score/envelope.hpp) from the structured
// pieces: the same value and envelope gradient, formula for formula.
template <Family F>
RemlScore structured_score(const ReContext& ctx, const F& family, const ReInnerFit& fit, const VectorView& rho) {
  // log(2 pi).
  constexpr double kLogTwoPi = 1.8378770664093453;
  const std::size_t m = ctx.num_penalties;
  const RePenaltyTerms terms = penalty_terms(ctx, fit, rho);
  const double dp = fit.deviance + terms.penalty;
  const HalfLogPseudoDet log_pdet = half_log_det(ctx, rho);
  const double null_dim = static_cast<double>(ctx.base.penalty_null_dim);
  const double n = static_cast<double>(ctx.num_rows());
  const VectorView y(ctx.base.y);
  RemlScore score;
  double phi = 1.0;
  // Families of fixed dispersion score at phi = 1.
  if constexpr (F::dispersion == Dispersion::Fixed) {
    score.value = 0.5 * dp - (null_dim / 2.0) * kLogTwoPi + 0.5 * fit.factor.log_det - log_pdet.value -
                  family.saturated_loglik(y, 1.0);
  } else {
    const double p = static_cast<double>(ctx.num_coefs);
    // Non-positive deviance, no residual degrees of freedom or too few rows yield the degenerate
    // score with a zero gradient rather than a log of a non-positive value.
    if (fit.deviance <= 0.0 || dp <= 0.0 || p - terms.trace_total >= n || n - null_dim <= 0.0) {
      return RemlScore{kDegenerateScore, Vector(m, 0.0)};
    }
    // Profiled dispersion is the penalised deviance per residual degree of freedom, floored;
    // example: dp = 50, n = 110, null_dim = 10 give 0.5 unless the floor is larger.
    phi = F::dispersion == Dispersion::Profiled ? std::max(dp / std::max(n - null_dim, 1.0), ctx.base.dispersion_floor)
                                                : gamma_scale_newton(dp, n, null_dim);
    score.value = dp / (2.0 * phi) - (null_dim / 2.0) * std::log(2.0 * M_PI * phi) + 0.5 * fit.factor.log_det -
                  log_pdet.value - family.saturated_loglik(y, phi);
  }
  score.gradient.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    const double lambda = std::exp(rho[k]);
    // Derivative of each rho-dependent term with beta held at the fit (the envelope gradient).
    score.gradient[k] = lambda * terms.q[k] / (2.0 * phi) + 0.5 * lambda * terms.t[k] - log_pdet.gradient[k];
  }
  return score;
}

// ---- record -------------------------------------------------------------

// The FittedGam fields summarise_fit fills (fit/fit_summary.hpp), from the
// structured factor: edf_total = p - sum_j lambda_j t_j (A and X'WX share
// their weights), a group's edf the trace of its block of I - A^{-1} S.
template <Family F>
FittedGam summarise(const ReContext& ctx, const F& family, const StructuredReDesign& design, const ReInnerFit& fit,
                    const Vector& rho, std::size_t dense_covariance_max) {
  const RePenaltyTerms terms = penalty_terms(ctx, fit, rho);
  const double n = static_cast<double>(ctx.num_rows());
  FittedGam gam;
  gam.edf_total = static_cast<double>(ctx.num_coefs) - terms.trace_total;
  switch (F::scale_rule) {
    case ScaleRule::Fixed: gam.scale = 1.0; break;
    case ScaleRule::PenalisedRss: {
      // Penalised residual sum of squares over n minus the penalty null-space dimension.
      const double resid_df = n - static_cast<double>(ctx.base.penalty_null_dim);
      gam.scale = resid_df <= 0.0 ? kNaN : (fit.deviance + terms.penalty) / resid_df;
      break;
    }
    case ScaleRule::Pearson: {
      // Pearson scale divides by n minus the total edf instead.
      const double resid_df = n - gam.edf_total;
      Vector mu(fit.eta.size());
      for (std::size_t i = 0; i < mu.size(); ++i) mu[i] = family.inverse_link(fit.eta[i]);
      gam.scale = resid_df <= 0.0 ? kNaN : (1.0 / resid_df) * pearson_sum(family, ctx.base, mu);
      break;
    }
  }
  const double cov_scale = F::scale_rule == ScaleRule::Fixed ? 1.0 : gam.scale;
  // Small models get a dense covariance in model order; larger ones keep it factored by level,
  // which vcov() in predict.hpp expands on demand.
  if (ctx.num_coefs <= dense_covariance_max) {
    gam.vcov = to_model_order(design, re_dense_inverse(fit.factor));
    if (F::scale_rule != ScaleRule::Fixed) {
      for (double& v : gam.vcov.storage()) v *= gam.scale;
    }
  } else {
    LevelCovariance cov;
    cov.level_start = design.level_start;
    cov.level_variance.resize(ctx.num_levels());
    // Each level's variance is the scale over its diagonal entry of the factor.
    for (std::size_t l = 0; l < ctx.num_levels(); ++l) cov.level_variance[l] = cov_scale / fit.factor.diag[l];
    cov.level_part = fit.factor.level_part;
    cov.dense_block = fit.factor.schur_inverse;
    for (double& v : cov.dense_block.storage()) v *= cov_scale;
    gam.level_vcov = std::move(cov);
  }
  gam.beta = to_model_order(design, fit.beta);
  gam.rho = rho;
  gam.lambda.resize(rho.size());
  gam.edf_per_term.resize(rho.size());
  for (std::size_t j = 0; j < rho.size(); ++j) {
    gam.lambda[j] = std::exp(rho[j]);
    // A term's width is its level count for the ridge, or the nonzero rows of its dense penalty;
    // its edf subtracts lambda_j t_j.
    const double width = j == ctx.level_penalty ? static_cast<double>(ctx.num_levels())
                                                : static_cast<double>(nonzero_rows(ctx.dense_penalty(j)));
    gam.edf_per_term[j] = width - gam.lambda[j] * terms.t[j];
  }
  // Penalties sharing columns get the block's edf split evenly among the group's members,
  // overwriting their per-term values.
  if (!ctx.base.penalty_groups.empty()) {
    const Matrix s_dense = penalty_sum(ctx.base.penalties, ctx.dense_rho(rho), ctx.rows.dense.cols());
    const Matrix inv_s = mat_mul(fit.factor.schur_inverse, s_dense);
    for (const PenaltyGroup& group : ctx.base.penalty_groups) {
      double block = static_cast<double>(group.num_cols);
      for (std::size_t i = group.first_col; i < group.first_col + group.num_cols; ++i) block -= inv_s(i, i);
      const double share = block / static_cast<double>(group.members.size());
      // Members index dense penalties, shifted past the ridge's entry; example: with level_penalty
      // = 0, member 0 lands on entry 1.
      for (std::size_t member : group.members) gam.edf_per_term[member < ctx.level_penalty ? member : member + 1] = share;
    }
  }
  return gam;
}

template <Family F>
class ReStrategy {
 public:
  // The context is held by reference and must outlive the strategy.
  ReStrategy(F family, ReContext& ctx) : family_(std::move(family)), ctx_(ctx) {}

  Result<RemlScore> score(const VectorView& rho, const WarmStart* warm = nullptr) const {
    ZELVO_TRY_ASSIGN(const ReInnerFit fit, inner_fit(ctx_, family_, rho, warm));
    return structured_score(ctx_, family_, fit, rho);
  }

  // As in the dense route, each evaluation's difference fits start from its
  // centre fit.
  Result<FittedGam> run(const StructuredReDesign& design, const FixedRho& fixed,
                        std::size_t dense_covariance_max) const {
    CentreFit centre;
    // The centre fits start from the converged fit of the lowest criterion
    // value seen, as in the dense route (without its pass).
    BestFit best;
    const ScoreFunction score_fn = [&](const VectorView& rho) -> Result<RemlScore> {
      // Each evaluation starts from the best converged fit near rho, when there is one.
      const std::optional<WarmStart> warm = best.start_near(rho, false);
      ZELVO_TRY_ASSIGN(const ReInnerFit fit, inner_fit(ctx_, family_, rho, start_pointer(warm)));
      RemlScore s = structured_score(ctx_, family_, fit, rho);
      InnerFit kept;
      // Closed-form fits are never offered as warm starts, since their inner fit does not use one.
      kept.converged = fit.converged && !F::uses_closed_form;
      kept.beta = fit.beta;
      kept.eta = fit.eta;
      if (kept.converged) best.offer(rho, s.value, !warm.has_value(), InnerFit(kept));
      // Every fit is kept as a centre, converged or not, for the difference evaluations.
      centre.keep(rho, kept);
      return s;
    };
    const ScoreFunction around_centre = [&](const VectorView& rho) {
      return score(rho, start_pointer(centre.start_near(rho)));
    };
    ZELVO_TRY_ASSIGN(const OuterResult outer,
                     outer_newton_fixed(score_fn, around_centre, Vector(ctx_.num_penalties, 0.0), fixed));
    // The final fit starts cold, independent of the search's warm starts.
    ZELVO_TRY_ASSIGN(const ReInnerFit final_fit, inner_fit(ctx_, family_, outer.rho));
    FittedGam gam = summarise(ctx_, family_, design, final_fit, outer.rho, dense_covariance_max);
    // A degenerate criterion value also marks the fit as not converged.
    gam.converged = outer.converged && final_fit.converged && outer.value != kDegenerateScore;
    gam.link_kind = F::link_kind;
    gam.n_iters = outer.iterations;
    gam.reml_value = outer.value;
    return gam;
  }

 private:
  F family_;
  ReContext& ctx_;
};

ReContext context_from_structured(StructuredReDesign& design, const VectorView& y,
                                  const std::optional<VectorView>& weights, const std::optional<VectorView>& offset) {
  ReContext ctx;
  // The dense block's columns live in rows, so base is built with an empty model matrix.
  design.dense.model_matrix = Matrix();
  ctx.base = context_from_design(design.dense, y, weights, offset);
  ctx.rows = std::move(design.rows);
  ctx.level_penalty = design.level_penalty;
  // One more than the dense penalties, for the ridge.
  ctx.num_penalties = ctx.base.penalties.size() + 1;
  ctx.num_coefs = design.num_coefs;
  return ctx;
}

}  // namespace

bool structured_re_supports(StandardFamily family, const FitOptions& options) {
  return family != StandardFamily::InverseGaussian && options.criterion == Criterion::Reml && !options.passes;
}

Result<FittedGam> fit_structured_re(StandardFamily family, StructuredReDesign design, std::size_t n_rows,
                                    const VectorView& y, const std::optional<VectorView>& weights,
                                    const FitOptions& options, std::size_t dense_covariance_max) {
  // Request checks run before the design is taken apart.
  ZELVO_TRY(check_fit_request(family, n_rows, y, weights, options.offset));
  // The fixed smoothing parameters must cover the dense penalties plus the ridge.
  ZELVO_TRY_ASSIGN(const FixedRho fixed, fixed_rho_from_sp(options.sp, design.dense.penalties.size() + 1));
  ReContext ctx = context_from_structured(design, y, weights, options.offset);
  Result<FittedGam> result = with_standard_family(family, [&](const auto& f) -> Result<FittedGam> {
    using F = std::decay_t<decltype(f)>;
    // Closed-form families form their one set of sums before the search.
    if constexpr (F::uses_closed_form) prepare_gaussian(ctx);
    if constexpr (F::dispersion == Dispersion::Profiled) {
      // Profiled families floor their dispersion relative to the data.
      ctx.base.dispersion_floor = relative_dispersion_floor(f, ctx.base);
    }
    ReStrategy<F> strategy(f, ctx);
    return strategy.run(design, fixed, dense_covariance_max);
  });
  const bool binary = family == StandardFamily::Bernoulli || family == StandardFamily::QuasiBinomial;
  // Failures of binary families are passed through explain_binary_failure.
  if (binary && !result.ok()) return explain_binary_failure(result.error());
  if (!result.ok()) return result;
  FittedGam gam = std::move(result).value();
  gam.n = n_rows;
  // The design's predictor moves into the result, so design is not used afterwards.
  gam.predictor = std::move(design.predictor);
  return gam;
}

}  // namespace zelvo
