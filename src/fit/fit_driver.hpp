// The one fit driver. Every fit of a built design, whatever its family,
// runs the same named steps in the same order; the family kind is the
// strategy that fills them:
//
//   1. validate    the request against the family: row counts and lengths,
//                  the response domain, finite data and the kind's own
//                  argument checks, in the kind's order (Strategy::validate)
//   2. design      sp against the design's penalties, then the FitContext
//                  (the model matrix and penalties move out of the design)
//   3. criterion   the kind's criterion over the context (Strategy::prepare,
//                  which takes the context; it may still refuse the data)
//   4. outer loop  outer_newton over the free coordinates from the kind's
//                  start (Strategy::minimise)
//   5. record      the final inner fit and the FittedGam fields that depend
//                  on the kind (Strategy::record); the driver fills n,
//                  n_iters, reml_value and the predictor
//
// Strategies: the standard families (fit_typed.cpp), the families whose
// shape parameters are estimated with the smoothing parameters, ordered
// categories among them (ShapeStrategy, shape_fit.hpp), and the quantile
// family (quantile.cpp). Every step's error is returned unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "design/design.hpp"
#include "fit/fit_options.hpp"
#include "fit/fit_typed.hpp"
#include "fit/fitted_gam.hpp"
#include "numerics/cancel.hpp"
#include "outer/fixed_rho.hpp"
#include "outer/outer.hpp"

namespace zelvo {

template <class S>
concept FitStrategy = requires(S& s, const S& cs, std::size_t n, const VectorView& y,
                               const std::optional<VectorView>& w, const FitOptions& o, FitContext ctx,
                               const FixedRho& fixed, const OuterResult& outer) {
  { s.validate(n, y, w, o) } -> std::same_as<Status>;
  { s.prepare(std::move(ctx), o) } -> std::same_as<Status>;
  { cs.minimise(fixed) } -> std::same_as<Result<OuterResult>>;
  { cs.record(outer) } -> std::same_as<Result<FittedGam>>;
};

// Once a Ctrl-C is requested the passes over the rows skip their remaining
// tasks, and their incomplete sums may fail a factorisation (or pass for a
// result) before the solver's next check: a cancelled fit reports the
// cancellation, whatever its steps returned.
inline bool fit_cancelled() {
  const CancellationScope* scope = current_cancellation_scope();
  return scope != nullptr && scope->cancelled();
}

template <FitStrategy S>
Result<FittedGam> drive_fit_steps(S& strategy, Design design, std::size_t n_rows, const VectorView& y,
                                  const std::optional<VectorView>& weights, const FitOptions& options);

// Takes ownership of the design; its predictor moves into the result. The
// strategy lives in the caller's frame for the whole fit (its criterion may
// refer to itself).
template <FitStrategy S>
Result<FittedGam> drive_fit(S& strategy, Design design, std::size_t n_rows, const VectorView& y,
                            const std::optional<VectorView>& weights, const FitOptions& options) {
  Result<FittedGam> result = drive_fit_steps(strategy, std::move(design), n_rows, y, weights, options);
  if (fit_cancelled()) return ZelvoError::cancelled();
  return result;
}

template <FitStrategy S>
Result<FittedGam> drive_fit_steps(S& strategy, Design design, std::size_t n_rows, const VectorView& y,
                                  const std::optional<VectorView>& weights, const FitOptions& options) {
  ZELVO_TRY(strategy.validate(n_rows, y, weights, options));
  ZELVO_TRY_ASSIGN(const FixedRho fixed, fixed_rho_from_sp(options.sp, design.penalties.size()));
  ZELVO_TRY(strategy.prepare(context_from_design(design, y, weights, options.offset), options));
  // A strategy may settle the fit without the criterion (a response the
  // model reproduces exactly); such a fit records its own statistics.
  if constexpr (requires(const S& cs, const FixedRho& f) { cs.exact_fit(f); }) {
    ZELVO_TRY_ASSIGN(std::optional<FittedGam> exact, strategy.exact_fit(fixed));
    if (exact) {
      exact->n = n_rows;
      exact->predictor = std::move(design.predictor);
      return std::move(*exact);
    }
  }
  ZELVO_TRY_ASSIGN(const OuterResult outer, strategy.minimise(fixed));
  ZELVO_TRY_ASSIGN(FittedGam gam, strategy.record(outer));
  gam.n = n_rows;
  gam.n_iters = outer.iterations;
  gam.reml_value = outer.value;
  gam.predictor = std::move(design.predictor);
  return gam;
}

}  // namespace zelvo
