#include "inner/closed_form.hpp"

#include <cassert>

#include "design/design.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {

void prepare_gaussian_context(FitContext& ctx) {
  const Vector ones = ctx.weights ? Vector{} : Vector(ctx.y.size(), 1.0);
  const Vector& w = ctx.weights ? *ctx.weights : ones;
  Vector rhs;
  if (ctx.offset) {
    const Vector target = minus_offset(ctx, ctx.y);
    ctx.gram = weighted_gram_cross(ctx.model_matrix, w, &target, &rhs);
  } else {
    ctx.gram = weighted_gram_cross(ctx.model_matrix, w, &ctx.y, &rhs);
  }
  ctx.gram_rhs = std::move(rhs);
}

Result<InnerFit> closed_form_fit(const FitContext& ctx, const VectorView& rho) {
  assert(ctx.gram && ctx.gram_rhs);
  Matrix h = penalty_sum(ctx.penalties, rho, ctx.model_matrix.cols());  // S_lambda
  const Matrix& gram = *ctx.gram;
  for (std::size_t i = 0; i < h.size(); ++i) h.data()[i] += gram.data()[i];
  ZELVO_TRY_ASSIGN(auto factored, factor_and_solve(h, *ctx.gram_rhs));

  const std::size_t n = ctx.y.size();
  InnerFit fit;
  fit.beta = std::move(factored.second);
  fit.hessian_chol = std::move(factored.first);
  model_times(ctx.model_matrix, fit.beta, fit.eta);
  add_offset(ctx, fit.eta);
  fit.mu = fit.eta;
  fit.working_weights = ctx.weights ? *ctx.weights : Vector(n, 1.0);
  fit.working_response = ctx.y;
  double rss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = ctx.y[i] - fit.eta[i];
    rss += ctx.weights ? (*ctx.weights)[i] * r * r : r * r;
  }
  fit.deviance = rss;
  fit.working_rss = rss;
  fit.n = n;
  fit.p = ctx.model_matrix.cols();
  fit.iterations = 1;
  fit.converged = true;
  return fit;
}

}  // namespace zelvo
