#include "score/shape_gradient.hpp"

#include "design/design.hpp"
#include "inner/data_passes.hpp"
#include "numerics/cancel.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

// db/dq_j = -Hobs^{-1} X'c_j as the columns of a p x k matrix. The observed
// Hessian of a family whose working weights are not its curvature need not
// be positive definite (a t fit with gross outliers), so it is solved by LU.
Result<Matrix> coefficient_derivatives(const FitContext& ctx, const DataPasses& passes, const VectorView& rho,
                                       const InnerFit& fit, const ShapeRowPass& rows) {
  const std::size_t p = fit.beta.size();
  const std::size_t k = rows.cross.size();
  const std::vector<Vector> cross = passes.transposed_products(rows.cross);
  ZELVO_TRY(check_cancelled());  // a cancelled pass leaves cross partial
  Matrix out(p, k, 0.0);
  if (rows.curvature.empty()) {
    for (std::size_t j = 0; j < k; ++j) {
      const Vector d = solve_lower_transposed(fit.hessian_chol, VectorView(solve_lower(fit.hessian_chol, VectorView(cross[j]))));
      for (std::size_t r = 0; r < p; ++r) out(r, j) = -d[r];
    }
    return out;
  }
  Matrix observed = passes.weighted_gram(rows.curvature, nullptr, nullptr);
  const Matrix s_lambda = penalty_sum(ctx.penalties, rho, p);
  for (std::size_t i = 0; i < observed.size(); ++i) observed.data()[i] += s_lambda.data()[i];
  for (std::size_t j = 0; j < k; ++j) {
    auto solved = lu_solve(observed, VectorView(cross[j]));
    if (!solved.ok()) {
      return ZelvoError::singular_system("observed penalised Hessian: " + solved.error().text());
    }
    const Vector& d = solved.value();
    for (std::size_t r = 0; r < p; ++r) out(r, j) = -d[r];
  }
  return out;
}

}  // namespace

Result<ShapeSensitivity> shape_sensitivity(const FitContext& ctx, const VectorView& rho, const InnerFit& fit,
                                           const ShapeRowPass& rows) {
  const ContextPasses passes(ctx);
  ZELVO_TRY_ASSIGN(const Matrix directions, coefficient_derivatives(ctx, *passes, rho, fit, rows));
  ShapeSensitivity out;
  const std::size_t n = fit.eta.size();
  out.leverage = take_vector(ctx.vector_pool.get(), n);
  out.eta_derivatives.resize(directions.cols());
  for (Vector& d_j : out.eta_derivatives) d_j = take_vector(ctx.vector_pool.get(), n);
  passes->row_products(spd_inverse(fit.hessian_chol), directions, out.leverage, out.eta_derivatives);
  return out;
}

Vector shape_coordinates_gradient(const Matrix& jacobian, const Vector& row_param_gradient) {
  Vector out(jacobian.cols(), 0.0);
  for (std::size_t c = 0; c < jacobian.cols(); ++c)
    for (std::size_t j = 0; j < jacobian.rows(); ++j) out[c] += jacobian(j, c) * row_param_gradient[j];
  return out;
}

}  // namespace zelvo
