// A response the model reproduces exactly (a constant, or a straight line in
// a smooth's covariate: directions no penalty touches) leaves no residual
// variation from which a scale or a smoothness could be estimated. The fit
// is still well defined: the unpenalised part of every smooth reproduces y,
// and it is the limit of the penalised fit as every smoothing parameter
// grows. That limit is what such a fit returns, marked as exact: its
// smoothing parameters, edf and (zero) scale, with the coefficients of the
// exact start (equal in exact arithmetic, and solved there with far less
// rounding).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "fit/fitted_gam.hpp"
#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"
#include "outer/fixed_rho.hpp"

namespace zelvo {

// A free smoothing parameter of an exact fit is set to
// lambda_j = kExactFitLambdaRatio * tr(X'WX + S) / tr(S_j): large enough that
// the penalised coefficients are below 1e-8 of the data's own curvature, small
// enough that the penalised Hessian stays well conditioned in double precision.
constexpr double kExactFitLambdaRatio = 1e8;

// The log smoothing parameters of an exact fit: the caller's fixed entries,
// every free entry at the limit above. start is an inner fit at any rho whose
// Cholesky factor L gives tr(A) = sum of squares of L.
inline Vector exact_fit_rho(const FitContext& ctx, const InnerFit& start, const FixedRho& fixed) {
  double trace_a = 0.0;
  for (std::size_t i = 0; i < start.hessian_chol.size(); ++i) {
    trace_a += start.hessian_chol.data()[i] * start.hessian_chol.data()[i];
  }
  if (!(trace_a > 0.0 && std::isfinite(trace_a))) trace_a = 1.0;
  Vector rho(ctx.penalties.size(), 0.0);
  for (std::size_t j = 0; j < rho.size(); ++j) {
    if (j < fixed.size() && fixed[j]) {
      rho[j] = *fixed[j];
      continue;
    }
    const Matrix& s = ctx.penalties[j];
    double trace_s = 0.0;
    for (std::size_t i = 0; i < s.rows() && i < s.cols(); ++i) trace_s += s(i, i);
    rho[j] = std::log(kExactFitLambdaRatio * trace_a / (trace_s > 0.0 ? trace_s : 1.0));
  }
  return rho;
}

// The statistics that mark a summarised fit as exact: scale and covariance
// zero (no residual variation), converged, no outer iteration, no criterion
// value (it is not defined without residual variation).
inline void mark_exact_fit(FittedGam& gam) {
  gam.scale = 0.0;
  for (std::size_t i = 0; i < gam.vcov.size(); ++i) gam.vcov.data()[i] = 0.0;
  gam.converged = true;
  gam.n_iters = 0;
  gam.reml_value = std::numeric_limits<double>::quiet_NaN();
  gam.status = FitStatus::ExactFit;
}

}  // namespace zelvo
