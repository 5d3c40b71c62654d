// The shape-aware fit driver: the smoothing parameters (one per penalty) and
// the family's shape parameters chosen jointly by the outer Newton iteration on the joint
// criterion (ShapeAwareScore), then one final inner fit at the chosen point
// and the FittedGam assembled as for every family.
//
// Family-specific items come from the family value, never from a test of
// which family it is: the final family is decoded from the joint vector,
// scale = reported_scale(), vcov = criterion_dispersion() * A^{-1} (A built
// with the family's information weights where it has them, see below),
// shape_params = the joint vector after rho (unclamped), link = link_kind.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "design/design.hpp"
#include "family/shape_family.hpp"
#include "fit/fit_options.hpp"
#include "fit/fit_summary.hpp"
#include "fit/fit_typed.hpp"
#include "fit/fitted_gam.hpp"
#include "outer/fixed_rho.hpp"
#include "outer/outer.hpp"
#include "score/shape_aware.hpp"

namespace zelvo {

// The copied inputs of one shape-aware fit; the model matrix and penalties
// move out of the design.
FitContext build_shape_context(Design& design, const VectorView& y, const std::optional<VectorView>& weights,
                               const std::optional<VectorView>& offset);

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

// The outer iteration on the joint criterion from (0, ..., 0, shape
// coordinates).
// With every entry free it is the staged iteration (each Hessian by the
// criterion's own scheme); with a fixed rho it runs over the shape
// coordinates only.
template <ShapeFamily F>
Result<OuterResult> minimise_joint(const ShapeAwareScore<F>& score, const FixedRho& fixed) {
  const Vector start = score.initial_vector();
  if (FreeEntries(fixed, start.size()).all_free()) return outer_newton(score.staged(), start);
  return outer_newton_fixed([&](const VectorView& w) { return score.value_and_gradient(w); }, start, fixed);
}

// The joint estimation itself, for a family value already checked against
// the data and a design with any number of penalties m: outer Newton
// iteration from (0, ..., 0, family.shape_coordinates()), final refit at the
// chosen point, assembly. fixed: entries of rho fixed by the caller (at most
// m long), or all free. Takes ownership of the design;
// its predictor moves into the result. Errors of the first evaluation and of
// the final refit are returned unchanged; 50 accepted outer steps give
// NotConverged.
template <ShapeFamily F>
Result<FittedGam> run_shape_aware(const F& family, Design design, std::size_t n_rows, const VectorView& y,
                                  const std::optional<VectorView>& weights, const FitOptions& options,
                                  const FixedRho& fixed) {
  const ShapeAwareScore<F> score(build_shape_context(design, y, weights, options.offset), prepared_for(family, y));
  ZELVO_TRY_ASSIGN(OuterResult outer, minimise_joint(score, fixed));
  const F fitted = score.family_at(VectorView(outer.rho));
  const VectorView rho_hat = score.rho_of(VectorView(outer.rho));
  ZELVO_TRY_ASSIGN(InnerFit final_fit, run_final_inner_fit(score.context(), fitted, rho_hat));

  apply_information_weights(score.context(), fitted, rho_hat, final_fit);
  const Vector rho = rho_hat.to_vector();
  FittedGam gam = summarise_fit(score.context(), final_fit, rho, ScaleRule::Fixed, 0.0);
  const double phi_v = fitted.criterion_dispersion();
  if (phi_v != 1.0) {
    for (double& v : gam.vcov.storage()) v *= phi_v;
  }
  gam.scale = fitted.reported_scale();
  gam.shape_params.assign(outer.rho.begin() + static_cast<std::ptrdiff_t>(rho.size()), outer.rho.end());
  gam.n = n_rows;
  gam.n_iters = outer.iterations;
  gam.converged = outer.converged && final_fit.converged;
  gam.reml_value = outer.value;
  gam.predictor = std::move(design.predictor);
  gam.link_kind = F::link_kind;
  return gam;
}

// Checks, in order: row counts, weight and offset lengths and finite data
// (the common request checks), the family's response domain, options.sp
// against the design's penalties; then run_shape_aware.
template <ShapeFamily F>
Result<FittedGam> fit_shape_aware(const F& family, Design design, std::size_t n_rows, const VectorView& y,
                                  const std::optional<VectorView>& weights, const FitOptions& options = {}) {
  ZELVO_TRY(check_fit_request(StandardFamily::Gaussian, n_rows, y, weights, options.offset));
  ZELVO_TRY(family.validate_response(y));
  ZELVO_TRY_ASSIGN(const FixedRho fixed, fixed_rho_from_sp(options.sp, design.penalties.size()));
  return run_shape_aware(family, std::move(design), n_rows, y, weights, options, fixed);
}

}  // namespace zelvo
