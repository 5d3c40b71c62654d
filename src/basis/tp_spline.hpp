// Thin-plate regression spline of two covariates (order 2): the smooth whose
// wiggliness is the integral over the plane of f_aa^2 + 2 f_ab^2 + f_bb^2.
//
// The exact minimiser of a penalised least-squares criterion over all such
// functions is f(p) = sum_i delta_i eta(|p - p_i|) + alpha_0 + alpha_1 a +
// alpha_2 b, with one kernel coefficient per distinct point p_i, T' delta = 0
// (T the u x 3 matrix of rows [1, a_i, b_i]) and wiggliness delta' E delta,
// E_ij = eta(|p_i - p_j|). The regression spline keeps the k eigenvectors of
// E whose eigenvalues are largest in absolute value (U_k, eigenvalues D_k),
// writes delta = U_k Z gamma with Z an orthonormal basis of the gammas that
// satisfy T' U_k Z gamma = 0, and so has k - 3 kernel functions
// (the columns of E_x U_k Z) beside the unpenalised plane 1, a, b; its
// penalty on gamma is Z' D_k Z. Everything depends on the points only
// through their distances and the plane they span, so the basis spans the
// same functions, with the same penalty, whatever rotation or translation of
// the coordinates it is built from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Dimension of the unpenalised space {1, a, b}.
constexpr std::size_t kTpNullDim = 3;
// The smallest k: the plane and one kernel function.
constexpr std::size_t kTpMinK = kTpNullDim + 1;
// Above this many distinct points the basis is built on a seeded subset of
// this many: the eigen-decomposition costs the cube of the point count.
constexpr std::size_t kTpMaxPoints = 2000;
// Seed of the subset choice, fixed so a fit is reproducible.
constexpr std::uint64_t kTpSubsetSeed = 0x7a656c766f2d7470ULL;

// eta(r) = r^2 log(r) / (8 pi) from the squared distance r^2 (0 at r = 0).
double tp_kernel(double squared_distance);

// The distinct (a[r], b[r]) points, u x 2, ascending by a then b. Values
// must be finite (checked by the caller).
Matrix tp_distinct_points(const VectorView& a, const VectorView& b);

// The points themselves when there are at most max_points, else max_points
// of them chosen uniformly at random by a generator seeded with
// kTpSubsetSeed, kept in their original order.
Matrix tp_point_subset(const Matrix& points, std::size_t max_points);

struct TpRadialBasis {
  Matrix transform;  // u x (k - 3): kernel row to the points -> kernel basis functions
  Matrix penalty;    // (k - 3) x (k - 3), Z' D_k Z
};

// The kernel part of a rank-k thin-plate regression spline on the points
// (u x 2). InvalidParameter when k < 4 ("thin-plate spline needs k ≥ 4 (got
// {k})"), k > u, or the points lie on one line; Linalg when the
// eigen-decomposition fails.
Result<TpRadialBasis> tp_radial_basis(const Matrix& points, std::size_t k);

// Writes, for rows r0 .. r0 + rows - 1 of the columns a and b, the kernel
// values to every point: row r at out + r * u (u = points.rows()).
void tp_kernel_rows(const Matrix& points, const VectorView& a, const VectorView& b, std::size_t r0, std::size_t rows,
                    double* out);

}  // namespace zelvo
