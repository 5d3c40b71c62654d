// The exact shape gradient of the joint criterion at a converged inner fit,
// for a family with unit criterion dispersion (phi_V = 1):
//
//   V(s) = F(b(s), s) + 1/2 log|H(s)| - E - const - l_s(s),
//   F(b, s) = sum_i l_i(eta_i, s) + 1/2 b'S_lambda b,  l_i = w_i d_i / 2,
//   H = X' diag(W(eta, s)) X + S_lambda (the penalised Hessian of the fit).
//
// b(s) minimises F, so F's total derivative is its partial derivative at
// fixed b. The weights move with s both directly and through the fitted
// linear predictor, whose derivative comes from the implicit function
// theorem on grad_b F = 0:
//
//   db/ds = -Hobs^{-1} X' c,  c_i = d2 l_i / deta ds,
//   Hobs = X' diag(d2 l / deta2) X + S_lambda (the observed Hessian of F),
//   d log|H| / ds = sum_i x_i'H^{-1}x_i (dW_i/ds + dW_i/deta (X db/ds)_i).
//
// A family supplies the per-observation derivatives in row parameters q of
// its own (k of them: theta for NegBin, (sigma^2, nu) for TDist, the free
// cut points for Ocat) and the Jacobian dq/ds to its joint coordinates s:
//
//   num_row_params()            k
//   shape_row(y, w, eta, mu, dl, c, dw) -> ShapeRowDerivatives
//       dl[j] = dl/dq_j, c[j] = d2l/deta dq_j, dw[j] = dW/dq_j (arrays of k)
//   row_param_jacobian()        k x k, entry (j, c) = dq_j / ds_c
//   saturated_loglik_gradient(y)  dl_s/dq (length k)
//   working_weight_is_curvature   W is d2l/deta2 itself, so Hobs = H and the
//                                 fit's factor serves both
// and may supply, for the second row loop, the weight derivatives alone:
//   shape_row_weights(y, w, eta, mu, dw) -> dW/deta, dw as shape_row's
// and, for the first, an array form of shape_row over a chunk of rows:
//   shape_rows(y, w, mu, n, dl_sum, cross, curvature, scratch)
// or one that also writes the weight derivatives for the second loop to
// read (a family whose rows cost more to recompute than to keep; eta = mu):
//   shape_and_weight_rows(y, w, eta, n, dl_sum, cross, weight_eta, dw)
//
// Cost: three passes over the rows (X'c; the observed Hessian, skipped when
// it is H; the leverages with X db/ds), against 2k inner fits for the central
// differences of V it replaces. A family without shape_row_weights has its
// weight derivatives kept from the first row loop (k + 1 more n-vectors).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <vector>

#include "family/shape_family.hpp"
#include "inner/fit_context.hpp"
#include "inner/inner_fit.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"
#include "numerics/vector_pool.hpp"

namespace zelvo {

template <class F>
concept RowShapeFamily = requires(const F& f, double v, double* out, const VectorView& y) {
  { F::working_weight_is_curvature } -> std::convertible_to<bool>;
  { f.num_row_params() } -> std::convertible_to<std::size_t>;
  { f.shape_row(v, v, v, v, out, out, out) } -> std::same_as<ShapeRowDerivatives>;
  { f.row_param_jacobian() } -> std::same_as<Matrix>;
  { f.saturated_loglik_gradient(y) } -> std::same_as<Vector>;
};

// The per-row sums and vectors of the first row loop.
struct ShapeRowPass {
  Vector explicit_gradient;      // sum_i dl_i/dq_j
  std::vector<Vector> cross;     // c_j, k n-vectors
  Vector curvature;              // d2l/deta2, n (empty when W is the curvature)
};

// The leverages x_i'H^{-1}x_i and the X db/dq_j, from the fit and the
// first row loop (curvature empty: H itself is the observed Hessian); their
// n-vectors come from the context's pool when it has one.
struct ShapeSensitivity {
  Vector leverage;
  std::vector<Vector> eta_derivatives;
};
Result<ShapeSensitivity> shape_sensitivity(const FitContext& ctx, const VectorView& rho, const InnerFit& fit,
                                           const ShapeRowPass& rows);

// dV/ds from dV/dq.
Vector shape_coordinates_gradient(const Matrix& jacobian, const Vector& row_param_gradient);

// dV/ds_j for j < k at the converged fit of family at rho. Fails only when
// the observed Hessian cannot be solved (SingularSystem).
template <RowShapeFamily F>
Result<Vector> exact_shape_gradient(const FitContext& ctx, const F& family, const VectorView& rho,
                                    const InnerFit& fit) {
  const std::size_t n = fit.eta.size();
  const std::size_t k = family.num_row_params();
  std::vector<double> dl(k), c(k), dw(k);
  // The n-vectors from the context's pool (every entry is written), and
  // back to it at the end.
  VectorPool* pool = ctx.vector_pool.get();
  ShapeRowPass rows;
  rows.explicit_gradient.assign(k, 0.0);
  rows.cross.resize(k);
  for (Vector& c_j : rows.cross) c_j = take_vector(pool, n);
  if constexpr (!F::working_weight_is_curvature) rows.curvature = take_vector(pool, n);
  // The weight derivatives of the second loop: from the family's cheap
  // form when it has one, else kept from the first loop's full rows.
  constexpr bool kWeightsAlone = requires(const F& f, double v, double* out) {
    { f.shape_row_weights(v, v, v, v, out) } -> std::convertible_to<double>;
  };
  constexpr bool kRowsWithWeights = requires(const F& f, const double* in, double* out, double* const* outs) {
    f.shape_and_weight_rows(in, in, in, std::size_t{0}, out, outs, out, outs);
  };
  constexpr bool kRowsAtOnce = requires(const F& f, const double* in, double* out, double* const* outs) {
    f.shape_rows(in, in, in, std::size_t{0}, out, outs, out, out);
  };
  // The weight derivatives kept from the first loop: from its array form
  // when the family writes them there (pooled: every entry is written),
  // else from its full rows when the family cannot give them alone.
  constexpr bool kKeepWeights = kRowsWithWeights || !kWeightsAlone;
  Vector kept_weight_eta;
  std::vector<Vector> kept_dw(kKeepWeights ? k : 0);
  if constexpr (kKeepWeights) {
    kept_weight_eta = take_vector(pool, n);
    for (Vector& d_j : kept_dw) d_j = take_vector(pool, n);
  }
  const double* prior = ctx.weights ? ctx.weights->data() : nullptr;
  if constexpr (kRowsWithWeights) {
    static_assert(F::working_weight_is_curvature, "the fused rows write no curvature");
    constexpr std::size_t kChunkRows = 256;
    std::vector<double*> cross(k), dw_rows(k);
    for (std::size_t b = 0; b < n; b += kChunkRows) {
      const std::size_t count = std::min(n - b, kChunkRows);
      for (std::size_t j = 0; j < k; ++j) {
        cross[j] = rows.cross[j].data() + b;
        dw_rows[j] = kept_dw[j].data() + b;
      }
      family.shape_and_weight_rows(ctx.y.data() + b, prior ? prior + b : nullptr, fit.eta.data() + b, count,
                                   rows.explicit_gradient.data(), cross.data(), kept_weight_eta.data() + b,
                                   dw_rows.data());
    }
  } else if constexpr (kRowsAtOnce) {
    // The family's array form, a chunk of rows at a time.
    constexpr std::size_t kChunkRows = 256;
    double scratch[kChunkRows];
    std::vector<double*> cross(k);
    for (std::size_t b = 0; b < n; b += kChunkRows) {
      const std::size_t count = std::min(n - b, kChunkRows);
      for (std::size_t j = 0; j < k; ++j) cross[j] = rows.cross[j].data() + b;
      double* curvature = F::working_weight_is_curvature ? nullptr : rows.curvature.data() + b;
      family.shape_rows(ctx.y.data() + b, prior ? prior + b : nullptr, fit.mu.data() + b, count,
                        rows.explicit_gradient.data(), cross.data(), curvature, scratch);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const double w = ctx.weights ? (*ctx.weights)[i] : 1.0;
      const ShapeRowDerivatives r =
          family.shape_row(ctx.y[i], w, fit.eta[i], fit.mu[i], dl.data(), c.data(), dw.data());
      for (std::size_t j = 0; j < k; ++j) {
        rows.explicit_gradient[j] += dl[j];
        rows.cross[j][i] = c[j];
      }
      if constexpr (!F::working_weight_is_curvature) rows.curvature[i] = r.curvature;
      if constexpr (kKeepWeights) {
        kept_weight_eta[i] = r.weight_eta;
        for (std::size_t j = 0; j < k; ++j) kept_dw[j][i] = dw[j];
      }
    }
  }
  ZELVO_TRY_ASSIGN(ShapeSensitivity sens, shape_sensitivity(ctx, rho, fit, rows));
  // 1/2 d log|H| / dq_j, summed in row order: the weight derivatives kept
  // from the first loop, or recomputed where the family gives them alone.
  Vector log_det(k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double weight_eta;
    if constexpr (kKeepWeights) {
      weight_eta = kept_weight_eta[i];
      for (std::size_t j = 0; j < k; ++j) dw[j] = kept_dw[j][i];
    } else {
      const double w = ctx.weights ? (*ctx.weights)[i] : 1.0;
      weight_eta = family.shape_row_weights(ctx.y[i], w, fit.eta[i], fit.mu[i], dw.data());
    }
    for (std::size_t j = 0; j < k; ++j) log_det[j] += sens.leverage[i] * (dw[j] + weight_eta * sens.eta_derivatives[j][i]);
  }
  give_vector(pool, kept_weight_eta);
  for (Vector& d_j : kept_dw) give_vector(pool, d_j);
  for (Vector& c_j : rows.cross) give_vector(pool, c_j);
  give_vector(pool, rows.curvature);
  give_vector(pool, sens.leverage);
  for (Vector& d_j : sens.eta_derivatives) give_vector(pool, d_j);
  const Vector saturated = family.saturated_loglik_gradient(VectorView(ctx.y));
  Vector by_row_param(k);
  for (std::size_t j = 0; j < k; ++j) by_row_param[j] = rows.explicit_gradient[j] + 0.5 * log_det[j] - saturated[j];
  return shape_coordinates_gradient(family.row_param_jacobian(), by_row_param);
}

}  // namespace zelvo
