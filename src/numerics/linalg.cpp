#include "numerics/linalg.hpp"

#include "numerics/blas.hpp"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include "numerics/lapack.hpp"

namespace zelvo {
namespace {

// factor_and_solve ridges the second factorisation by
// delta = kRidgeFactor * max(1, max_i |A_ii|).
constexpr double kRidgeFactor = 1e-12;
// The ridged solution is reached from the unridged factor by at most
// kRidgeSweeps correction sweeps, stopping once a sweep changes x by no more
// than kRidgeSweepTol * max_i |x_i| (a few units of rounding).
constexpr int kRidgeSweeps = 8;
constexpr double kRidgeSweepTol = 4.0 * 2.220446049250313e-16;
// Orders from which spd_inverse uses LAPACK's blocked inverse.
constexpr std::size_t kBlockedInverseMinOrder = 64;

bool fits_lapack_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX / 2); }

// Row-major contiguous copy of a view (a plain copy when already contiguous).
Matrix contiguous_copy(const MatrixView& a) { return Matrix(a); }

LinalgFailure failure_from_info(int info) {
  return info < 0 ? LinalgFailure::lapack_invalid_value(info) : LinalgFailure::lapack_computational_failure(info);
}

}  // namespace

LinalgResult<Matrix> cholesky_lower(const MatrixView& a) {
  if (a.rows != a.cols) {
    return LinalgFailure::not_square(static_cast<std::int32_t>(a.rows), static_cast<std::int32_t>(a.cols));
  }
  if (!fits_lapack_int(a.rows)) return LinalgFailure::invalid_shape();
  Matrix l = contiguous_copy(a);
  const int n = static_cast<int>(a.rows);
  const int lda = std::max(1, n);
  int info = 0;
  // The row-major buffer read as column-major is A' = A; its upper factor U
  // (A = U'U) read back row-major is the lower factor L. The triangle LAPACK
  // reads is the row-major lower triangle of A.
  dpotrf_("U", &n, l.data(), &lda, &info, 1);
  if (info != 0) return failure_from_info(info);
  for (std::size_t i = 0; i < l.rows(); ++i) {
    double* row = l.row(i);
    std::fill(row + i + 1, row + l.cols(), 0.0);
  }
  return l;
}

Vector solve_lower(const Matrix& l, const VectorView& b) {
  const std::size_t n = l.rows();
  assert(b.size == n);
  Vector z(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* li = l.row(i);
    double sum = b[i];
    for (std::size_t j = 0; j < i; ++j) sum -= li[j] * z[j];
    z[i] = sum / li[i];
  }
  return z;
}

Vector solve_lower_transposed(const Matrix& l, const VectorView& z) {
  const std::size_t n = l.rows();
  assert(z.size == n);
  Vector x(n);
  for (std::size_t ii = n; ii-- > 0;) {
    double sum = z[ii];
    for (std::size_t k = ii + 1; k < n; ++k) sum -= l(k, ii) * x[k];
    x[ii] = sum / l(ii, ii);
  }
  return x;
}

namespace {

// Column by column from the two triangular solves: the route for factors
// LAPACK declines (a zero on the diagonal), whose inverse is not finite.
Matrix spd_inverse_by_solves(const Matrix& l) {
  const std::size_t n = l.rows();
  Matrix inv(n, n);
  Vector e(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = 1.0;
    const Vector col = solve_lower_transposed(l, solve_lower(l, e));
    e[i] = 0.0;
    for (std::size_t r = 0; r < n; ++r) inv(r, i) = col[r];
  }
  return inv;
}

}  // namespace

// dpotri forms the inverse in one blocked pass (about n^3 / 3 multiply-adds
// against n^3 for n pairs of triangular solves, and BLAS-3 where the solves
// stream through L column-wise). Below kBlockedInverseMinOrder the solves
// cost little and are kept: the outer iterations of small models (single
// smooths, whose finite-difference Hessians magnify rounding) stay exactly
// as they were.
Matrix spd_inverse(const Matrix& l) {
  const std::size_t n = l.rows();
  if (n < kBlockedInverseMinOrder || !fits_lapack_int(n)) return spd_inverse_by_solves(l);
  // The row-major lower L read as column-major is the upper factor U of
  // A = U'U; dpotri overwrites that triangle with the one of A^{-1}, which
  // read back row-major is its lower triangle.
  Matrix inv = l;
  const int ni = static_cast<int>(n);
  int info = 0;
  dpotri_("U", &ni, inv.data(), &ni, &info, 1);
  if (info != 0) return spd_inverse_by_solves(l);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) inv(i, j) = inv(j, i);
  return inv;
}

double trace_product(const Matrix& a_inv, const MatrixView& b) {
  assert(a_inv.rows() == b.rows && a_inv.cols() == b.cols);
  double sum = 0.0;
  for (std::size_t i = 0; i < b.rows; ++i) {
    const double* ai = a_inv.row(i);
    for (std::size_t j = 0; j < b.cols; ++j) sum += ai[j] * b(i, j);
  }
  return sum;
}

double trace_inverse_product(const Matrix& l, const MatrixView& b) { return trace_product(spd_inverse(l), b); }

namespace {

// (A + delta I) x = b through the factor L of A alone: the sweeps
// x_{k+1} = A^{-1} (b - delta x_k) contract by delta / lambda_min(A), so a
// well-conditioned A reaches the ridged solution to rounding in a few
// triangular solves (O(p^2) each, against O(p^3) for a second factor).
// Nothing when they have not settled within kRidgeSweeps.
std::optional<Vector> ridged_solve_by_sweeps(const Matrix& l, const VectorView& b, double delta) {
  Vector x = solve_lower_transposed(l, solve_lower(l, b));
  Vector rhs(b.size);
  for (int sweep = 0; sweep < kRidgeSweeps; ++sweep) {
    for (std::size_t i = 0; i < b.size; ++i) rhs[i] = b[i] - delta * x[i];
    Vector next = solve_lower_transposed(l, solve_lower(l, rhs));
    double change = 0.0, size = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      change = std::max(change, std::fabs(next[i] - x[i]));
      size = std::max(size, std::fabs(next[i]));
    }
    x = std::move(next);
    if (!std::isfinite(change) || !std::isfinite(size)) return std::nullopt;
    if (change <= kRidgeSweepTol * size) return x;
  }
  return std::nullopt;
}

}  // namespace

Result<std::pair<Matrix, Vector>> factor_and_solve(const MatrixView& a, const VectorView& b) {
  auto factor = cholesky_lower(a);
  if (!factor.ok()) return ZelvoError::singular_system("Cholesky failed: " + factor.error().text());

  // A NaN diagonal entry never replaces the running maximum.
  double max_diag = 1.0;
  const std::size_t diag_len = std::min(a.rows, a.cols);
  for (std::size_t i = 0; i < diag_len; ++i) {
    const double v = std::fabs(a(i, i));
    if (v > max_diag) max_diag = v;
  }
  const double delta = kRidgeFactor * max_diag;
  if (std::optional<Vector> x = ridged_solve_by_sweeps(factor.value(), b, delta)) {
    return std::make_pair(std::move(factor).value(), std::move(*x));
  }
  // A nearly singular A (lambda_min not far above delta): factor A + delta I.
  Matrix ridged = contiguous_copy(a);
  for (std::size_t i = 0; i < diag_len; ++i) ridged(i, i) += delta;
  auto ridged_factor = cholesky_lower(ridged);
  if (!ridged_factor.ok()) return ZelvoError::singular_system("Cholesky failed: " + ridged_factor.error().text());

  const Matrix& l2 = ridged_factor.value();
  Vector x = solve_lower_transposed(l2, solve_lower(l2, b));
  return std::make_pair(std::move(factor).value(), std::move(x));
}

LinalgResult<Vector> lu_solve(const MatrixView& a, const VectorView& b) {
  if (a.rows != a.cols) {
    return LinalgFailure::not_square(static_cast<std::int32_t>(a.rows), static_cast<std::int32_t>(a.cols));
  }
  if (!fits_lapack_int(a.rows) || b.size != a.rows) return LinalgFailure::invalid_shape();
  const int n = static_cast<int>(a.rows);
  const int lda = std::max(1, n);
  // Column-major copy for LAPACK.
  std::vector<double> lu(a.rows * a.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) lu[i + j * a.rows] = a(i, j);
  Vector x = b.to_vector();
  std::vector<int> pivots(std::max<std::size_t>(1, a.rows));
  int info = 0;
  dgetrf_(&n, &n, lu.data(), &lda, pivots.data(), &info);
  if (info != 0) return failure_from_info(info);
  const int nrhs = 1;
  dgetrs_("N", &n, &nrhs, lu.data(), &lda, pivots.data(), x.data(), &lda, &info, 1);
  if (info != 0) return failure_from_info(info);
  return x;
}

LinalgResult<SymmetricEigen> symmetric_eigen(const MatrixView& a) {
  if (a.rows != a.cols) {
    return LinalgFailure::not_square(static_cast<std::int32_t>(a.rows), static_cast<std::int32_t>(a.cols));
  }
  if (!fits_lapack_int(a.rows)) return LinalgFailure::invalid_shape();
  const std::size_t n = a.rows;
  const int ni = static_cast<int>(n);
  const int lda = std::max(1, ni);
  // Symmetric input: the row-major buffer is its own column-major transpose.
  Matrix work_a = contiguous_copy(a);
  SymmetricEigen out;
  out.values.assign(n, 0.0);
  int info = 0;
  int lwork = -1;
  double query = 0.0;
  dsyev_("V", "U", &ni, work_a.data(), &lda, out.values.data(), &query, &lwork, &info, 1, 1);
  if (info != 0) return failure_from_info(info);
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &ni, work_a.data(), &lda, out.values.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) return failure_from_info(info);
  // Eigenvector k is column k of the column-major result, i.e. row k of the
  // row-major buffer.
  out.vectors = Matrix(n, n);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t i = 0; i < n; ++i) out.vectors(i, k) = work_a(k, i);
  return out;
}

LinalgResult<SymmetricEigen> symmetric_eigen_range(const MatrixView& a, std::size_t first, std::size_t last) {
  if (a.rows != a.cols) {
    return LinalgFailure::not_square(static_cast<std::int32_t>(a.rows), static_cast<std::int32_t>(a.cols));
  }
  assert(first < last && last <= a.rows);
  if (!fits_lapack_int(a.rows)) return LinalgFailure::invalid_shape();
  const std::size_t n = a.rows, count = last - first;
  const int ni = static_cast<int>(n);
  const int lda = std::max(1, ni);
  const int il = static_cast<int>(first) + 1, iu = static_cast<int>(last);
  const double unused = 0.0, abstol = 0.0;
  Matrix work_a = contiguous_copy(a);
  Vector values(n, 0.0);
  // Column-major n x count eigenvectors.
  std::vector<double> z(n * count, 0.0);
  std::vector<int> isuppz(2 * count, 0);
  int found = 0, info = 0, lwork = -1, liwork = -1, iquery = 0;
  double query = 0.0;
  dsyevr_("V", "I", "U", &ni, work_a.data(), &lda, &unused, &unused, &il, &iu, &abstol, &found, values.data(),
          z.data(), &lda, isuppz.data(), &query, &lwork, &iquery, &liwork, &info, 1, 1, 1);
  if (info != 0) return failure_from_info(info);
  lwork = std::max(1, static_cast<int>(query));
  liwork = std::max(1, iquery);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  std::vector<int> iwork(static_cast<std::size_t>(liwork));
  dsyevr_("V", "I", "U", &ni, work_a.data(), &lda, &unused, &unused, &il, &iu, &abstol, &found, values.data(),
          z.data(), &lda, isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1, 1);
  if (info != 0) return failure_from_info(info);
  if (static_cast<std::size_t>(found) != count) return failure_from_info(static_cast<int>(count) + 1);
  SymmetricEigen out;
  out.values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
  out.vectors = Matrix(n, count);
  for (std::size_t k = 0; k < count; ++k)
    for (std::size_t i = 0; i < n; ++i) out.vectors(i, k) = z[k * n + i];
  return out;
}

LinalgResult<Vector> symmetric_eigenvalues(const MatrixView& a) {
  if (a.rows != a.cols) {
    return LinalgFailure::not_square(static_cast<std::int32_t>(a.rows), static_cast<std::int32_t>(a.cols));
  }
  if (!fits_lapack_int(a.rows)) return LinalgFailure::invalid_shape();
  const int ni = static_cast<int>(a.rows);
  const int lda = std::max(1, ni);
  Matrix work_a = contiguous_copy(a);
  Vector values(a.rows, 0.0);
  int info = 0;
  int lwork = -1;
  double query = 0.0;
  dsyev_("N", "U", &ni, work_a.data(), &lda, values.data(), &query, &lwork, &info, 1, 1);
  if (info != 0) return failure_from_info(info);
  lwork = std::max(1, static_cast<int>(query));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("N", "U", &ni, work_a.data(), &lda, values.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) return failure_from_info(info);
  return values;
}

Vector mat_vec(const MatrixView& a, const VectorView& x) {
  assert(a.cols == x.size);
  Vector out(a.rows, 0.0);
  if (a.rows == 0 || a.cols == 0) return out;
  if (a.col_stride == 1 && a.row_stride >= static_cast<std::ptrdiff_t>(a.cols) && x.stride == 1 &&
      fits_lapack_int(a.rows) && fits_lapack_int(a.cols)) {
    cblas_dgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(a.rows), static_cast<int>(a.cols), 1.0, a.data,
                static_cast<int>(a.row_stride), x.data, 1, 0.0, out.data(), 1);
    return out;
  }
  for (std::size_t i = 0; i < a.rows; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < a.cols; ++j) sum += a(i, j) * x[j];
    out[i] = sum;
  }
  return out;
}

Matrix mat_mul(const MatrixView& a, const MatrixView& b) {
  assert(a.cols == b.rows);
  Matrix out(a.rows, b.cols, 0.0);
  if (out.empty() || a.cols == 0) return out;
  const Matrix a_copy = a.is_row_major_contiguous() ? Matrix() : contiguous_copy(a);
  const Matrix b_copy = b.is_row_major_contiguous() ? Matrix() : contiguous_copy(b);
  const double* pa = a.is_row_major_contiguous() ? a.data : a_copy.data();
  const double* pb = b.is_row_major_contiguous() ? b.data : b_copy.data();
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(a.rows), static_cast<int>(b.cols),
              static_cast<int>(a.cols), 1.0, pa, static_cast<int>(a.cols), pb, static_cast<int>(b.cols), 0.0,
              out.data(), static_cast<int>(b.cols));
  return out;
}

Matrix transpose(const MatrixView& a) {
  Matrix out(a.cols, a.rows);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) out(j, i) = a(i, j);
  return out;
}

Matrix row_scaled_transpose(const MatrixView& x, const VectorView& w) {
  assert(x.rows == w.size);
  Matrix out(x.cols, x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    const double wi = w[i];
    for (std::size_t j = 0; j < x.cols; ++j) out(j, i) = x(i, j) * wi;
  }
  return out;
}

Matrix add(const MatrixView& a, const MatrixView& b) {
  assert(a.rows == b.rows && a.cols == b.cols);
  Matrix out(a.rows, a.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) out(i, j) = a(i, j) + b(i, j);
  return out;
}

Matrix subtract(const MatrixView& a, const MatrixView& b) {
  assert(a.rows == b.rows && a.cols == b.cols);
  Matrix out(a.rows, a.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) out(i, j) = a(i, j) - b(i, j);
  return out;
}

Vector add(const VectorView& a, const VectorView& b) {
  assert(a.size == b.size);
  Vector out(a.size);
  for (std::size_t i = 0; i < a.size; ++i) out[i] = a[i] + b[i];
  return out;
}

Vector subtract(const VectorView& a, const VectorView& b) {
  assert(a.size == b.size);
  Vector out(a.size);
  for (std::size_t i = 0; i < a.size; ++i) out[i] = a[i] - b[i];
  return out;
}

Vector filled(std::size_t n, double value) { return Vector(n, value); }

double dot(const VectorView& a, const VectorView& b) {
  assert(a.size == b.size);
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size; ++i) sum += a[i] * b[i];
  return sum;
}

double quadratic_form(const MatrixView& a, const VectorView& b) {
  return dot(b, mat_vec(a, b));
}

}  // namespace zelvo
