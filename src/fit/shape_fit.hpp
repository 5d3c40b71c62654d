// The shape-aware strategy of the fit driver: the smoothing parameters (one
// per penalty) and the family's shape parameters chosen jointly by the outer
// Newton iteration on the joint criterion (ShapeAwareScore), then one final
// inner fit at the chosen point and the FittedGam assembled as for every
// family.
//
// Family-specific items come from the family value, never from a test of
// which family it is: the final family is decoded from the joint vector,
// scale = reported_scale(), vcov = criterion_dispersion() * A^{-1} (A built
// with the family's information weights where it has them, see below),
// shape_params = the joint vector after rho (unclamped), link = link_kind.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "design/design.hpp"
#include "family/shape_family.hpp"
#include "fit/fit_driver.hpp"
#include "fit/fit_options.hpp"
#include "fit/fit_summary.hpp"
#include "fit/fit_typed.hpp"
#include "fit/fitted_gam.hpp"
#include "outer/fixed_rho.hpp"
#include "outer/outer.hpp"
#include "score/shape_aware.hpp"

namespace zelvo {

// For a family whose posterior covariance uses information weights other
// than its working weights (information_weight(y, w, mu)): the final fit's
// weights and penalised Hessian factor replaced by those of
// X' diag(information) X + S_lambda. Unchanged when that matrix cannot be
// factored.
void use_information_weights(const FitContext& ctx, const Vector& information, const VectorView& rho,
                             InnerFit& fit);

template <ShapeFamily F>
void apply_information_weights(const FitContext& ctx, const F& family, const VectorView& rho, InnerFit& fit) {
  if constexpr (requires { { family.information_weight(0.0, 1.0, 0.0) } -> std::convertible_to<double>; }) {
    Vector information(fit.mu.size());
    for (std::size_t i = 0; i < information.size(); ++i) {
      information[i] = family.information_weight(ctx.y[i], ctx.weights ? (*ctx.weights)[i] : 1.0, fit.mu[i]);
    }
    use_information_weights(ctx, information, rho, fit);
  }
}

// The families whose shape parameters are estimated with the smoothing
// parameters, as a strategy of the fit driver: the joint criterion from
// (0, ..., 0, family.shape_coordinates()), the final refit at the chosen
// point and the assembly above.
//
// The family value comes either ready or from a maker run in the validate
// step after the checks (its error is the family's argument message). The
// checks default to: row counts, finite data, then (after the maker) the
// family's response domain. A kind with checks of its own order and
// messages (the ordered categories) passes them instead; they run first.
template <ShapeFamily F>
class ShapeStrategy {
 public:
  using Maker = std::function<Result<F>()>;
  using Checks = std::function<Status(std::size_t, const VectorView&, const std::optional<VectorView>&,
                                      const FitOptions&)>;

  explicit ShapeStrategy(std::optional<F> family, Maker maker = {}, Checks checks = {})
      : family_(std::move(family)), maker_(std::move(maker)), checks_(std::move(checks)) {}

  Status validate(std::size_t n_rows, const VectorView& y, const std::optional<VectorView>& weights,
                  const FitOptions& options) {
    if (checks_) {
      ZELVO_TRY(checks_(n_rows, y, weights, options));
      return make_family();
    }
    ZELVO_TRY(check_row_counts(n_rows, y, weights, options.offset));
    ZELVO_TRY(check_finite_data(y, weights, options.offset));
    ZELVO_TRY(make_family());
    return family_->validate_response(y);
  }

  // The passes of a source that holds no model matrix (a large single
  // smooth's local form) serve every pass of the criterion and its gradient.
  Status prepare(FitContext ctx, const FitOptions& options) {
    ctx.passes = options.passes;
    const VectorView y(ctx.y);
    F start = prepared_for(*family_, y);
    score_.emplace(std::move(ctx), std::move(start));
    score_->start_from_pilot();
    return Ok{};
  }

  // With every entry free it is the staged iteration (each Hessian by the
  // criterion's own scheme); with fixed entries of rho it runs over the
  // others only.
  Result<OuterResult> minimise(const FixedRho& fixed) const {
    const Vector start = score_->initial_vector();
    if (FreeEntries(fixed, start.size()).all_free()) return outer_newton(score_->staged(), start);
    return outer_newton_fixed([&](const VectorView& w) { return score_->centre_value_and_gradient(w); },
                              [&](const VectorView& w) {
                                const std::optional<WarmStart> near = score_->centre_start_near(w);
                                return score_->value_and_gradient(w, start_pointer(near));
                              },
                              start, fixed);
  }

  Result<FittedGam> record(const OuterResult& outer) const {
    const ShapeAwareScore<F>& score = *score_;
    const F fitted = score.family_at(VectorView(outer.rho));
    const VectorView rho_hat = score.rho_of(VectorView(outer.rho));
    std::optional<InnerFit> kept = score.take_fit_at(VectorView(outer.rho));
    if (!kept) {
      ZELVO_TRY_ASSIGN(kept, run_final_inner_fit(score.context(), fitted, rho_hat));
    } else {
      complete_inner_fit(score.context(), fitted, *kept);
    }
    InnerFit& final_fit = *kept;

    apply_information_weights(score.context(), fitted, rho_hat, final_fit);
    const Vector rho = rho_hat.to_vector();
    FittedGam gam = summarise_fit(score.context(), final_fit, rho, ScaleRule::Fixed, 0.0);
    const double phi_v = fitted.criterion_dispersion();
    if (phi_v != 1.0) {
      for (double& v : gam.vcov.storage()) v *= phi_v;
    }
    gam.scale = fitted.reported_scale();
    gam.shape_params.assign(outer.rho.begin() + static_cast<std::ptrdiff_t>(rho.size()), outer.rho.end());
    gam.converged = outer.converged && final_fit.converged;
    gam.link_kind = F::link_kind;
    return gam;
  }

 private:
  Status make_family() {
    if (!maker_) return Ok{};
    ZELVO_TRY_ASSIGN(family_, maker_());
    return Ok{};
  }

  std::optional<F> family_;
  Maker maker_;
  Checks checks_;
  std::optional<ShapeAwareScore<F>> score_;
};

// Checks, in order: row counts, weight and offset lengths, finite y,
// weights and offset, the family's response domain, options.sp against the
// design's penalties; then the joint estimation. Takes ownership of the
// design; its predictor moves into the result.
template <ShapeFamily F>
Result<FittedGam> fit_shape_aware(const F& family, Design design, std::size_t n_rows, const VectorView& y,
                                  const std::optional<VectorView>& weights, const FitOptions& options = {}) {
  ShapeStrategy<F> strategy(family);
  return drive_fit(strategy, std::move(design), n_rows, y, weights, options);
}

}  // namespace zelvo
