// The Armijo inner fit of the extended log-F quantile family: minimises the
// penalised objective F(beta) = D(beta) + beta' S_lambda beta at fixed
// smoothing parameters by Newton steps with a ridge-stabilised Hessian and a
// backtracking line search that halves the step until F does not increase.
#pragma once

#include <cstddef>
#include <optional>

#include "family/elf.hpp"
#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

struct ArmijoSettings {
  std::size_t max_iterations = 50;
  // Converged when an accepted step changes no coefficient by this much.
  double tolerance = 1e-7;
  // Trial points per line search (the full step and its halvings).
  std::size_t max_trials = 20;
};

// F(beta) = sum_i w_i l(y_i, eta_i) + beta' S_lambda beta (w_i the prior weights, 1 when absent), eta = X beta + offset, the loss summed
// in observation order; +inf as soon as one loss term is not finite.
double elf_objective(const FitContext& ctx, const ELF& family, const Matrix& s_lambda, const Vector& beta);

// Reads the model matrix, y, the offset and the penalties of the context
// and the prior weights, which multiply each row's loss, gradient and working weight; eta = X beta + offset. The iteration starts from warm_start when given
// (length p), else from zeros; nothing is kept between calls.
//
// Result: beta, eta = mu = X beta + offset, the working weights W and responses z of
// the family at beta, the Cholesky factor of the ridged penalised Hessian
// X'WX + S_lambda + delta I at beta, the deviance D(beta) (also stored as
// working_rss), iterations begun and the convergence flag. A line search
// that rejects every trial ends the iteration normally; reaching the
// iteration cap, or ending at a point whose objective is not finite, is
// reported as not converged.
//
// Errors: InvalidParameter for tau outside (0, 1) or a sigma or lambda that
// is not a positive finite number; SingularSystem "ELF Cholesky: ..." when a
// Newton system cannot be factored, "Cholesky failed: ..." for the final
// Hessian.
Result<InnerFit> armijo_fit(const FitContext& ctx, const ELF& family, const ArmijoSettings& settings,
                            const std::optional<Vector>& warm_start, const VectorView& rho);

// Everything the quantile fit's inner solves share besides the context: the
// family, the solver settings and the fixed warm start every solve begins at.
struct ElfProblem {
  ELF family;
  ArmijoSettings settings;
  std::optional<Vector> warm_start;
};

inline Result<InnerFit> armijo_fit(const FitContext& ctx, const ElfProblem& problem, const VectorView& rho) {
  return armijo_fit(ctx, problem.family, problem.settings, problem.warm_start, rho);
}

}  // namespace zelvo
