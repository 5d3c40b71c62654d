#include "fit/fit_summary.hpp"

#include <cmath>
#include <limits>

#include "inner/weighted_products.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// sum over i in [first, first + count) of (A^{-1} B)_ii.
double block_trace(const Matrix& a_inv, const Matrix& b, std::size_t first, std::size_t count) {
  double total = 0.0;
  for (std::size_t i = first; i < first + count; ++i)
    for (std::size_t k = 0; k < a_inv.cols(); ++k) total += a_inv(i, k) * b(k, i);
  return total;
}

double estimate_scale(const FitContext& ctx, const InnerFit& fit, const Vector& rho, ScaleRule rule,
                      double edf_total, double pearson) {
  const double n = static_cast<double>(fit.n);
  switch (rule) {
    case ScaleRule::Fixed: return 1.0;
    case ScaleRule::PenalisedRss: {
      // The criterion's own dispersion: D_p / (n - M_p) under REML, D_p / n
      // under ML (no degrees of freedom go to the estimated unpenalised
      // coefficients).
      const double resid_df = ctx.ml_basis ? n : n - static_cast<double>(ctx.penalty_null_dim);
      if (resid_df <= 0.0) return kNaN;
      double penalty = 0.0;
      for (std::size_t j = 0; j < ctx.penalties.size(); ++j) {
        penalty += std::exp(rho[j]) * quadratic_form(ctx.penalties[j], fit.beta);
      }
      return (fit.deviance + penalty) / resid_df;
    }
    case ScaleRule::Pearson: {
      const double resid_df = n - edf_total;
      if (resid_df <= 0.0) return kNaN;
      return (1.0 / resid_df) * pearson;
    }
  }
  return kNaN;
}

}  // namespace

std::size_t nonzero_rows(const Matrix& s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.rows(); ++i) {
    for (std::size_t j = 0; j < s.cols(); ++j) {
      if (!(s(i, j) == 0.0)) {
        ++count;
        break;
      }
    }
  }
  return count;
}

FittedGam summarise_fit(const FitContext& ctx, const InnerFit& fit, const Vector& rho, ScaleRule rule,
                        double pearson) {
  const Matrix a_inv = spd_inverse(fit.hessian_chol);
  // For the closed form the working weights are the prior weights, whose
  // X'WX the context already holds; PIRLS keeps the X'WX of its last solve.
  const Matrix xtwx = ctx.gram              ? *ctx.gram
                      : fit.working_gram ? *fit.working_gram
                                         : ContextPasses(ctx)->weighted_gram(fit.working_weights, nullptr, nullptr);

  FittedGam gam;
  gam.edf_total = trace_product(a_inv, xtwx);
  gam.scale = estimate_scale(ctx, fit, rho, rule, gam.edf_total, pearson);
  gam.vcov = a_inv;
  if (rule != ScaleRule::Fixed) {
    for (double& v : gam.vcov.storage()) v *= gam.scale;
  }
  gam.beta = fit.beta;
  gam.rho = rho;
  gam.lambda.resize(rho.size());
  gam.edf_per_term.resize(rho.size());
  for (std::size_t j = 0; j < rho.size(); ++j) {
    gam.lambda[j] = std::exp(rho[j]);
    gam.edf_per_term[j] = static_cast<double>(nonzero_rows(ctx.penalties[j])) -
                          gam.lambda[j] * trace_product(a_inv, ctx.penalties[j]);
  }
  // Overlapping penalties share one block; k_j - lambda_j tr(A^{-1} S_j)
  // would count it once per penalty. The block's edf is the trace of its
  // diagonal block of A^{-1} X'WX, split evenly between the group's entries.
  for (const PenaltyGroup& group : ctx.penalty_groups) {
    const double share = block_trace(a_inv, xtwx, group.first_col, group.num_cols) /
                         static_cast<double>(group.members.size());
    for (std::size_t j : group.members) gam.edf_per_term[j] = share;
  }
  return gam;
}

}  // namespace zelvo
