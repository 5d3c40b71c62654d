#include "inner/closed_form.hpp"

#include <cassert>
#include <cmath>

#include "design/design.hpp"
#include "inner/data_passes.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

// The deviance from p x p quantities is trusted while it is at least
// kCancellationGuard times the reference residual sum of squares; below,
// too many of its digits cancelled and a residual pass replaces it.
constexpr double kCancellationGuard = 1e-3;
// The residual floor is this fraction of sqrt(deviance / sum |w|).
constexpr double kResidualFloorMargin = 0.5;

// rss0 - 2 d'c0 + d'G d, d = beta - b0.
double expanded_deviance(const FitContext& ctx, const Vector& beta) {
  Vector d = beta;
  for (std::size_t j = 0; j < d.size(); ++j) d[j] -= ctx.reference_beta[j];
  return ctx.reference_rss - 2.0 * dot(d, ctx.reference_cross) + quadratic_form(*ctx.gram, d);
}

}  // namespace

void prepare_gaussian_context(FitContext& ctx) {
  const ContextPasses passes(ctx);
  GaussianStatistics stats = passes->gaussian_statistics();
  const std::size_t p = stats.gram.rows();
  ctx.reference_beta.assign(p, 0.0);
  ctx.reference_cross = stats.cross;
  ctx.reference_rss = stats.response_ss;
  ctx.gram = std::move(stats.gram);
  ctx.gram_rhs = std::move(stats.cross);
  // The fit at rho = 0 as the reference point; when even that system is
  // singular, b0 = 0 and the expansion is about the raw response.
  Matrix h = penalty_sum(ctx.penalties, Vector(ctx.penalties.size(), 0.0), p);
  for (std::size_t i = 0; i < h.size(); ++i) h.data()[i] += ctx.gram->data()[i];
  auto solved = factor_and_solve(h, *ctx.gram_rhs);
  if (!solved.ok()) return;
  ctx.reference_beta = std::move(solved.value().second);
  // c0 from the residuals themselves: c - G b0 would cancel as badly as
  // the expansion about 0 that the reference point avoids.
  ctx.reference_rss = passes->residual_pass(ctx.reference_beta, nullptr, &ctx.reference_cross);
}

Result<InnerFit> closed_form_fit(const FitContext& ctx, const VectorView& rho) {
  assert(ctx.gram && ctx.gram_rhs);
  const std::size_t p = ctx.gram->rows();
  Matrix h = penalty_sum(ctx.penalties, rho, p);  // S_lambda
  const Matrix& gram = *ctx.gram;
  for (std::size_t i = 0; i < h.size(); ++i) h.data()[i] += gram.data()[i];
  ZELVO_TRY_ASSIGN(auto factored, factor_and_solve(h, *ctx.gram_rhs));

  InnerFit fit;
  fit.beta = std::move(factored.second);
  fit.hessian_chol = std::move(factored.first);
  double deviance = expanded_deviance(ctx, fit.beta);
  if (!(deviance >= kCancellationGuard * ctx.reference_rss)) {
    deviance = ContextPasses(ctx)->residual_pass(fit.beta, nullptr, nullptr);
  }
  fit.deviance = deviance;
  fit.working_rss = deviance;
  fit.n = ctx.y.size();
  fit.p = p;
  fit.iterations = 1;
  fit.converged = true;
  return fit;
}

void complete_closed_form_fit(const FitContext& ctx, InnerFit& fit) {
  const std::size_t n = ctx.y.size();
  fit.deviance = ContextPasses(ctx)->residual_pass(fit.beta, &fit.eta, nullptr);
  fit.working_rss = fit.deviance;
  fit.mu = fit.eta;
  fit.working_weights = ctx.weights ? *ctx.weights : Vector(n, 1.0);
  fit.working_response = ctx.y;
}

void finish_closed_form_deviance(const FitContext& ctx, InnerFit& fit) {
  fit.deviance = ContextPasses(ctx)->residual_pass(fit.beta, nullptr, nullptr);
  fit.working_rss = fit.deviance;
}

double closed_form_residual_floor(const FitContext& ctx, const InnerFit& fit) {
  double weight_total = static_cast<double>(ctx.y.size());
  if (ctx.weights) {
    weight_total = 0.0;
    for (double w : *ctx.weights) weight_total += std::fabs(w);
  }
  if (!(fit.deviance >= 0.0) || !std::isfinite(fit.deviance) || !(weight_total > 0.0)) return 0.0;
  const double floor = kResidualFloorMargin * std::sqrt(fit.deviance / weight_total);
  return std::isfinite(floor) ? floor : 0.0;
}

}  // namespace zelvo
