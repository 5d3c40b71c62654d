#include "score/shape_aware.hpp"

#include <string>

#include "numerics/format.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

constexpr double kLogTwoPi = 1.8378770664093453;

}  // namespace

Status check_single_smooth(std::size_t num_terms) {
  if (num_terms == 1) return Ok{};
  return ZelvoError::invalid_parameter(
      "shape-aware families (TDist/scat, NegBin, Tweedie, Ocat) are restricted to single-smooth fits in 94b; got " +
      format_number(std::uint64_t{num_terms}) + " terms");
}

ShapeCriterionParts shape_criterion_parts(const FitContext& ctx, const InnerFit& fit) {
  const Matrix& s = ctx.penalties[0];
  ShapeCriterionParts parts;
  parts.penalty_quadratic = dot(fit.beta, mat_vec(s, fit.beta));
  parts.trace = trace_inverse_product(fit.hessian_chol, s);
  double half = 0.0;
  for (std::size_t i = 0; i < fit.hessian_chol.rows(); ++i) half += std::log(fit.hessian_chol(i, i));
  parts.half_log_det = half;
  return parts;
}

double shape_criterion_value(const FitContext& ctx, const ShapeCriterionParts& parts, double deviance, double rho,
                             double phi_v, double saturated) {
  const double lambda = std::exp(rho);
  const double rank = static_cast<double>(ctx.penalty_ranks[0]);
  const double null_dim = static_cast<double>(ctx.penalty_null_dim);
  return (lambda * parts.penalty_quadratic + deviance) / (2.0 * phi_v) + parts.half_log_det -
         0.5 * (ctx.penalty_log_dets[0] + rank * rho) - (null_dim / 2.0) * (kLogTwoPi + std::log(phi_v)) - saturated;
}

double shape_rho_gradient(const FitContext& ctx, double penalty_quadratic, double trace, double rho, double phi_v) {
  const double lambda = std::exp(rho);
  return 0.5 * lambda * trace + lambda * penalty_quadratic / (2.0 * phi_v) -
         0.5 * static_cast<double>(ctx.penalty_ranks[0]);
}

}  // namespace zelvo
