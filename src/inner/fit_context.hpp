// FitContext: the fixed inputs that every inner fit and every criterion
// evaluation of one fit read. Built once per fit by the driver, dropped when
// the fit returns; nothing below the driver modifies it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "design/local_rows.hpp"
#include "design/penalty_group.hpp"
#include "inner/data_passes.hpp"
#include "numerics/matrix.hpp"
#include "numerics/vector_pool.hpp"

namespace zelvo {

struct InnerSettings {
  std::size_t max_iterations = 50;
  double tolerance = 1e-9;
};

// What the marginal-likelihood (ML) criterion needs besides the REML inputs:
// an orthonormal basis U (p x (p - M_p)) of the range of the penalties (the
// coefficients that are integrated out; the unpenalised ones are estimated)
// and each penalty in that basis, U'S_jU. Fixed for the fit.
struct MlBasis {
  Matrix range;
  std::vector<Matrix> range_penalties;
};

struct FitContext {
  Matrix model_matrix;                 // n x p
  // The same model matrix in local form, when the design has one; shared
  // read-only by copies of the context.
  std::shared_ptr<const LocalRows> local_rows;
  Vector y;                            // n
  std::optional<Vector> weights;       // absent: every weight is 1
  // Known part of the linear predictor, eta = X beta + offset (for example a
  // log exposure). Absent means zero; every solver then computes exactly as
  // without the field.
  std::optional<Vector> offset;        // n
  std::vector<Matrix> penalties;       // m, each p x p
  std::vector<std::size_t> penalty_ranks;
  std::vector<double> penalty_log_dets;
  std::size_t penalty_null_dim = 0;
  std::vector<PenaltyGroup> penalty_groups;  // overlapping penalties (tensor terms), from the design
  InnerSettings inner_settings;
  // Lower bound of a profiled dispersion in the REML criterion. The drivers
  // set it from the response's own scale so that fits do not depend on the
  // units of y; 1e-8 is the fallback for contexts built by hand.
  double dispersion_floor = 1e-8;
  std::optional<Vector> initial_eta;   // warm start; the drivers leave it absent
  // The family's normalising term at dispersion 1, for a family whose
  // dispersion is fixed: the same for every criterion evaluation, so the
  // drivers compute it once. Absent: computed where needed.
  std::optional<double> saturated_at_one;
  // Present when the smoothing parameters are chosen by the marginal
  // likelihood with the unpenalised coefficients not integrated out (ML);
  // absent: the restricted likelihood (REML).
  std::optional<MlBasis> ml_basis;
  // Gaussian only, computed once before the outer loop: X'WX and
  // X'W(y - offset); a reference point b0 (the fit at rho = 0, or 0) with
  // c0 = X'W r0 and rss0 = r0'W r0 for its residual r0 = y - offset - X b0.
  // The deviance at b is rss0 - 2 d'c0 + d'X'WX d with d = b - b0: expanded
  // about a point near the optimum, it loses few digits to cancellation.
  std::optional<Matrix> gram;
  std::optional<Vector> gram_rhs;
  Vector reference_beta;
  Vector reference_cross;
  double reference_rss = 0.0;
  // Where the passes over the rows go when the model matrix is not held in
  // model_matrix (a chunked source); absent: model_matrix, y, weights and
  // offset above. Shared read-only by the parallel inner fits of one fit.
  std::shared_ptr<const DataPasses> passes;
  // Where the inner fits take their n-vectors from and the criterion gives
  // them back (see numerics/vector_pool.hpp); absent: every fit allocates
  // its own.
  std::shared_ptr<VectorPool> vector_pool;
};

// eta += offset, when the context has one.
inline void add_offset(const FitContext& ctx, Vector& eta) {
  if (!ctx.offset) return;
  const Vector& offset = *ctx.offset;
  for (std::size_t i = 0; i < eta.size(); ++i) eta[i] += offset[i];
}

// v - offset (the part of a working response that X beta must explain), or
// v itself without an offset.
inline Vector minus_offset(const FitContext& ctx, const Vector& v) {
  if (!ctx.offset) return v;
  Vector out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] - (*ctx.offset)[i];
  return out;
}

}  // namespace zelvo
