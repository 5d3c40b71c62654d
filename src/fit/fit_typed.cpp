// The standard families as a strategy of the one fit driver (fit_driver.hpp),
// reached through a single dispatch on StandardFamily.
#include "fit/fit_typed.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "family/standard.hpp"
#include "fit/data_scale.hpp"
#include "fit/exact_fit.hpp"
#include "fit/fit_driver.hpp"
#include "fit/fit_outcome.hpp"
#include "fit/fit_summary.hpp"
#include "fit/separation.hpp"
#include "inner/closed_form.hpp"
#include "numerics/format.hpp"
#include "numerics/linalg.hpp"
#include "outer/fixed_rho.hpp"
#include "outer/outer.hpp"
#include "score/centre_fit.hpp"
#include "score/envelope.hpp"
#include "score/marginal_ml.hpp"

namespace zelvo {
namespace {

// The ridge of the probe fit that shows which term separates the classes:
// weak enough for the fit to follow the separating direction well past the
// threshold, strong enough to keep its coefficients finite.
constexpr double kSeparationProbeRidge = 1e-2;


// Each term's columns of a design's model matrix (the single smooth of a
// one-term design: every column after the intercept), and whether the terms
// are an additive design's, which messages name by position.
struct DesignTerms {
  std::vector<TermColumns> columns;
  bool additive = false;
};

DesignTerms design_terms(const Design& design) {
  if (const auto* additive = std::get_if<AdditivePredictor>(&design.predictor.value)) {
    return {additive->term_col_ranges, true};
  }
  return {{{1, design.model_matrix.cols()}}, false};
}

// The context of a standard family: the passes of a chunked source, the
// basis of the ML criterion when it is asked for, the Gaussian family's
// fixed products, and a profiled dispersion's floor from the response's own
// scale.
template <Family F>
Status complete_context(FitContext& ctx, const FitOptions& options) {
  ctx.passes = options.passes;
  if (options.criterion == Criterion::Ml) {
    ZELVO_TRY_ASSIGN(MlBasis basis, make_ml_basis(ctx.penalties, ctx.model_matrix.cols(), ctx.penalty_null_dim));
    ctx.ml_basis = std::move(basis);
  }
  if constexpr (F::uses_closed_form) prepare_gaussian_context(ctx);
  if constexpr (F::dispersion == Dispersion::Profiled) ctx.dispersion_floor = relative_dispersion_floor(F{}, ctx);
  return Ok{};
}

// A response that the model reproduces exactly at the start (a constant, or
// a straight line in a smooth's covariate: directions no penalty touches)
// has no residual variation to estimate a dispersion or a smoothness from;
// the criterion would only see rounding. Returns that start fit when it
// reproduces y, nothing otherwise (an inner-fit failure included: the
// optimiser reports it). A fit at rho0 that does not reproduce the response is left in
// not_exact for the criterion's first evaluation (completed, which changes
// nothing but the closed form's per-row values).
template <Family F>
std::optional<InnerFit> exact_start(const FitContext& ctx, const F& family, const Vector& rho0,
                                    std::optional<InnerFit>& not_exact) {
  auto start = run_inner_fit(ctx, family, rho0);
  if (!start.ok()) return std::nullopt;
  // Most responses are far from reproduced: a residual floor the solver
  // knows without a pass over the rows settles it.
  const double limit = exact_residual_limit(ctx.y);
  if (std::isnan(limit) || residual_floor(ctx, family, start.value()) > limit) {
    not_exact = std::move(start).value();
    return std::nullopt;
  }
  complete_inner_fit(ctx, family, start.value());
  if (!reproduces_exactly(ctx.y, start.value().mu)) {
    not_exact = std::move(start).value();
    return std::nullopt;
  }
  return std::move(start).value();
}

// The exact fit: the unpenalised limit, with scale and covariance zero.
template <Family F>
Result<FittedGam> fit_exactly(const FitContext& ctx, const F& family, const InnerFit& start,
                              const FixedRho& fixed) {
  const Vector rho = exact_fit_rho(ctx, start, fixed);
  ZELVO_TRY_ASSIGN(InnerFit final_fit, run_final_inner_fit(ctx, family, rho));
  FittedGam gam = summarise_fit(ctx, final_fit, rho, F::scale_rule, 0.0);
  // The exact coefficients are the same at every smoothing parameter; the
  // start's well-conditioned solve gives them to rounding, while the solve
  // at the limit loses about log10(lambda) digits.
  gam.beta = start.beta;
  gam.link_kind = F::link_kind;
  mark_exact_fit(gam);
  return gam;
}

// The final inner fit: its means are read only by a Pearson scale.
template <Family F>
Result<InnerFit> final_inner_fit(const FitContext& ctx, const F& family, const Vector& rho) {
  if constexpr (F::scale_rule == ScaleRule::Pearson) return run_final_inner_fit(ctx, family, rho);
  else return run_reported_inner_fit(ctx, family, rho);
}

// The standard families as a strategy of the fit driver: the REML criterion
// of the family over one log smoothing parameter per penalty, from rho = 0.
template <Family F>
class StandardStrategy {
 public:
  explicit StandardStrategy(F family) : family_(std::move(family)) {}

  Status validate(std::size_t n_rows, const VectorView& y, const std::optional<VectorView>& weights,
                  const FitOptions& options) const {
    return check_request(n_rows, y, weights, options.offset,
                         [&](const VectorView& v) { return family_.validate_response(v); });
  }

  Status prepare(FitContext ctx, const FitOptions& options) {
    ctx_ = std::move(ctx);
    ZELVO_TRY(complete_context<F>(ctx_, options));
    if constexpr (F::dispersion == Dispersion::Fixed) {
      ctx_.saturated_at_one = family_.saturated_loglik(VectorView(ctx_.y), 1.0);
    }
    if constexpr (F::dispersion != Dispersion::Fixed) {
      std::optional<InnerFit> not_exact;
      exact_start_ = exact_start(ctx_, family_, start(), not_exact);
      // The same call as the criterion's first fit, so that fit is this one.
      if (kKeepsBestFit && not_exact) first_fit_ = std::move(not_exact);
    }
    return Ok{};
  }

  // A response reproduced exactly skips the criterion: its fit is the
  // unpenalised limit (see fit_exactly).
  Result<std::optional<FittedGam>> exact_fit(const FixedRho& fixed) const {
    if (!exact_start_) return std::optional<FittedGam>{};
    ZELVO_TRY_ASSIGN(FittedGam gam, fit_exactly(ctx_, family_, *exact_start_, fixed));
    return std::optional<FittedGam>(std::move(gam));
  }

  // Each evaluation's difference fits start from its centre fit, and each
  // centre fit from the fit of the lowest criterion value seen (see
  // BestFit). The final fit starts from the family's start; where the
  // optimiser stops at a fit made so, that fit is the final fit.
  Result<OuterResult> minimise(const FixedRho& fixed) const {
    CentreFit centre;
    best_.reset();
    const ScoreFunction score = [&](const VectorView& rho) -> Result<RemlScore> {
      const std::optional<WarmStart> warm = best_.start_near(rho);  // none unless PIRLS kept one
      InnerFit fit;
      if (first_fit_ && !warm && BestFit::same_bits(start(), rho)) {
        fit = std::move(*first_fit_);
        first_fit_.reset();
      } else {
        first_fit_.reset();
        ZELVO_TRY_ASSIGN(fit, run_inner_fit(ctx_, family_, rho, start_pointer(warm)));
      }
      RemlScore s = family_reml_score(ctx_, family_, fit, rho);
      if constexpr (kKeepsBestFit) {
        centre.keep_with_pass(rho, fit);
        best_.offer(rho, s.value, !warm.has_value(), std::move(fit));
      } else {
        centre.keep(rho, fit);
      }
      return s;
    };
    const ScoreFunction around_centre = [&](const VectorView& rho) {
      return reml_score(ctx_, family_, rho, start_pointer(centre.start_near(rho)));
    };
    return outer_newton_fixed(score, around_centre, start(), fixed);
  }

  // A binary fit separated by one of the terms (see fit/separation.hpp):
  // the refusal naming that term. fitted holds the fit's coefficients when
  // it completed; after a failure, a lightly ridged fit from the start
  // shows where the coefficients run. Rows not held as a model matrix (a
  // large single smooth's local form, a chunked source) are read through
  // the fit's passes. Nothing when no separation shows.
  std::optional<ZelvoError> separation(const std::optional<Vector>& fitted, const DesignTerms& design,
                                       const std::string& failure) {
    const std::vector<TermColumns>& terms = design.columns;
    const bool held = !ctx_.passes && ctx_.model_matrix.rows() == ctx_.y.size();
    if (!held && !ctx_.passes) return std::nullopt;
    const ContextPasses passes(ctx_);
    const std::size_t p = passes->num_coefs();
    // X b without the offset, through the passes.
    const ModelTimes times = [&](const Vector& b, Vector& out) {
      passes->linear_predictor(b, out);
      if (ctx_.offset)
        for (std::size_t i = 0; i < out.size(); ++i) out[i] -= (*ctx_.offset)[i];
    };
    const std::optional<std::size_t> splitting =
        held ? splitting_parametric_term(ctx_.model_matrix, ctx_.y, ctx_.weights, terms, ctx_.penalties)
             : splitting_parametric_term(times, p, ctx_.y, ctx_.weights, terms, ctx_.penalties);
    if (splitting) return separation_error(SeparatingTerm{*splitting, false}, design.additive, failure);
    Vector beta;
    std::optional<double> extent;
    if (fitted) {
      beta = *fitted;
      Vector eta;
      if (held) {
        eta = mat_vec(ctx_.model_matrix.view(), beta);
        add_offset(ctx_, eta);
      } else {
        passes->linear_predictor(beta, eta);
      }
      extent = separation_extent(ctx_.y, ctx_.weights, eta);
      if (!extent) return std::nullopt;
    } else {
      // The fit failed, and nothing reads its context again: the probe adds
      // a ridge on every coefficient but the intercept, which keeps the
      // penalised Hessian positive definite however small the weights get.
      Matrix ridge(p, p, 0.0);
      for (std::size_t j = 1; j < p; ++j) ridge(j, j) = 1.0;
      ctx_.penalties.push_back(std::move(ridge));
      Vector rho(ctx_.penalties.size(), 0.0);
      rho.back() = std::log(kSeparationProbeRidge);
      auto probe = run_inner_fit(ctx_, family_, rho);
      ctx_.penalties.pop_back();
      if (!probe.ok()) return std::nullopt;
      beta = std::move(probe).value().beta;
    }
    std::optional<SeparatingTerm> found;
    const std::optional<std::size_t> t = held ? separating_term(ctx_.model_matrix, ctx_.y, ctx_.weights, beta, terms)
                                              : separating_term(times, ctx_.y, ctx_.weights, beta, terms);
    if (t) found = SeparatingTerm{*t, term_is_penalised(ctx_.penalties, terms[*t])};
    if (fitted ? !fit_is_separated(*extent, found) : !found) return std::nullopt;
    return separation_error(found, design.additive, failure);
  }

  Result<FittedGam> record(const OuterResult& outer) const {
    InnerFit final_fit;
    if (std::optional<InnerFit> kept = best_.take_at(outer.rho)) {
      final_fit = std::move(*kept);
    } else {
      ZELVO_TRY_ASSIGN(final_fit, final_inner_fit(ctx_, family_, outer.rho));
    }
    const double pearson = F::scale_rule == ScaleRule::Pearson ? pearson_sum(family_, ctx_, final_fit.mu) : 0.0;
    FittedGam gam = summarise_fit(ctx_, final_fit, outer.rho, F::scale_rule, pearson);
    // The criterion's degenerate value has a zero gradient, so the optimiser
    // "converges" at once wherever it meets it: that point is the untouched
    // start, not an optimum.
    gam.converged = outer.converged && final_fit.converged && outer.value != kDegenerateScore;
    gam.link_kind = F::link_kind;
    return gam;
  }

 private:
  Vector start() const { return Vector(ctx_.penalties.size(), 0.0); }

  // PIRLS fits: the final fit is run_inner_fit at the final rho, as the
  // criterion's own fits are (the closed form completes its final fit).
  static constexpr bool kKeepsBestFit = inner_solver_of<F>() == InnerSolver::Pirls;
  F family_;
  FitContext ctx_;
  std::optional<InnerFit> exact_start_;
  mutable BestFit best_;  // kept only by PIRLS fits
  mutable std::optional<InnerFit> first_fit_;  // the fit at the start, from the exact-response check
};

// The logit-link families: a failure or a fit running off to infinity is
// checked for a term that separates the classes.
template <Family F>
Result<FittedGam> fit_binary(const F& family, Design design, std::size_t n_rows, const VectorView& y,
                             const std::optional<VectorView>& weights, const FitOptions& options) {
  const DesignTerms terms = design_terms(design);
  StandardStrategy strategy(family);
  Result<FittedGam> result = drive_fit(strategy, std::move(design), n_rows, y, weights, options);
  if (result.ok()) {
    if (auto separated = strategy.separation(result.value().beta, terms, "")) return std::move(*separated);
    return result;
  }
  if (result.error().kind() != ZelvoError::Kind::SingularSystem) return result;
  if (auto separated = strategy.separation(std::nullopt, terms, result.error().display())) {
    return std::move(*separated);
  }
  return explain_binary_failure(result.error());
}

bool all_zero(const VectorView& v) {
  for (std::size_t i = 0; i < v.size; ++i) {
    if (v[i] != 0.0) return false;
  }
  return true;
}

}  // namespace

FitContext context_from_design(Design& design, const VectorView& y, const std::optional<VectorView>& weights,
                               const std::optional<VectorView>& offset) {
  FitContext ctx;
  ctx.model_matrix = std::move(design.model_matrix);
  ctx.local_rows = std::move(design.local_rows);
  ctx.y = y.to_vector();
  if (weights) ctx.weights = weights->to_vector();
  if (offset) ctx.offset = offset->to_vector();
  ctx.penalties = std::move(design.penalties);
  ctx.penalty_ranks = std::move(design.penalty_ranks);
  ctx.penalty_log_dets = std::move(design.penalty_log_dets);
  ctx.penalty_null_dim = design.penalty_null_dim;
  ctx.penalty_groups = std::move(design.penalty_groups);
  ctx.inner_settings = InnerSettings{50, 1e-9};
  return ctx;
}

Status check_row_counts(std::size_t n_rows, const VectorView& y, const std::optional<VectorView>& weights,
                        const std::optional<VectorView>& offset) {
  if (n_rows != y.size) {
    return ZelvoError::invalid_parameter("x and y must have the same number of rows; got x.nrows()=" +
                                         format_number(std::uint64_t{n_rows}) +
                                         ", y.len()=" + format_number(std::uint64_t{y.size}));
  }
  if (weights && weights->size != n_rows) {
    return ZelvoError::invalid_parameter("prior_weights length must match x rows; got weights.len()=" +
                                         format_number(std::uint64_t{weights->size}) +
                                         ", x.nrows()=" + format_number(std::uint64_t{n_rows}));
  }
  ZELVO_TRY(check_offset_length(n_rows, offset));
  // Without rows, or with every prior weight zero, there is no observation to
  // fit and the penalised Hessian is singular at every smoothing parameter.
  if (n_rows == 0) return ZelvoError::invalid_parameter("x has no rows");
  if (weights && all_zero(*weights)) return ZelvoError::invalid_parameter("weights are all zero");
  return Ok{};
}

Status check_fit_request(StandardFamily family, std::size_t n_rows, const VectorView& y,
                         const std::optional<VectorView>& weights, const std::optional<VectorView>& offset) {
  return with_standard_family(family, [&](const auto& f) {
    return check_request(n_rows, y, weights, offset, [&](const VectorView& v) { return f.validate_response(v); });
  });
}

Result<FittedGam> fit_typed(StandardFamily family, Design design, std::size_t n_rows, const VectorView& y,
                            const std::optional<VectorView>& weights, const FitOptions& options) {
  return with_standard_family(family, [&](const auto& f) -> Result<FittedGam> {
    if constexpr (std::is_base_of_v<BinomialFormulas, std::decay_t<decltype(f)>>) {
      return fit_binary(f, std::move(design), n_rows, y, weights, options);
    } else {
      StandardStrategy strategy(f);
      return drive_fit(strategy, std::move(design), n_rows, y, weights, options);
    }
  });
}

}  // namespace zelvo
