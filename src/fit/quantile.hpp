// The fit pipeline of the extended log-F quantile family: a penalised least
// squares warm start shifted to the tau-quantile of its residuals, the loss
// scale sigma and width lambda from the data unless the caller fixes them,
// REML smoothing-parameter selection with Armijo inner fits started from the
// warm start, a final refit and the FittedGam.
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
};

// Ridged penalised least squares of y - offset at unit smoothing parameters,
// A = X'X + sum_j S_j + 1e-7 max(1, max_i |A_ii|) I, then shifted by the
// tau-quantile of its residuals. Fails with SingularSystem
// "ELF warm-start Cholesky: ..." when A cannot be factored.
Result<ElfWarmStart> elf_warm_start(const Matrix& x, const std::vector<Matrix>& penalties, const Vector& y,
                                    double tau, const std::optional<Vector>& offset = std::nullopt);

// Zero-based rank of the tau-quantile among n sorted values:
// round((n - 1) tau), halves away from zero, at most n - 1.
std::size_t quantile_rank(std::size_t n, double tau);

// 0.05 sqrt(2 pi max(s^2, 1e-6)) / ln 4 * max(1, 1 / (4 tau (1 - tau))).
double automatic_elf_sigma(double residual_variance, double tau);

// Takes ownership of the design (its predictor moves into the result).
// Checks, in order: tau in (0, 1) ("elf/quantile tau must be in (0, 1); got
// tau=..."), the row checks every path shares (lengths of y, weights and
// offset; finite values), the fixed smoothing parameters sp against the
// design (one smoothing parameter per penalty, any number of terms). The weights are checked but not used by
// the loss; the offset enters the linear predictor. Result: scale = sigma, vcov = A^{-1} of the refit,
// shape_params empty, link Identity.
Result<FittedGam> fit_quantile(const QuantileRequest& request, Design design, std::size_t n_rows,
                               const VectorView& y, const std::optional<VectorView>& weights,
                               const FitOptions& options = {});

}  // namespace zelvo
