// The shape-aware fit driver: one smoothing parameter and the family's shape
// parameters chosen jointly by the outer Newton iteration on the joint
// criterion (ShapeAwareScore), then one final inner fit at the chosen point
// and the FittedGam assembled as for every family.
//
// Family-specific items come from the family value, never from a test of
// which family it is: the final family is decoded from the joint vector,
// scale = reported_scale(), vcov = criterion_dispersion() * A^{-1},
// shape_params = the joint vector after rho (unclamped), link = link_kind.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "design/design.hpp"
#include "family/shape_family.hpp"
#include "fit/fit_summary.hpp"
#include "fit/fit_typed.hpp"
#include "fit/fitted_gam.hpp"
#include "outer/outer.hpp"
#include "score/shape_aware.hpp"

namespace zelvo {

// The copied inputs of one shape-aware fit; the model matrix and penalties
// move out of the design.
FitContext build_shape_context(Design& design, const VectorView& y, const std::optional<VectorView>& weights);

// Checks, in order: row counts and weight length (the common request
// checks), the family's response domain, exactly one smoothing term. Then
// the joint estimation from (0, family.shape_coordinates()). Takes ownership
// of the design; its predictor moves into the result. Errors of the first
// evaluation and of the final refit are returned unchanged; 50 accepted
// outer steps give NotConverged.
template <ShapeFamily F>
Result<FittedGam> fit_shape_aware(const F& family, Design design, std::size_t n_rows, const VectorView& y,
                                  const std::optional<VectorView>& weights) {
  ZELVO_TRY(check_fit_request(StandardFamily::Gaussian, n_rows, y, weights));
  ZELVO_TRY(family.validate_response(y));
  ZELVO_TRY(check_single_smooth(design.penalties.size()));

  const ShapeAwareScore<F> score(build_shape_context(design, y, weights), prepared_for(family, y));
  ZELVO_TRY_ASSIGN(OuterResult outer, outer_newton(score.staged(), score.initial_vector()));
  const F fitted = score.family_at(VectorView(outer.rho));
  ZELVO_TRY_ASSIGN(InnerFit final_fit, run_inner_fit(score.context(), fitted, VectorView(outer.rho.data(), 1)));

  const Vector rho{outer.rho[0]};
  FittedGam gam = summarise_fit(score.context(), final_fit, rho, ScaleRule::Fixed, 0.0);
  const double phi_v = fitted.criterion_dispersion();
  if (phi_v != 1.0) {
    for (double& v : gam.vcov.storage()) v *= phi_v;
  }
  gam.scale = fitted.reported_scale();
  gam.shape_params.assign(outer.rho.begin() + 1, outer.rho.end());
  gam.n = n_rows;
  gam.n_iters = outer.iterations;
  gam.converged = outer.converged && final_fit.converged;
  gam.reml_value = outer.value;
  gam.predictor = std::move(design.predictor);
  gam.link_kind = F::link_kind;
  return gam;
}

}  // namespace zelvo
