// Dense linear algebra: LAPACK-backed factorisations with exact failure
// reporting, triangular solves, and the plain helpers the numerical code uses.
//
// Every LAPACK call works on a private copy: inputs are never modified and may
// be strided views. Results are new matrices owned by the caller.
#pragma once

#include <utility>

#include "numerics/error.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

template <class T>
using LinalgResult = Result<T, LinalgFailure>;

// Lower-triangular L with A = L L' (dpotrf); the strictly upper triangle is zero.
LinalgResult<Matrix> cholesky_lower(const MatrixView& a);

// z with L z = b, forward substitution in index order.
Vector solve_lower(const Matrix& l, const VectorView& b);
// x with L' x = z, back substitution in index order n-1 ... 0.
Vector solve_lower_transposed(const Matrix& l, const VectorView& z);

// A^{-1} from the Cholesky factor of A, column by column.
Matrix spd_inverse(const Matrix& l);
// tr(A^{-1} B) = sum_ij (A^{-1})_ij B_ij for symmetric B, A^{-1} from spd_inverse.
double trace_inverse_product(const Matrix& l, const MatrixView& b);
// The same trace when A^{-1} is already at hand.
double trace_product(const Matrix& a_inv, const MatrixView& b);

// (L, x): L the unridged Cholesky factor of A, x the solution of
// (A + delta I) x = b with delta = 1e-12 * max(1, max_i |A_ii|). x comes
// from L itself by a few correction sweeps when they settle; only a nearly
// singular A (smallest eigenvalue within a few orders of delta) pays for a
// second factorisation, of A + delta I.
// Failure of either factorisation: SingularSystem "Cholesky failed: {linalg text}".
Result<std::pair<Matrix, Vector>> factor_and_solve(const MatrixView& a, const VectorView& b);

// x with A x = b by LU with partial pivoting (dgetrf + dgetrs).
LinalgResult<Vector> lu_solve(const MatrixView& a, const VectorView& b);

struct SymmetricEigen {
  Vector values;   // ascending
  Matrix vectors;  // column k is the eigenvector of values[k]
};
// dsyev with eigenvectors; only one triangle of A is read.
LinalgResult<SymmetricEigen> symmetric_eigen(const MatrixView& a);

// The eigenpairs with ascending indices first .. last - 1 of A's ascending
// eigenvalues (dsyevr, which reduces A once and computes only those
// eigenvectors: far cheaper than symmetric_eigen when few are wanted).
// first < last <= n; only one triangle of A is read.
LinalgResult<SymmetricEigen> symmetric_eigen_range(const MatrixView& a, std::size_t first, std::size_t last);

// The eigenvalues alone, ascending (dsyev without vectors): same failures as
// symmetric_eigen, several times faster for large matrices; the values agree
// with symmetric_eigen's to rounding, not bit for bit.
LinalgResult<Vector> symmetric_eigenvalues(const MatrixView& a);

// ---- plain helpers (dimension mismatches are programming errors) ----

Vector mat_vec(const MatrixView& a, const VectorView& x);           // A x (BLAS when contiguous)
Matrix mat_mul(const MatrixView& a, const MatrixView& b);           // A B (BLAS when contiguous)
Matrix transpose(const MatrixView& a);
Matrix row_scaled_transpose(const MatrixView& x, const VectorView& w);  // X' diag(w), p x n
Matrix add(const MatrixView& a, const MatrixView& b);
Matrix subtract(const MatrixView& a, const MatrixView& b);
Vector add(const VectorView& a, const VectorView& b);
Vector subtract(const VectorView& a, const VectorView& b);
Vector filled(std::size_t n, double value);
double dot(const VectorView& a, const VectorView& b);
// b' A b for square A.
double quadratic_form(const MatrixView& a, const VectorView& b);

}  // namespace zelvo
