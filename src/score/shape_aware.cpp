/*
 * Turns a converged inner fit into the family-free parts of the joint shape-aware criterion.
 * shape_criterion_parts gives, per penalty, b'S_j b and tr(H^{-1}S_j), plus sum log L_ii.
 * shape_criterion_value and shape_rho_gradient combine these with rho, phi_V, E(rho) and its
 * gradient from half_log_pseudo_det.
 */
#include "score/shape_aware.hpp"

#include <cmath>

#include "numerics/linalg.hpp"
#include "score/envelope.hpp"

namespace zelvo {
namespace {

// log(2 pi), used in the unpenalised coefficients' term.
constexpr double kLogTwoPi = 1.8378770664093453;

}  // namespace

ShapeCriterionParts shape_criterion_parts(const FitContext& ctx, const InnerFit& fit) {
  const std::size_t m = ctx.penalties.size();
  ShapeCriterionParts parts;
  parts.penalty_quadratics.resize(m);
  parts.traces.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    const Matrix& s = ctx.penalties[j];
    parts.penalty_quadratics[j] = dot(fit.beta, mat_vec(s, fit.beta));
    parts.traces[j] = trace_inverse_product(fit.hessian_chol, s);
  }
  double half = 0.0;
  // H = L L', so the sum of log L_ii is half of log|H|.
  for (std::size_t i = 0; i < fit.hessian_chol.rows(); ++i) half += std::log(fit.hessian_chol(i, i));
  parts.half_log_det = half;
  return parts;
}

double shape_penalty(const Vector& penalty_quadratics, const VectorView& rho) {
  // With no penalties, rho is never read and the penalty is 0.
  if (penalty_quadratics.empty()) return 0.0;
  double total = std::exp(rho[0]) * penalty_quadratics[0];
  for (std::size_t j = 1; j < penalty_quadratics.size(); ++j) total += std::exp(rho[j]) * penalty_quadratics[j];
  return total;
}

double shape_criterion_value(const FitContext& ctx, const ShapeCriterionParts& parts, double deviance,
                             const VectorView& rho, double phi_v, double saturated) {
  const double penalty = shape_penalty(parts.penalty_quadratics, rho);
  const double e = half_log_pseudo_det(ctx, rho).value;
  const double null_dim = static_cast<double>(ctx.penalty_null_dim);
  // M_p is ctx.penalty_null_dim, which scales the (M_p / 2) log(2 pi phi_V) term.
  return (penalty + deviance) / (2.0 * phi_v) + parts.half_log_det - e -
         (null_dim / 2.0) * (kLogTwoPi + std::log(phi_v)) - saturated;
}

void shape_rho_gradient(const FitContext& ctx, const Vector& penalty_quadratics, const Vector& traces,
                        const VectorView& rho, double phi_v, Vector& gradient) {
  const HalfLogPseudoDet e = half_log_pseudo_det(ctx, rho);
  for (std::size_t k = 0; k < penalty_quadratics.size(); ++k) {
    // With rho_k = 0 (lambda 1), trace 4, q 2 and phi_V 1, the first two terms give 2 + 1 = 3,
    // before dE/drho_k is subtracted.
    const double lambda = std::exp(rho[k]);
    gradient[k] = 0.5 * lambda * traces[k] + lambda * penalty_quadratics[k] / (2.0 * phi_v) - e.gradient[k];
  }
}

}  // namespace zelvo
