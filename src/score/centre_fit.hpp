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

#include <cmath>
#include <cstddef>
#include <optional>

#include "inner/inner_fit.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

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
  void keep_with_pass(const VectorView& rho, const InnerFit& fit) {
    kept_.reset();
    if (!fit.converged || fit.eta.empty() || fit.beta.empty()) return;
    kept_.emplace(Kept{rho.to_vector(), fit.beta, fit.eta, fit.final_pass});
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

// The optional start as the pointer the inner solvers take.
inline const WarmStart* start_pointer(const std::optional<WarmStart>& start) { return start ? &*start : nullptr; }

}  // namespace zelvo
