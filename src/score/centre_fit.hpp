// CentreFit: the converged inner fit at the centre of one criterion
// evaluation, kept between the evaluation's value-and-gradient stage and its
// finite-difference Hessian, so that the fits at rho +- h e_j start from its
// coefficients and eta instead of the family's start. The centre's gradient
// decides where the outer iteration goes; the warm start changes only the
// path of the difference fits to their own optimum, not that optimum.
//
// The outer optimiser asks for a Hessian at the point it scored last
// (outer/outer.hpp), so the fit kept by the last keep() is the centre's;
// start_near() also checks the distance, and gives no start to a point
// farther from the kept one than a difference step or two.
//
// keep() is called by one thread between evaluations; start_near() may be
// called from the parallel difference fits at once (it only reads).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "inner/inner_fit.hpp"
#include "numerics/matrix.hpp"
#include "numerics/vector_pool.hpp"

namespace zelvo {

// Hands a fit's n-vectors (eta, mu, and W and z where the solver keeps
// them) back to pool once nothing reads them; they are left empty.
inline void give_fit_vectors(VectorPool* pool, InnerFit& fit) {
  give_vector(pool, fit.eta);
  give_vector(pool, fit.mu);
  give_vector(pool, fit.working_weights);
  give_vector(pool, fit.working_response);
}

class CentreFit {
 public:
  // Takes beta and eta out of a converged fit that has both; a fit without
  // them (the closed form's, or one that did not converge) is forgotten.
  void keep(const VectorView& rho, InnerFit& fit) {
    kept_.reset();
    if (!fit.converged || fit.eta.empty() || fit.beta.empty()) return;
    kept_.emplace(Kept{rho.to_vector(), std::move(fit.beta), std::move(fit.eta), std::nullopt});
  }

  // The same, keeping also the fit's pass at its final eta for difference
  // fits that vary only the smoothing parameters (see WarmStart::pass).
  // Copies rather than moves, so the fit stays whole for the caller.
  // The kept eta's storage goes back to pool and the copy comes from it,
  // when given.
  void keep_with_pass(const VectorView& rho, const InnerFit& fit, VectorPool* pool = nullptr) {
    if (kept_) give_vector(pool, kept_->eta);
    kept_.reset();
    if (!fit.converged || fit.eta.empty() || fit.beta.empty()) return;
    Vector eta = take_vector(pool, fit.eta.size());
    eta.assign(fit.eta.begin(), fit.eta.end());
    kept_.emplace(Kept{rho.to_vector(), fit.beta, std::move(eta), fit.final_pass});
  }

  // The point of the kept fit, if any.
  const Vector* kept_point() const { return kept_ ? &kept_->rho : nullptr; }

  // The kept fit as a start for a fit at rho, when rho lies within
  // kNearRadius of the kept point in every coordinate; nothing otherwise.
  std::optional<WarmStart> start_near(const VectorView& rho) const {
    if (!kept_ || kept_->rho.size() != rho.size) return std::nullopt;
    for (std::size_t j = 0; j < rho.size; ++j) {
      if (!(std::fabs(rho[j] - kept_->rho[j]) <= kNearRadius)) return std::nullopt;
    }
    return WarmStart{kept_->beta, kept_->eta, kept_->pass ? &*kept_->pass : nullptr};
  }

 private:
  // Difference steps are 1e-5 and 1e-4 on the rho and shape scales.
  static constexpr double kNearRadius = 1e-3;

  struct Kept {
    Vector rho;
    Vector beta;
    Vector eta;
    std::optional<PassAtEta> pass;
  };
  std::optional<Kept> kept_;
};

// BestFit: the fit of the lowest criterion value seen in one optimisation.
// The optimiser accepts only decreases, so the point it moves from is the
// kept fit's, and every trial lies at most one capped step from it: each
// new centre fit starts from the kept coefficients, eta and (where the
// caller allows) pass instead of the family's start.
//
// A fit made from the family's start ("cold") at the very point where the
// optimiser stops is the final fit there: take_at() hands it over, so that
// a fit at fixed smoothing parameters equal to the chosen ones still gives
// the same bits.
//
// Used by one thread between evaluations (the serial score stage).
class BestFit {
 public:
  // Keeps fit when nothing is kept or value is lower than the kept value
  // (a NaN value never replaces a kept fit).
  // The n-vectors of the fit not kept go back to pool, when given.
  void offer(const VectorView& point, double value, bool cold, InnerFit&& fit, VectorPool* pool = nullptr) {
    if (kept_ && !(value < kept_->value)) {
      give_fit_vectors(pool, fit);
      return;
    }
    if (kept_) give_fit_vectors(pool, kept_->fit);
    kept_.emplace(Kept{point.to_vector(), value, cold, std::move(fit)});
  }

  // The point of the kept fit, if any.
  const Vector* kept_point() const { return kept_ ? &kept_->point : nullptr; }

  // The kept fit as a start for a fit at point: when it converged with an
  // eta and point lies within the step cap of it in every coordinate. Its
  // pass goes with it when with_pass is true and it has one.
  std::optional<WarmStart> start_near(const VectorView& point, bool with_pass = true) const {
    if (!kept_ || !kept_->fit.converged || kept_->fit.eta.empty() || kept_->point.size() != point.size)
      return std::nullopt;
    double far = 0.0;
    for (std::size_t j = 0; j < point.size; ++j) far = std::max(far, std::fabs(point[j] - kept_->point[j]));
    if (!(far <= kStepCap)) return std::nullopt;
    const PassAtEta* pass = with_pass && kept_->fit.final_pass ? &*kept_->fit.final_pass : nullptr;
    return WarmStart{kept_->fit.beta, kept_->fit.eta, pass};
  }

  // The kept fit when it was made cold at point, bit for bit; forgets the
  // kept fit either way.
  std::optional<InnerFit> take_at(const VectorView& point) {
    std::optional<InnerFit> out;
    if (kept_ && kept_->cold && same_bits(VectorView(kept_->point), point)) out = std::move(kept_->fit);
    kept_.reset();
    return out;
  }

  void reset() { kept_.reset(); }

  // Whether a and b hold the same doubles bit for bit, from index `from` on.
  static bool same_bits(const VectorView& a, const VectorView& b, std::size_t from = 0) {
    if (a.size != b.size) return false;
    for (std::size_t j = from; j < a.size; ++j) {
      if (std::bit_cast<std::uint64_t>(a[j]) != std::bit_cast<std::uint64_t>(b[j])) return false;
    }
    return true;
  }

 private:
  // The outer step cap: every trial is within it of the point accepted last.
  static constexpr double kStepCap = 5.0;

  struct Kept {
    Vector point;
    double value;
    bool cold;  // made from the family's start, as the final fit is
    InnerFit fit;
  };
  std::optional<Kept> kept_;
};

// The optional start as the pointer the inner solvers take.
inline const WarmStart* start_pointer(const std::optional<WarmStart>& start) { return start ? &*start : nullptr; }

}  // namespace zelvo
