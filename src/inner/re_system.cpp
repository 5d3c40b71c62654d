/*
 * Builds, factors and solves a penalised Hessian made of a dense block and one random-effect
 * factor, without forming the full matrix. re_sums makes one pass over the rows and collects the
 * per-level sums plus F'WF from weighted_gram_cross. re_factor turns those sums into D, U =
 * D^{-1}Z'WF and the Cholesky factor and inverse of the Schur complement. re_solve and the trace,
 * diagonal and inverse routines read only that ReFactor, so they must come after a successful
 * re_factor.
 */
#include "inner/re_system.hpp"

#include <cassert>
#include <cmath>

#include "inner/weighted_products.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {

ReSums re_sums(const ReRows& rows, const Vector& w, const Vector* z) {
  const std::size_t n = rows.level.size();
  const std::size_t q = rows.dense.cols();
  const std::size_t num_levels = rows.num_levels;
  ReSums sums;
  // rhs_dense is filled only when z is given, so without z it stays empty, like rhs_level.
  sums.gram = weighted_gram_cross(rows.dense, w, z, z ? &sums.rhs_dense : nullptr);
  sums.cross = Matrix(num_levels, q, 0.0);
  sums.level_weight.assign(num_levels, 0.0);
  if (z) sums.rhs_level.assign(num_levels, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t l = rows.level[i];
    const double wi = w[i];
    // A zero weight skips the row outright, so a non-finite f or z in that row never reaches the
    // level sums.
    if (wi == 0.0) continue;
    sums.level_weight[l] += wi;
    if (z) sums.rhs_level[l] += wi * (*z)[i];
    const double* f = rows.dense.row(i);
    double* c = sums.cross.row(l);
    for (std::size_t k = 0; k < q; ++k) c[k] += wi * f[k];
  }
  return sums;
}

Vector re_times(const ReRows& rows, const Vector& beta, const Vector* offset) {
  const std::size_t n = rows.level.size();
  const std::size_t q = rows.dense.cols();
  Vector eta(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* f = rows.dense.row(i);
    double total = 0.0;
    for (std::size_t k = 0; k < q; ++k) total += f[k] * beta[k];
    // Each row adds the effect of its level, stored after the q dense coefficients; with q = 2 and
    // level 3 that is beta[5], so beta needs q + num_levels entries.
    total += beta[q + rows.level[i]];
    eta[i] = offset ? total + (*offset)[i] : total;
  }
  return eta;
}

Result<ReFactor> re_factor(const ReSums& sums, const Matrix& dense_penalty, double lambda, double ridge) {
  const std::size_t q = sums.gram.rows();
  const std::size_t num_levels = sums.level_weight.size();
  ReFactor factor;
  factor.diag.resize(num_levels);
  factor.level_part = Matrix(num_levels, q, 0.0);
  // A_F = F'WF + S_F - sum_l D_l u_l u_l', u_l = c_l / D_l.
  Matrix schur = add(sums.gram, dense_penalty);
  for (std::size_t k = 0; k < q; ++k) schur(k, k) += ridge;
  double log_det = 0.0;
  for (std::size_t l = 0; l < num_levels; ++l) {
    // The ridge is added to D here and to the dense diagonal above, so the factor is of A + ridge
    // I.
    const double d = sums.level_weight[l] + lambda + ridge;
    factor.diag[l] = d;
    log_det += std::log(d);
    const double* c = sums.cross.row(l);
    double* u = factor.level_part.row(l);
    for (std::size_t k = 0; k < q; ++k) u[k] = c[k] / d;
    for (std::size_t a = 0; a < q; ++a) {
      // c_a u_b = c_a c_b / d is symmetric, so only the lower triangle is updated; the loop below
      // mirrors it.
      for (std::size_t b = 0; b <= a; ++b) schur(a, b) -= c[a] * u[b];
    }
  }
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < a; ++b) schur(b, a) = schur(a, b);
  auto chol = cholesky_lower(schur);
  if (!chol.ok()) return ZelvoError::singular_system("Cholesky failed: " + chol.error().text());
  factor.chol = std::move(chol).value();
  // log|A_F| is twice the sum of the logs of the Cholesky diagonal.
  for (std::size_t k = 0; k < q; ++k) log_det += 2.0 * std::log(factor.chol(k, k));
  factor.log_det = log_det;
  // The inverse is formed once here so that the trace, diagonal and dense-inverse routines only
  // read it.
  factor.schur_inverse = spd_inverse(factor.chol);
  return factor;
}

Result<std::pair<ReFactor, Vector>> re_factor_and_solve(const ReSums& sums, const Matrix& dense_penalty,
                                                        double lambda, const Vector& rhs_dense,
                                                        const Vector& rhs_level) {
  // delta = 1e-12 * max(1, max_i |A_ii|), as the dense solve takes it.
  constexpr double kRidgeScale = 1e-12;
  // Starting at 1 gives the max(1, ...) floor; diagonals 0.3 and 5e3 give delta = 5e-9.
  double largest = 1.0;
  for (std::size_t k = 0; k < sums.gram.rows(); ++k) {
    const double a = std::fabs(sums.gram(k, k) + dense_penalty(k, k));
    if (a > largest) largest = a;
  }
  for (double w : sums.level_weight) {
    if (std::fabs(w + lambda) > largest) largest = std::fabs(w + lambda);
  }
  // The returned factor is of the unridged A, so its log_det and inverses describe A itself; only
  // the solve uses the ridged second factorisation.
  ZELVO_TRY_ASSIGN(ReFactor factor, re_factor(sums, dense_penalty, lambda));
  ZELVO_TRY_ASSIGN(const ReFactor ridged, re_factor(sums, dense_penalty, lambda, kRidgeScale * largest));
  Vector beta = re_solve(ridged, rhs_dense, rhs_level);
  return std::make_pair(std::move(factor), std::move(beta));
}

Vector re_solve(const ReFactor& factor, const Vector& rhs_dense, const Vector& rhs_level) {
  const std::size_t q = factor.chol.rows();
  const std::size_t num_levels = factor.diag.size();
  // b_F = A_F^{-1} (r_F - sum_l u_l r_l); b_l = r_l / D_l - u_l' b_F.
  Vector reduced = rhs_dense;
  // Eliminates the level unknowns from the dense right-hand side.
  for (std::size_t l = 0; l < num_levels; ++l) {
    const double* u = factor.level_part.row(l);
    for (std::size_t k = 0; k < q; ++k) reduced[k] -= u[k] * rhs_level[l];
  }
  const Vector dense = solve_lower_transposed(factor.chol, solve_lower(factor.chol, reduced));
  Vector beta(q + num_levels);
  for (std::size_t k = 0; k < q; ++k) beta[k] = dense[k];
  for (std::size_t l = 0; l < num_levels; ++l) {
    const double* u = factor.level_part.row(l);
    // Back-substitutes each level effect from the dense solution.
    double total = rhs_level[l] / factor.diag[l];
    for (std::size_t k = 0; k < q; ++k) total -= u[k] * dense[k];
    beta[q + l] = total;
  }
  return beta;
}

double re_dense_trace(const ReFactor& factor, const Matrix& penalty) {
  return trace_product(factor.schur_inverse, penalty);
}

Vector re_level_inverse_diagonal(const ReFactor& factor) {
  const std::size_t num_levels = factor.diag.size();
  Vector out(num_levels);
  for (std::size_t l = 0; l < num_levels; ++l) {
    // The level-block diagonal of A^{-1} comes from D and A_F^{-1} alone, with no (q + L)-sized
    // matrix.
    out[l] = 1.0 / factor.diag[l] + quadratic_form(factor.schur_inverse, VectorView(factor.level_part.row(l), factor.level_part.cols()));
  }
  return out;
}

double re_level_trace(const ReFactor& factor) {
  double total = 0.0;
  // The sum of the level-block diagonal of A^{-1}.
  for (double v : re_level_inverse_diagonal(factor)) total += v;
  return total;
}

Matrix re_dense_inverse(const ReFactor& factor) {
  const std::size_t q = factor.chol.rows();
  const std::size_t num_levels = factor.diag.size();
  const std::size_t p = q + num_levels;
  Matrix out(p, p, 0.0);
  const Matrix& inv = factor.schur_inverse;
  // (A^{-1})_{FZ} = -A_F^{-1} U', (A^{-1})_{ZZ} = D^{-1} + U A_F^{-1} U'.
  const Matrix pu = mat_mul(factor.level_part, inv);  // L x q, row l = (A_F^{-1} u_l)'
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b) out(a, b) = inv(a, b);
  for (std::size_t l = 0; l < num_levels; ++l) {
    for (std::size_t k = 0; k < q; ++k) {
      // A^{-1} is symmetric, so each off-diagonal entry is written to both blocks.
      out(k, q + l) = -pu(l, k);
      out(q + l, k) = -pu(l, k);
    }
  }
  // zz = U A_F^{-1} U'; adding 1/D_l on its diagonal gives the level block.
  const Matrix zz = mat_mul(pu, transpose(factor.level_part));
  for (std::size_t l = 0; l < num_levels; ++l) {
    for (std::size_t m = 0; m < num_levels; ++m) out(q + l, q + m) = zz(l, m);
    out(q + l, q + l) += 1.0 / factor.diag[l];
  }
  return out;
}

}  // namespace zelvo
