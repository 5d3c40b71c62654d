// ShapeAwareScore: the joint Laplace-approximate REML criterion of the
// families whose shape parameters are estimated together with the smoothing
// parameters, over the joint vector w = (rho_1, ..., rho_m, s_1, ..., s_k):
// one log smoothing parameter per penalty (in the design's penalty order, a
// tensor term contributing two), then the family's shape coordinates.
//
//   V(w) = (sum_j lambda_j b'S_j b + D) / (2 phi_V) + sum_i log L_ii - E(rho)
//          - (M_p / 2) log(2 pi phi_V) - l_s
//
// E(rho) is half the log pseudo-determinant of S_lambda = sum_j lambda_j S_j,
// formed as the standard criterion forms it (penalties on blocks of their
// own contribute 1/2 (r_j rho_j + log|S_j|+), overlapping ones through their
// group). The family value is decoded from (s_1..s_k) by with_shape; beta, D
// and L come from a fresh inner fit (the solver the family names) at
// lambda = exp(rho). The rho components of the gradient are analytic (the
// envelope gradient, one per penalty); the shape components are the exact
// derivative of V at the converged fit for a family with per-row shape
// derivatives (shape_gradient.hpp), analytic with the fit frozen for a family
// with has_analytic_shape_grad, and central differences of V otherwise. The
// Hessian is a central difference of gradients (for the shape columns of an
// analytic family, of gradients with the fit frozen, whose shape terms
// follow to first order from the centre's where the family can say how); a
// family with the exact shape gradient has its refitted columns as forward
// differences from the gradient of the centre just scored.
//
// The evaluator owns its context and the family value carrying the fixed
// settings, and never modifies either. Between the two stages of one
// evaluation (staged()) it keeps the centre's converged fit: the Hessian's
// difference fits, and the shape-value differences around any fit, start
// from it (CentreFit). It keeps too what depends on the centre's shape alone
// (a family's ShapeTerms, for the rho columns at that shape and the frozen
// shape columns near it) and, for an analytic family, the centre's fit as
// the one its frozen shape columns hold fixed. Every failure of an inner fit
// is returned unchanged.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <cstddef>
#include <utility>

#include "family/shape_family.hpp"
#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"
#include "inner/inner_solver.hpp"
#include "numerics/result.hpp"
#include "numerics/vector_pool.hpp"
#include "outer/outer.hpp"
#include "score/centre_fit.hpp"
#include "score/score_types.hpp"
#include "score/shape_gradient.hpp"

namespace zelvo {

// Absolute steps on the unconstrained scale: central differences of V for
// the shape gradient, of gradients for the Hessian, and of frozen-fit
// gradients for the shape columns of an analytic family's Hessian.
constexpr double kShapeValueStep = 1e-5;
constexpr double kShapeGradientStep = 1e-4;
constexpr double kFrozenGradientStep = 1e-5;

// The parts of V and of the rho gradient that do not depend on the family,
// one entry per penalty.
struct ShapeCriterionParts {
  Vector penalty_quadratics;  // q_j = b'S_j b
  Vector traces;              // t_j = tr(H^{-1} S_j)
  double half_log_det = 0.0;  // sum_i log L_ii
};
ShapeCriterionParts shape_criterion_parts(const FitContext& ctx, const InnerFit& fit);
// P = sum_j lambda_j q_j, the penalty of the penalised deviance.
double shape_penalty(const Vector& penalty_quadratics, const VectorView& rho);
// V from the parts, the deviance, rho (length m), phi_V and l_s.
double shape_criterion_value(const FitContext& ctx, const ShapeCriterionParts& parts, double deviance,
                             const VectorView& rho, double phi_v, double saturated);
// g_j = 1/2 lambda_j t_j + lambda_j q_j / (2 phi_V) - dE/drho_j for j < m,
// written into gradient[0..m).
void shape_rho_gradient(const FitContext& ctx, const Vector& penalty_quadratics, const Vector& traces,
                        const VectorView& rho, double phi_v, Vector& gradient);

// The quantities of a converged base fit that eval_grad_frozen_beta holds fixed.
struct FrozenFit {
  Vector penalty_quadratics;  // q_j = b'S_j b
  Vector traces;              // t_j = tr(H^{-1} S_j)
  Vector mu;
  double n_minus_null_dim = 0.0;  // n - M_p
  double deviance = 0.0;
};

// A family whose criterion has terms that depend on the response and the
// shape alone (a normalising series, say) may hand them over as one value,
// computed once per shape value and kept by the criterion for the fits of
// one evaluation at that shape:
//   ShapeTerms, shape_terms(y), saturated_loglik(terms) (l_s, bit for bit
//   saturated_loglik(y, phi_V)) and, with an analytic shape gradient,
//   analytic_shape_score_gradient(terms, y, w, mu, penalised, n - M_p).
template <class F>
concept ShapeTermsFamily = requires(const F& f, const VectorView& y) {
  typename F::ShapeTerms;
  { f.shape_terms(y) } -> std::same_as<typename F::ShapeTerms>;
  { f.saturated_loglik(std::declval<const typename F::ShapeTerms&>()) } -> std::convertible_to<double>;
};

// A family whose shape terms near a value follow from that value's terms
// (to first order, for the frozen-fit differences of the Hessian).
template <class F>
concept NearShapeTermsFamily = ShapeTermsFamily<F> && requires(const F& f, const typename F::ShapeTerms& t) {
  { f.shape_terms_near(t) } -> std::same_as<typename F::ShapeTerms>;
};

// F::ShapeTerms, or an empty type for a family without them.
template <class F>
struct shape_terms_of {
  struct None {};
  using type = None;
};
template <ShapeTermsFamily F>
struct shape_terms_of<F> {
  using type = typename F::ShapeTerms;
};

template <ShapeFamily F>
class ShapeAwareScore {
 public:
  // ctx holds the design's penalties (any number, the entries of rho follow
  // them); family is the value whose fixed settings every decoded value keeps.
  ShapeAwareScore(FitContext ctx, F family) : ctx_(std::move(ctx)), family_(std::move(family)) {
    // The fits of every evaluation share their n-vectors through one pool.
    if (!ctx_.vector_pool) ctx_.vector_pool = std::make_shared<VectorPool>();
  }

  const FitContext& context() const { return ctx_; }
  // m, the number of log smoothing parameters at the front of w.
  std::size_t num_rho() const { return ctx_.penalties.size(); }

  // (0, ..., 0, s) with m zeros and s the coordinates of the family value.
  Vector initial_vector() const {
    Vector w(num_rho(), 0.0);
    for (double s : family_.shape_coordinates()) w.push_back(s);
    return w;
  }

  // For a family that estimates the shape parameters its caller left out
  // (PilotStartFamily): one fit at initial_vector() and the family value
  // re-estimated from its means, so that initial_vector() starts there
  // instead. The pilot fit becomes the warm start of the first evaluation
  // near it (never the final fit: it is not at the chosen point). A pilot
  // fit that fails or does not converge leaves the start as it was. Call
  // once, before the optimisation.
  void start_from_pilot() {
    if constexpr (PilotStartFamily<F>) {
      if (!family_.wants_pilot_start()) return;
      const Vector start = initial_vector();
      Result<InnerFit> pilot = inner_fit_at(VectorView(start));
      if (!pilot.ok() || !pilot.value().converged) return;
      std::optional<VectorView> weights;
      if (ctx_.weights) weights = VectorView(*ctx_.weights);
      family_ = family_.start_from_pilot(VectorView(ctx_.y), weights, pilot.value().mu);
      // An infinite value: the first scored point replaces it.
      best_.offer(VectorView(start), std::numeric_limits<double>::infinity(), false, std::move(pilot).value(),
                  ctx_.vector_pool.get());
    }
  }

  // The log smoothing parameters of w.
  VectorView rho_of(const VectorView& w) const { return VectorView(w.data, num_rho(), w.stride); }

  // The family value with the shape decoded from the entries after rho.
  F family_at(const VectorView& w) const {
    const std::size_t m = num_rho();
    return family_.with_shape(VectorView(w.data + static_cast<std::ptrdiff_t>(m) * w.stride, w.size - m, w.stride));
  }

  Result<InnerFit> inner_fit_at(const VectorView& w, const WarmStart* warm = nullptr) const {
    return run_inner_fit(ctx_, family_at(w), rho_of(w), warm);
  }

  Result<double> value(const VectorView& w, const WarmStart* warm = nullptr) const {
    const F f = family_at(w);
    ZELVO_TRY_ASSIGN(InnerFit fit, run_inner_fit(ctx_, f, rho_of(w), warm));
    const double v = value_of(w, f, fit);
    give_fit_vectors(ctx_.vector_pool.get(), fit);
    return v;
  }

  // With rho_only, the shape components of the gradient are left at 0 (the
  // rho components cost no pass over the rows; the shape ones may).
  Result<RemlScore> value_and_gradient(const VectorView& w, const WarmStart* warm = nullptr,
                                       bool rho_only = false) const {
    ZELVO_TRY_ASSIGN(InnerFit fit, inner_fit_at(w, warm));
    Result<RemlScore> score = score_of(w, fit, false, rho_only);
    give_fit_vectors(ctx_.vector_pool.get(), fit);
    return score;
  }

  // With by_differences, the shape components are central differences of V
  // whatever the family provides (2k more inner fits): the route the exact
  // and analytic gradients are measured against.
  Result<RemlScore> value_and_gradient(const VectorView& w, bool by_differences) const {
    ZELVO_TRY_ASSIGN(InnerFit fit, inner_fit_at(w));
    return score_of(w, fit, by_differences);
  }

  // value_and_gradient at a centre, keeping its fit for the Hessian at w.
  // Its fit starts from the fit of the lowest criterion value seen (the
  // optimiser moves from that point, and a trial is at most one capped step
  // away), with that fit's pass when the shape is the same; at a trial just
  // valued by trial_value, it is the fit trial_value holds.
  Result<RemlScore> centre_value_and_gradient(const VectorView& w) const {
    std::optional<PendingTrial> held = take_pending(w);
    InnerFit fit;
    bool cold = false;
    if (held) {
      fit = std::move(held->fit);
      cold = held->cold;
    } else {
      const std::optional<WarmStart> warm = best_start_near(w);
      ZELVO_TRY_ASSIGN(fit, inner_fit_at(w, start_pointer(warm)));
      cold = !warm.has_value();
    }
    keep_shape_terms(w);
    ZELVO_TRY_ASSIGN(RemlScore score, score_of(w, fit));
    keep_frozen_fit(w, fit);
    keep_centre_gradient(w, score);
    centre_.keep_with_pass(w, fit, ctx_.vector_pool.get());
    best_.offer(w, score.value, cold, std::move(fit), ctx_.vector_pool.get());
    return score;
  }

  // The value alone at a line-search trial: the fit centre_value_and_gradient
  // would make at w (from the same start), held until the next evaluation,
  // which takes it when it is at w (the trial accepted: its gradient is
  // formed from that fit) and otherwise offers it to the best fit, as a
  // scored trial is. A rejected trial so costs its fit and value, not its
  // gradient's passes over the rows.
  Result<TrialValue> trial_value(const VectorView& w) const {
    settle_pending();
    const std::optional<WarmStart> warm = best_start_near(w);
    ZELVO_TRY_ASSIGN(InnerFit fit, inner_fit_at(w, start_pointer(warm)));
    keep_shape_terms(w);
    const F f = family_at(w);
    const ShapeCriterionParts parts = shape_criterion_parts(ctx_, fit);
    double v = 0.0;
    if constexpr (ShapeTermsFamily<F>) {
      v = shape_criterion_value(ctx_, parts, fit.deviance, rho_of(w), f.criterion_dispersion(),
                                f.saturated_loglik(shape_terms_at(w, f)));
    } else {
      v = value_of(w, f, fit, parts);
    }
    const bool converged = fit.converged;
    pending_.emplace(PendingTrial{w.to_vector(), v, !warm.has_value(), std::move(fit)});
    return TrialValue{v, converged};
  }

  // The criterion and its gradient from the converged fit at w.
  Result<RemlScore> score_of(const VectorView& w, const InnerFit& fit, bool by_differences = false,
                             bool rho_only = false) const {
    const F f = family_at(w);
    const ShapeCriterionParts parts = shape_criterion_parts(ctx_, fit);
    RemlScore out;
    if constexpr (ShapeTermsFamily<F>) {
      const typename F::ShapeTerms terms = shape_terms_at(w, f);
      out.value = shape_criterion_value(ctx_, parts, fit.deviance, rho_of(w), f.criterion_dispersion(),
                                        f.saturated_loglik(terms));
      if constexpr (F::has_analytic_shape_grad) {
        if (!by_differences) {
          out.inner_converged = fit.converged;
          out.gradient.assign(w.size, 0.0);
          shape_rho_gradient(ctx_, parts.penalty_quadratics, parts.traces, rho_of(w), f.criterion_dispersion(),
                             out.gradient);
          const double penalised = shape_penalty(parts.penalty_quadratics, rho_of(w)) + fit.deviance;
          const Vector g = f.analytic_shape_score_gradient(terms, VectorView(ctx_.y), ctx_.weights, fit.mu,
                                                           penalised, n_minus_null_dim());
          for (std::size_t j = num_rho(); j < w.size; ++j) out.gradient[j] = g[j - num_rho()];
          return out;
        }
      }
    } else {
      out.value = value_of(w, f, fit, parts);
    }
    out.inner_converged = fit.converged;
    out.gradient.assign(w.size, 0.0);
    const double phi_v = f.criterion_dispersion();
    shape_rho_gradient(ctx_, parts.penalty_quadratics, parts.traces, rho_of(w), phi_v, out.gradient);
    const std::size_t m = num_rho();
    if (rho_only) {
      return out;
    } else if (by_differences) {
      ZELVO_TRY(shape_value_differences(w, fit, out.gradient));
    } else if constexpr (F::has_analytic_shape_grad) {
      const double penalised = shape_penalty(parts.penalty_quadratics, rho_of(w)) + fit.deviance;
      const Vector g = f.analytic_shape_score_gradient(VectorView(ctx_.y), ctx_.weights, fit.mu, penalised,
                                                       n_minus_null_dim());
      for (std::size_t j = m; j < w.size; ++j) out.gradient[j] = g[j - m];
    } else if constexpr (RowShapeFamily<F>) {
      ZELVO_TRY_ASSIGN(const Vector g, exact_shape_gradient(ctx_, f, rho_of(w), fit));
      for (std::size_t j = m; j < w.size; ++j) out.gradient[j] = g[j - m];
    } else {
      ZELVO_TRY(shape_value_differences(w, fit, out.gradient));
    }
    return out;
  }

  // The shape components of the gradient (after the m rho components) as
  // central differences of V, whatever the family provides: 2k inner fits
  // started from the fit at w.
  Result<Vector> difference_shape_gradient(const VectorView& w) const {
    ZELVO_TRY_ASSIGN(const InnerFit fit, inner_fit_at(w));
    Vector g(w.size, 0.0);
    ZELVO_TRY(shape_value_differences(w, fit, g));
    return Vector(g.begin() + static_cast<std::ptrdiff_t>(num_rho()), g.end());
  }

  // Symmetrised Hessian at w (a point already scored or not). Its fits
  // start from the centre fit kept by centre_value_and_gradient at w, or,
  // when none is kept there, from a fit made now.
  Result<Matrix> hessian(const VectorView& w) const {
    settle_pending();
    const std::size_t size = w.size;
    const std::size_t m = num_rho();
    Matrix h(size, size, 0.0);
    std::optional<WarmStart> warm = centre_start_near(w);
    std::optional<InnerFit> made_here;
    if (!warm) {
      ZELVO_TRY_ASSIGN(made_here, inner_fit_at(w));
      if (made_here->converged) warm.emplace(WarmStart{made_here->beta, made_here->eta});
    }
    const WarmStart* start = start_pointer(warm);
    // The centre's pass serves only the fits at its own shape.
    std::optional<WarmStart> plain;
    if (warm) plain.emplace(WarmStart{warm->beta, warm->eta});
    const auto start_for = [&](const Vector& v) {
      return same_shape_bits(VectorView(v), w) ? start : start_pointer(plain);
    };
    // Columns of refitted gradients: every column, or only the rho columns
    // when the shape columns come from the frozen fit.
    std::vector<std::size_t> refitted;
    for (std::size_t j = 0; j < size; ++j) {
      if (j < m || !F::has_analytic_shape_grad) refitted.push_back(j);
    }
    const auto refitted_gradient = [&](const Vector& v) { return value_and_gradient(VectorView(v), start_for(v)); };
    // The gradient (exact per-row shape derivatives, or the analytic one) is
    // that of the converged fit: from the centre's, kept when w was just
    // scored, forward differences make a Hessian as good for the Newton
    // step as central ones, from half the fits. Where every column is
    // refitted, the rho columns' shape rows are the shape columns' rho rows
    // (the Hessian is symmetric), so a fit moved in rho forms only its rho
    // gradient: no pass over the rows for the shape gradient there.
    constexpr bool kRhoRowsFromShapeColumns = !F::has_analytic_shape_grad;
    if (centre_gradient_ && BestFit::same_bits(VectorView(centre_gradient_->point), w)) {
      const auto column_gradient = [&](const Vector& v) {
        const bool rho_only = kRhoRowsFromShapeColumns && same_shape_bits(VectorView(v), w);
        return value_and_gradient(VectorView(v), start_for(v), rho_only);
      };
      ZELVO_TRY(gradient_forward_columns(w, refitted, kShapeGradientStep, centre_gradient_->gradient, h,
                                         column_gradient));
      if constexpr (kRhoRowsFromShapeColumns) {
        for (std::size_t j = 0; j < m; ++j)
          for (std::size_t i = m; i < size; ++i) h(i, j) = h(j, i);
      }
    } else {
      ZELVO_TRY(gradient_difference_columns(w, refitted, kShapeGradientStep, h, refitted_gradient));
    }
    if constexpr (F::has_analytic_shape_grad) {
      // The centre's own converged fit when w was just scored, else one made now.
      std::optional<FrozenFit> made;
      if (!(frozen_ && BestFit::same_bits(VectorView(frozen_->point), w))) {
        ZELVO_TRY_ASSIGN(made, frozen_fit(w, start));
      }
      const FrozenFit& frozen = made ? *made : frozen_->fit;
      std::vector<std::size_t> frozen_columns;
      for (std::size_t j = m; j < size; ++j) frozen_columns.push_back(j);
      // The shape terms of w, from which those of the differences' points follow.
      std::optional<typename shape_terms_of<F>::type> centre_terms;
      if constexpr (NearShapeTermsFamily<F>) centre_terms.emplace(shape_terms_at(w, family_at(w)));
      ZELVO_TRY(gradient_difference_columns(w, frozen_columns, kFrozenGradientStep, h,
                                            [&](const Vector& v) -> Result<RemlScore> {
                                              return RemlScore{0.0, eval_grad_frozen_beta(VectorView(v), frozen,
                                                                                           centre_terms ? &*centre_terms
                                                                                                        : nullptr)};
                                            }));
    }
    symmetrise(h);
    return h;
  }

  Result<ScoreWithHessian> value_gradient_hessian(const VectorView& w) const {
    ZELVO_TRY_ASSIGN(RemlScore centre, centre_value_and_gradient(w));
    ZELVO_TRY_ASSIGN(Matrix h, hessian(w));
    return ScoreWithHessian{centre.value, std::move(centre.gradient), std::move(h)};
  }

  // The outer optimiser's view: value and gradient, then the Hessian only
  // where it is used. Valid while this evaluator lives.
  StagedCriterion staged() const {
    StagedCriterion c;
    c.score = [this](const VectorView& w) { return centre_value_and_gradient(w); };
    c.hessian = [this](const VectorView& w) { return hessian(w); };
    c.trial = [this](const VectorView& w) { return trial_value(w); };
    return c;
  }

  // The fit of the lowest criterion value seen, when it was made at w
  // exactly (the point where the optimiser stopped, as a rule) from the
  // family's start: the final fit there. Handed over once.
  std::optional<InnerFit> take_fit_at(const VectorView& w) const {
    settle_pending();
    return best_.take_at(w);
  }

  // The kept centre fit as a start for a fit at w near it (see CentreFit).
  // Its pass only for a fit at the same shape.
  std::optional<WarmStart> centre_start_near(const VectorView& w) const {
    std::optional<WarmStart> near = centre_.start_near(w);
    if (near && near->pass && !same_shape_bits(VectorView(*centre_.kept_point()), w)) {
      return WarmStart{near->beta, near->eta};
    }
    return near;
  }

  // The base fit at w reduced to what the frozen gradient keeps.
  Result<FrozenFit> frozen_fit(const VectorView& w, const WarmStart* warm = nullptr) const {
    ZELVO_TRY_ASSIGN(InnerFit fit, inner_fit_at(w, warm));
    ShapeCriterionParts parts = shape_criterion_parts(ctx_, fit);
    return FrozenFit{std::move(parts.penalty_quadratics), std::move(parts.traces), std::move(fit.mu),
                     n_minus_null_dim(), fit.deviance};
  }

  // Gradient at w with beta, mu, the traces and D taken from frozen. Only
  // for a family with an analytic shape gradient; calling it for any other
  // family is a programming error. near: shape terms of a point near w
  // (with a NearShapeTermsFamily), from which w's follow without a series
  // of their own; null: w's computed now.
  Vector eval_grad_frozen_beta(const VectorView& w, const FrozenFit& frozen,
                               const typename shape_terms_of<F>::type* near = nullptr) const {
    if constexpr (F::has_analytic_shape_grad) {
      const F f = family_at(w);
      const std::size_t m = num_rho();
      Vector g(m, 0.0);
      shape_rho_gradient(ctx_, frozen.penalty_quadratics, frozen.traces, rho_of(w), f.criterion_dispersion(), g);
      const double penalised = shape_penalty(frozen.penalty_quadratics, rho_of(w)) + frozen.deviance;
      Vector shape;
      if constexpr (NearShapeTermsFamily<F>) {
        if (near != nullptr) {
          shape = f.analytic_shape_score_gradient(f.shape_terms_near(*near), VectorView(ctx_.y), ctx_.weights,
                                                  frozen.mu, penalised, frozen.n_minus_null_dim);
        }
      }
      if (shape.empty()) {
        shape = f.analytic_shape_score_gradient(VectorView(ctx_.y), ctx_.weights, frozen.mu, penalised,
                                                frozen.n_minus_null_dim);
      }
      g.insert(g.end(), shape.begin(), shape.end());
      return g;
    } else {
      shape_gradient_unavailable();
    }
  }

 private:
  double n_minus_null_dim() const {
    return static_cast<double>(ctx_.y.size()) - static_cast<double>(ctx_.penalty_null_dim);
  }

  double value_of(const VectorView& w, const F& f, const InnerFit& fit) const {
    return value_of(w, f, fit, shape_criterion_parts(ctx_, fit));
  }
  double value_of(const VectorView& w, const F& f, const InnerFit& fit, const ShapeCriterionParts& parts) const {
    const double phi_v = f.criterion_dispersion();
    return shape_criterion_value(ctx_, parts, fit.deviance, rho_of(w), phi_v,
                                 f.saturated_loglik(VectorView(ctx_.y), phi_v));
  }

  // g_j = (V(w + h e_j) - V(w - h e_j)) / 2h for the shape coordinates,
  // each fit started from the converged fit at w. The 2k values are
  // independent fits and run in parallel (serially when this runs inside a
  // parallel Hessian column).
  Status shape_value_differences(const VectorView& w, const InnerFit& fit, Vector& gradient) const {
    std::optional<WarmStart> warm;
    if (fit.converged && !fit.eta.empty()) warm.emplace(WarmStart{fit.beta, fit.eta});
    const std::size_t m = num_rho();
    const std::size_t shapes = w.size - m;
    std::vector<double> values(2 * shapes, 0.0);
    ZELVO_TRY(parallel_fits(values.size(), [&](std::size_t t) -> Status {
      Vector shifted = w.to_vector();
      const std::size_t j = m + t / 2;
      shifted[j] = t % 2 == 0 ? w[j] + kShapeValueStep : w[j] - kShapeValueStep;
      ZELVO_TRY_ASSIGN(values[t], value(VectorView(shifted), start_pointer(warm)));
      return Ok{};
    }));
    for (std::size_t j = m; j < w.size; ++j)
      gradient[j] = (values[2 * (j - m)] - values[2 * (j - m) + 1]) / (2.0 * kShapeValueStep);
    return Ok{};
  }

  // The family's shape terms at w: the kept ones when w has their shape,
  // else computed now.
  template <class G = F>
    requires ShapeTermsFamily<G>
  typename G::ShapeTerms shape_terms_at(const VectorView& w, const G& f) const {
    if (shape_terms_ && same_shape_bits(VectorView(shape_terms_->point), w)) return shape_terms_->terms;
    return f.shape_terms(VectorView(ctx_.y));
  }

  // Keeps the family's shape terms at w for the fits of this evaluation
  // (the Hessian's rho columns share its shape); serial stage only.
  void keep_shape_terms(const VectorView& w) const {
    if constexpr (ShapeTermsFamily<F>) {
      if (shape_terms_ && same_shape_bits(VectorView(shape_terms_->point), w)) return;
      shape_terms_.reset();
      shape_terms_.emplace(KeptShapeTerms{w.to_vector(), family_at(w).shape_terms(VectorView(ctx_.y))});
    }
  }

  struct KeptShapeTerms {
    Vector point;
    typename shape_terms_of<F>::type terms;
  };

  // Keeps the centre's fit at w reduced to what the frozen gradient holds
  // fixed, for the Hessian's shape columns of an analytic family; serial
  // stage only.
  void keep_frozen_fit(const VectorView& w, const InnerFit& fit) const {
    if constexpr (F::has_analytic_shape_grad) {
      frozen_.reset();
      if (!fit.converged) return;
      ShapeCriterionParts parts = shape_criterion_parts(ctx_, fit);
      frozen_.emplace(KeptFrozenFit{w.to_vector(), FrozenFit{std::move(parts.penalty_quadratics),
                                                             std::move(parts.traces), fit.mu, n_minus_null_dim(),
                                                             fit.deviance}});
    }
  }
  // Keeps the gradient at w for the forward differences of the Hessian
  // there, for a family with the exact or the analytic shape gradient and a
  // converged fit; serial stage only.
  void keep_centre_gradient(const VectorView& w, const RemlScore& score) const {
    centre_gradient_.reset();
    if constexpr (RowShapeFamily<F> || F::has_analytic_shape_grad) {
      if (score.inner_converged) centre_gradient_.emplace(KeptGradient{w.to_vector(), score.gradient});
    }
  }
  struct KeptGradient {
    Vector point;
    Vector gradient;
  };
  mutable std::optional<KeptGradient> centre_gradient_;  // written only by the serial score stage

  struct KeptFrozenFit {
    Vector point;
    FrozenFit fit;
  };

  mutable std::optional<KeptFrozenFit> frozen_;  // written only by the serial score stage

  // The best fit's start for a centre fit at w, with its pass when the
  // shape is the same.
  std::optional<WarmStart> best_start_near(const VectorView& w) const {
    const Vector* best_point = best_.kept_point();
    return best_.start_near(w, best_point != nullptr && same_shape_bits(VectorView(*best_point), w));
  }

  // A trial's fit held by trial_value, with its value and whether it was
  // made from the family's start.
  struct PendingTrial {
    Vector point;
    double value;
    bool cold;
    InnerFit fit;
  };
  // The held fit when it is at w bit for bit; any other is offered to the
  // best fit first.
  std::optional<PendingTrial> take_pending(const VectorView& w) const {
    if (pending_ && BestFit::same_bits(VectorView(pending_->point), w)) {
      std::optional<PendingTrial> out = std::move(pending_);
      pending_.reset();
      return out;
    }
    settle_pending();
    return std::nullopt;
  }
  void settle_pending() const {
    if (!pending_) return;
    best_.offer(VectorView(pending_->point), pending_->value, pending_->cold, std::move(pending_->fit),
                ctx_.vector_pool.get());
    pending_.reset();
  }

  FitContext ctx_;
  F family_;
  mutable std::optional<PendingTrial> pending_;  // written only by the serial score stage
  mutable CentreFit centre_;  // written only by the serial score stage
  mutable std::optional<KeptShapeTerms> shape_terms_;  // likewise

  mutable BestFit best_;  // likewise

  // Whether a and b have the same shape coordinates, bit for bit.
  bool same_shape_bits(const VectorView& a, const VectorView& b) const {
    return BestFit::same_bits(a, b, num_rho());
  }
};

}  // namespace zelvo
