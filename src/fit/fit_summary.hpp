// The statistics every fit driver derives from its final inner fit: total
// and per-penalty effective degrees of freedom, the scale and the posterior
// covariance scale * A^{-1}.
#pragma once

#include "family/family.hpp"
#include "fit/fitted_gam.hpp"
#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"

namespace zelvo {

// sum_i w_i N_i / V_i over the observations in order (the numerator of the
// Pearson scale estimate).
template <Family F>
double pearson_sum(const F& family, const FitContext& ctx, const Vector& mu) {
  double total = 0.0;
  for (std::size_t i = 0; i < mu.size(); ++i) {
    const double w = ctx.weights ? (*ctx.weights)[i] : 1.0;
    total += w * family.pearson_term(ctx.y[i], mu[i]);
  }
  return total;
}

// Rows of S that hold at least one entry other than exactly 0 (NaN counts):
// the width k_j of a penalty's term in its edf.
std::size_t nonzero_rows(const Matrix& s);

// Fills beta, rho, lambda, scale, edf_total, edf_per_term and vcov of a
// FittedGam from the final inner fit at rho. pearson is the Pearson sum of
// that fit (read only for ScaleRule::Pearson). The scale is NaN (and so is
// every entry of vcov) when n - M_p <= 0 for PenalisedRss or
// n - edf_total <= 0 for Pearson. edf_per_term has one entry per penalty,
// k_j - lambda_j tr(A^{-1} S_j) with k_j the non-zero rows of S_j: the trace
// of the term's diagonal block of A^{-1} X'WX. The members of a penalty
// group (a tensor term) each hold an equal share of their block's trace.
// The other fields are left to the caller.
FittedGam summarise_fit(const FitContext& ctx, const InnerFit& fit, const Vector& rho, ScaleRule rule,
                        double pearson);

}  // namespace zelvo
