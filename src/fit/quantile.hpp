// The fit pipeline of the extended log-F quantile family: a penalised least
// squares warm start shifted to the tau-quantile of its residuals, the loss
// scale sigma and width lambda from the data unless the caller fixes them,
// REML smoothing-parameter selection with Armijo inner fits started from the
// warm start, a final refit and the FittedGam with a covariance that stays
// honest when the loss scale does not match the data.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "design/design.hpp"
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Family arguments of a quantile fit. A sigma or lambda that is not a
// positive finite number selects the automatic value.
struct QuantileRequest {
  double tau = 0.5;
  double elf_sigma = 0.0;
  double elf_lambda = 0.0;
};

struct ElfWarmStart {
  Vector beta;               // beta_0 + A^{-1} X'(q 1): least squares moved to the residual quantile
  double residual_variance;  // s^2 = sum_i r_i^2 / max(n, 1) of the least-squares residuals
  double residual_quantile;  // q, the residual of rank round((n - 1) tau)
  // (Q(tau + h) - Q(tau - h)) / (2h) of the residuals, h = elf_sparsity_step:
  // an estimate of 1 / f(q), f the density of the residuals; 0 when the two
  // quantiles tie.
  double sparsity;
  double total_weight;  // n, or the sum of the prior weights
};

// Loss scale sigma and width lambda of a quantile fit.
struct ElfScales {
  double sigma;
  double lambda;
};

// Ridged penalised least squares of y - offset at unit smoothing parameters,
// A = X'WX + sum_j S_j + 1e-7 max(1, max_i |A_ii|) I, then shifted by the
// tau-quantile of its residuals. With prior weights W, row i counts w_i
// times in A, the residual variance (divided by sum w), the quantile and the
// shift; without them every weight is 1. Fails with SingularSystem
// "ELF warm-start Cholesky: ..." when A cannot be factored.
Result<ElfWarmStart> elf_warm_start(const Matrix& x, const std::vector<Matrix>& penalties, const Vector& y,
                                    double tau, const std::optional<Vector>& offset = std::nullopt,
                                    const std::optional<Vector>& weights = std::nullopt);

// Zero-based rank of the tau-quantile among n sorted values:
// round((n - 1) tau), halves away from zero, at most n - 1.
std::size_t quantile_rank(std::size_t n, double tau);

// Step h of the sparsity's difference quotient among n rows:
// min(0.5 n^(-1/5), tau / 2, (1 - tau) / 2).
double elf_sparsity_step(double n, double tau);

// The automatic scale and width from the warm start.
//   sigma = tau (1 - tau) * sparsity, the sparsity replaced by the normal
//           value sqrt(2 pi s^2) when the quantiles tie and floored at
//           sqrt(2 pi 1e-6). With this sigma the curvature of the loss,
//           f / sigma per row, equals the variance of its gradient,
//           tau (1 - tau) / sigma^2, so that the inverse penalised Hessian is
//           the sampling covariance and REML weighs data and penalty rightly.
//   lambda = sigma * n^(-1/3), n the total weight: the fitted curve is the
//           tau-quantile of y smoothed by a logistic of scale lambda, off by
//           O(lambda^2); n^(-1/3) balances that against the variance the
//           smoothing saves, so the bias vanishes faster than the sampling
//           error.
ElfScales automatic_elf_scales(const ElfWarmStart& start, double tau);

// Takes ownership of the design (its predictor moves into the result).
// Checks, in order: tau in (0, 1) ("elf/quantile tau must be in (0, 1); got
// tau=..."), the row checks every path shares (lengths of y, weights and
// offset; finite values), the fixed smoothing parameters sp against the
// design (one smoothing parameter per penalty, any number of terms). A prior
// weight multiplies its row's loss (a weight of 2 counts the row twice); the
// offset enters the linear predictor. Result: scale = sigma, shape_params =
// (tau, lambda), link Identity, and vcov = A^{-1} (X' diag(w g^2) X + S) A^{-1}
// with A the penalised Hessian of the refit and g its half gradient factors:
// the penalised Hessian with the curvature of the loss replaced by the
// observed variance of its gradient (equal to A^{-1} when sigma matches the
// data, and right when it does not, for instance under heteroscedastic noise).
// Unless sp fixes a smoothing parameter, the fit runs on y / c, c the smallest
// power of two at least the standard deviation of y, and is mapped back
// (fit/response_units.hpp): it does not depend on the units of y.
Result<FittedGam> fit_quantile(const QuantileRequest& request, Design design, std::size_t n_rows,
                               const VectorView& y, const std::optional<VectorView>& weights,
                               const FitOptions& options = {});

}  // namespace zelvo
