// The penalised Hessian of a model whose columns split into a dense block F
// (n x q) and the indicators Z (n x L) of one random-effect factor, kept in
// that structure: Z'WZ is diagonal (the weight of each level), F'WZ is a sum
// by level, so with D = Z'WZ + lambda I the Hessian
//
//   A = [ F'WF + S_F   F'WZ ]
//       [ Z'WF         D    ]
//
// factors as D and the Cholesky factor of the q x q Schur complement
// A_F = F'WF + S_F - F'WZ D^{-1} Z'WF. Nothing here holds an n x L or
// (q + L) x (q + L) matrix; the cost of a factorisation is O(L q^2 + q^3).
//
// Coefficients in this file are in structured order: the q dense ones, then
// the L level effects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// The rows of a structured model matrix: F and the level of every row.
struct ReRows {
  Matrix dense;                     // n x q
  std::vector<std::uint32_t> level;  // n, each < num_levels
  std::size_t num_levels = 0;
};

// The weighted sums of one set of working weights w (and responses z).
struct ReSums {
  Matrix gram;          // q x q, F'WF
  Matrix cross;         // L x q, row l = sum over the rows of level l of w_i f_i
  Vector level_weight;  // L, sum over the rows of level l of w_i
  Vector rhs_dense;     // q, F'Wz (empty without z)
  Vector rhs_level;     // L, sums of w_i z_i by level (empty without z)
};

// One pass over the rows. z may be null (no right-hand sides).
ReSums re_sums(const ReRows& rows, const Vector& w, const Vector* z);

// X beta (+ offset when given) for beta in structured order.
Vector re_times(const ReRows& rows, const Vector& beta, const Vector* offset);

// The factored Hessian at one set of sums, S_F (q x q) and the ridge lambda.
struct ReFactor {
  Vector diag;        // L, D_l = level weight + lambda
  Matrix level_part;  // L x q, row l = (F'WZ e_l) / D_l
  Matrix chol;        // q x q lower factor of the Schur complement A_F
  Matrix schur_inverse;  // q x q, A_F^{-1}: the dense block of A^{-1}
  double log_det = 0.0;  // log|A| = sum log D_l + log|A_F|
};

// The factor of A + ridge I. SingularSystem "Cholesky failed: ..." when
// A_F is not positive definite.
Result<ReFactor> re_factor(const ReSums& sums, const Matrix& dense_penalty, double lambda, double ridge = 0.0);

// The factor of A and the solution of (A + delta I) b = r with delta =
// 1e-12 max(1, max_i |A_ii|): what factor_and_solve (numerics/linalg.hpp)
// gives for the dense A, so that both routes solve the same system.
Result<std::pair<ReFactor, Vector>> re_factor_and_solve(const ReSums& sums, const Matrix& dense_penalty,
                                                        double lambda, const Vector& rhs_dense,
                                                        const Vector& rhs_level);

// A^{-1} r for r = (r_dense, r_level), in structured order.
Vector re_solve(const ReFactor& factor, const Vector& rhs_dense, const Vector& rhs_level);

// tr(A^{-1} S) for a penalty S on the dense block (q x q).
double re_dense_trace(const ReFactor& factor, const Matrix& penalty);
// tr of the level block of A^{-1}: sum_l (A^{-1})_ll.
double re_level_trace(const ReFactor& factor);

// The diagonal of the level block of A^{-1}: 1/D_l + u_l' A_F^{-1} u_l with
// u_l row l of level_part.
Vector re_level_inverse_diagonal(const ReFactor& factor);

// A^{-1} as a dense (q + L) x (q + L) matrix in structured order, for models
// small enough to hold it.
Matrix re_dense_inverse(const ReFactor& factor);

}  // namespace zelvo
