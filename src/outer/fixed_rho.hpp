// Smoothing parameters fixed by the caller. The outer iteration runs over
// the free entries of rho only; the fixed ones stay at their values in every
// criterion evaluation. Generic over the criterion: any fit path whose
// criterion is a value-and-gradient function of one real vector (log
// smoothing parameters, possibly followed by shape parameters) can use it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "numerics/matrix.hpp"
#include "numerics/result.hpp"
#include "outer/outer.hpp"
#include "score/score_types.hpp"

namespace zelvo {

// Value and gradient of a criterion at a point.
using ScoreFunction = std::function<Result<RemlScore>(const VectorView&)>;

// Entry j holds the fixed value of rho_j, or nothing when rho_j is free. An
// empty list means every entry is free.
using FixedRho = std::vector<std::optional<double>>;

// The caller's sp (one smoothing parameter per penalty, in penalty order) as
// fixed log smoothing parameters: a positive finite entry fixes rho_j =
// log(sp_j); NaN or a negative entry (-inf included) leaves it free. Absent
// sp: every entry free. InvalidParameter when the length is not
// num_penalties, or for an entry of 0 or +inf (neither fixes a usable
// lambda nor asks for an estimate).
Result<FixedRho> fixed_rho_from_sp(const std::optional<VectorView>& sp, std::size_t num_penalties);

// Maps between the full vector and its free entries.
class FreeEntries {
 public:
  // fixed may be shorter than the full vector: entries beyond it are free.
  FreeEntries(FixedRho fixed, std::size_t full_size);
  std::size_t num_free() const { return free_.size(); }
  bool all_free() const { return free_.size() == full_size_; }
  // The full vector: fixed values where fixed, the given free values elsewhere.
  Vector full(const VectorView& free_values) const;
  Vector free_part(const VectorView& full_values) const;
  // The criterion as a function of the free entries (gradient restricted to
  // them). The returned function refers to this object, which must outlive it.
  ScoreFunction restrict(ScoreFunction score) const;

 private:
  FixedRho fixed_;
  std::vector<std::size_t> free_;
  std::size_t full_size_;
};

// outer_newton over the free entries of rho0, each criterion Hessian by
// central differences of the gradient along the free directions only (2 m_free
// evaluations). Every entry free: exactly outer_newton on the full criterion.
// No entry free: no iteration; the criterion is evaluated once at the fixed
// point (its error returned unchanged) and the result has iterations 0,
// converged true. The result's rho is always the full vector; grad_norm is
// over the free entries.
Result<OuterResult> outer_newton_fixed(const ScoreFunction& score, const Vector& rho0, const FixedRho& fixed);
// The same with the Hessian's difference evaluations made by
// difference_score (the criterion itself, computed by fits that start from
// the centre's converged fit): score stays the one that decides values and
// gradients at the iterates.
Result<OuterResult> outer_newton_fixed(const ScoreFunction& score, const ScoreFunction& difference_score,
                                       const Vector& rho0, const FixedRho& fixed);

}  // namespace zelvo
