#include "fit/shape_fit.hpp"

#include <cmath>
#include <string>

#include "design/design.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/format.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {

FitContext build_shape_context(Design& design, const VectorView& y, const std::optional<VectorView>& weights,
                               const std::optional<VectorView>& offset) {
  FitContext ctx;
  ctx.model_matrix = std::move(design.model_matrix);
  ctx.y = y.to_vector();
  if (weights) ctx.weights = weights->to_vector();
  if (offset) ctx.offset = offset->to_vector();
  ctx.penalties = std::move(design.penalties);
  ctx.penalty_ranks = std::move(design.penalty_ranks);
  ctx.penalty_log_dets = std::move(design.penalty_log_dets);
  ctx.penalty_null_dim = design.penalty_null_dim;
  ctx.inner_settings = InnerSettings{50, 1e-9};
  return ctx;
}

void use_information_weights(const FitContext& ctx, const Vector& information, double rho, InnerFit& fit) {
  Matrix a = weighted_gram_cross(ctx.model_matrix, information, nullptr, nullptr);
  const Vector rho_vec{rho};
  const Matrix s_lambda = penalty_sum(ctx.penalties, VectorView(rho_vec));
  for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] += s_lambda.data()[i];
  auto factor = cholesky_lower(a);
  if (!factor.ok()) return;
  fit.hessian_chol = std::move(factor).value();
  fit.working_weights = information;
}

}  // namespace zelvo
