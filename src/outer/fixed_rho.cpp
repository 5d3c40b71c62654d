/*
 * Turns the caller's sp into fixed log smoothing parameters and runs the outer Newton iteration
 * over the free entries only. FreeEntries records which indices are free. Its full method rebuilds
 * a whole vector by putting the fixed values back, free_part picks the free entries out, and
 * restrict wraps a criterion so that it is called with full vectors and reports only the free
 * gradient entries. outer_newton_fixed builds a StagedCriterion from these wrappers, with Hessians
 * from gradient differences, then maps the result back to the full vector.
 */
#include "outer/fixed_rho.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "numerics/format.hpp"
#include "score/envelope.hpp"

namespace zelvo {

namespace {

constexpr double kMinFixedSp = 1e-12;
constexpr double kMaxFixedSp = 1e12;

}  // namespace

Result<FixedRho> fixed_rho_from_sp(const std::optional<VectorView>& sp, std::size_t num_penalties) {
  if (!sp) return FixedRho(num_penalties);
  if (sp->size != num_penalties) {
    return ZelvoError::invalid_parameter(
        "sp must have one entry per smoothing parameter; got sp.len()=" + format_number(std::uint64_t{sp->size}) +
        " for a model with " + format_number(std::uint64_t{num_penalties}) + " smoothing parameters");
  }
  FixedRho fixed(num_penalties);
  for (std::size_t j = 0; j < num_penalties; ++j) {
    const double value = (*sp)[j];
    // NaN fails every comparison, so it needs isnan; any negative value, -inf included, means
    // estimate.
    if (std::isnan(value) || value < 0.0) continue;  // estimated
    if (value == 0.0 || std::isinf(value)) {
      return ZelvoError::invalid_parameter(
          "sp[" + format_number(std::uint64_t{j}) + "]=" + format_number(value) +
          " cannot fix a smoothing parameter; give a positive finite value to fix it, or NaN or a negative "
          "value to estimate it");
    }
    if (value < kMinFixedSp || value > kMaxFixedSp) {
      // The penalties are scaled to the data, so a usable lambda lies far
      // inside this range; beyond it the penalised Hessian cannot be
      // factored (too large) or the penalty is lost to rounding (too small).
      return ZelvoError::invalid_parameter(
          "sp[" + format_number(std::uint64_t{j}) + "]=" + format_compact(value) + " is outside [" +
          format_compact(kMinFixedSp) + ", " + format_compact(kMaxFixedSp) +
          "]; give a smoothing parameter inside that range, or NaN or a negative value to estimate it");
    }
    // Stored as a log: sp 2.0 fixes rho_j = log 2 ≈ 0.693.
    fixed[j] = std::log(value);
  }
  return fixed;
}

FreeEntries::FreeEntries(FixedRho fixed, std::size_t full_size) : fixed_(std::move(fixed)), full_size_(full_size) {
  // Pads with empty optionals, so entries past the caller's list are free.
  fixed_.resize(full_size);
  for (std::size_t j = 0; j < full_size; ++j) {
    if (!fixed_[j]) free_.push_back(j);
  }
}

Vector FreeEntries::full(const VectorView& free_values) const {
  Vector out(full_size_);
  // Free positions get 0 here and are overwritten just below.
  for (std::size_t j = 0; j < full_size_; ++j) out[j] = fixed_[j] ? *fixed_[j] : 0.0;
  for (std::size_t i = 0; i < free_.size(); ++i) out[free_[i]] = free_values[i];
  return out;
}

Vector FreeEntries::free_part(const VectorView& full_values) const {
  Vector out(free_.size());
  for (std::size_t i = 0; i < free_.size(); ++i) out[i] = full_values[free_[i]];
  return out;
}

ScoreFunction FreeEntries::restrict(ScoreFunction score) const {
  return [this, score = std::move(score)](const VectorView& free_values) -> Result<RemlScore> {
    ZELVO_TRY_ASSIGN(RemlScore s, score(full(free_values)));
    // The full vector's gradient is cut to the free indices, in the order of free_.
    return RemlScore{s.value, free_part(s.gradient), s.inner_converged};
  };
}

Result<OuterResult> outer_newton_fixed(const ScoreFunction& score, const Vector& rho0, const FixedRho& fixed) {
  return outer_newton_fixed(score, score, rho0, fixed);
}

Result<OuterResult> outer_newton_fixed(const ScoreFunction& score, const ScoreFunction& difference_score,
                                       const Vector& rho0, const FixedRho& fixed) {
  const FreeEntries entries(fixed, rho0.size());
  StagedCriterion criterion;
  ScoreFunction differences;
  if (entries.all_free()) {
    criterion.score = score;
    // Captures difference_score by reference; it is used only inside the outer_newton call below.
    criterion.hessian = [&](const VectorView& rho) { return gradient_difference_hessian(rho, difference_score); };
    return outer_newton(criterion, rho0);
  }
  // Sets the fixed entries of rho0 to their fixed values and keeps its free ones.
  Vector start = entries.full(entries.free_part(rho0));
  if (entries.num_free() == 0) {
    ZELVO_TRY_ASSIGN(const RemlScore at_fixed, score(start));
    return OuterResult{std::move(start), at_fixed.value, 0.0, 0, true};
  }
  criterion.score = entries.restrict(score);
  differences = entries.restrict(difference_score);
  // differences lives in this frame, which outlasts the outer_newton call; the functions from
  // restrict also need entries alive.
  criterion.hessian = [&](const VectorView& rho) { return gradient_difference_hessian(rho, differences); };
  ZELVO_TRY_ASSIGN(OuterResult reduced, outer_newton(criterion, entries.free_part(rho0)));
  reduced.rho = entries.full(reduced.rho);
  return reduced;
}

}  // namespace zelvo
