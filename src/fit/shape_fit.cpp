#include "fit/shape_fit.hpp"

namespace zelvo {

FitContext build_shape_context(Design& design, const VectorView& y, const std::optional<VectorView>& weights) {
  FitContext ctx;
  ctx.model_matrix = std::move(design.model_matrix);
  ctx.y = y.to_vector();
  if (weights) ctx.weights = weights->to_vector();
  ctx.penalties = std::move(design.penalties);
  ctx.penalty_ranks = std::move(design.penalty_ranks);
  ctx.penalty_log_dets = std::move(design.penalty_log_dets);
  ctx.penalty_null_dim = design.penalty_null_dim;
  ctx.inner_settings = InnerSettings{50, 1e-9};
  return ctx;
}

}  // namespace zelvo
