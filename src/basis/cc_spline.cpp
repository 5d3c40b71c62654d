#include "basis/cc_spline.hpp"

#include <cassert>
#include <cmath>
#include <string>

#include "basis/cr_spline.hpp"
#include "numerics/format.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {

namespace {

// The cyclic tridiagonal systems of the construction, with m = k - 1 basis
// functions and spacings h_i = x_{i+1} - x_i (i = 0 .. m-1, h_{-1} = h_{m-1}).
// Continuity of the slope at knot i reads
//   h_{i-1}/6 d_{i-1} + (h_{i-1} + h_i)/3 d_i + h_i/6 d_{i+1}
//     = (b_{i+1} - b_i)/h_i - (b_i - b_{i-1})/h_{i-1},
// that is B d = D b for the curvatures d and the knot values b (indices mod m).
struct CyclicSystem {
  Matrix b;  // m x m, symmetric positive definite (strictly diagonally dominant)
  Matrix d;  // m x m
};

CyclicSystem cyclic_system(const VectorView& knots) {
  const std::size_t m = knots.size - 1;
  CyclicSystem sys{Matrix(m, m, 0.0), Matrix(m, m, 0.0)};
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t prev = (i + m - 1) % m, next = (i + 1) % m;
    const double h = knots[i + 1] - knots[i];
    const double h_prev = knots[prev + 1] - knots[prev];
    sys.b(i, prev) += h_prev / 6.0;
    sys.b(i, i) += (h_prev + h) / 3.0;
    sys.b(i, next) += h / 6.0;
    sys.d(i, prev) += 1.0 / h_prev;
    sys.d(i, i) -= 1.0 / h_prev + 1.0 / h;
    sys.d(i, next) += 1.0 / h;
  }
  return sys;
}

// F = B^{-1} D by the Cholesky factor of B, column by column.
Matrix solve_curvatures(const CyclicSystem& sys) {
  const std::size_t m = sys.b.rows();
  auto chol = cholesky_lower(sys.b);
  // B is strictly diagonally dominant with a positive diagonal for strictly
  // increasing knots, so the factorisation cannot fail.
  assert(chol.ok());
  Matrix f(m, m);
  Vector column(m);
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < m; ++i) column[i] = sys.d(i, j);
    const Vector z = solve_lower(chol.value(), column);
    const Vector sol = solve_lower_transposed(chol.value(), z);
    for (std::size_t i = 0; i < m; ++i) f(i, j) = sol[i];
  }
  return f;
}

std::string num(std::size_t v) { return format_number(std::uint64_t{v}); }

}  // namespace

Status check_cc_knots(const VectorView& knots) {
  if (knots.size < kMinCyclicKnots) {
    return ZelvoError::invalid_parameter("cyclic spline needs k ≥ 4 knots (got " + num(knots.size) + ")");
  }
  for (std::size_t j = 1; j < knots.size; ++j) {
    if (!(knots[j] > knots[j - 1])) {
      return ZelvoError::invalid_parameter("cyclic spline knots must be strictly increasing");
    }
  }
  return Ok{};
}

Result<Vector> cc_knots(const VectorView& column, std::size_t k, bool has_period, double lo, double hi) {
  if (k < kMinCyclicKnots) {
    return ZelvoError::invalid_parameter("cyclic spline needs k ≥ 4 knots (got " + num(k) + ")");
  }
  if (has_period) {
    if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi)) {
      return ZelvoError::invalid_parameter("period must be two finite numbers (lo, hi) with lo < hi; got (" +
                                           format_number(lo) + ", " + format_number(hi) + ")");
    }
    for (std::size_t r = 0; r < column.size; ++r) {
      const double v = column[r];
      if (!(v >= lo && v <= hi)) {
        return ZelvoError::invalid_parameter("period (" + format_number(lo) + ", " + format_number(hi) +
                                             ") does not contain the data: x = " + format_number(v) + " at row " +
                                             num(r) + "; widen the period or leave the row out");
      }
    }
  } else {
    for (std::size_t r = 0; r < column.size; ++r) {
      if (std::isnan(column[r])) {
        return ZelvoError::invalid_parameter("cyclic spline needs values that are not NaN; got NaN at row " +
                                             num(r));
      }
    }
  }
  auto placed = cr_knots(column, k);
  if (!placed.ok()) {
    // Too few distinct values to place the inner knots: the cr message says so.
    if (!has_period) return placed.error();
    Vector even(k);
    for (std::size_t j = 0; j < k; ++j) even[j] = lo + (hi - lo) * (static_cast<double>(j) / (k - 1));
    placed = std::move(even);
  }
  Vector knots = std::move(placed.value());
  if (has_period) {
    knots[0] = lo;
    knots[k - 1] = hi;
  }
  ZELVO_TRY(check_cc_knots(knots));
  return knots;
}

double wrap_into_period(double x, double first_knot, double last_knot) {
  if (x >= first_knot && x <= last_knot) return x;
  const double period = last_knot - first_knot;
  double t = std::fmod(x - first_knot, period);
  if (t < 0.0) t += period;
  return first_knot + t;
}

CcBasisTable::CcBasisTable(const VectorView& knots)
    : knots_(knots.to_vector()), curvature_(solve_curvatures(cyclic_system(knots))) {}

void CcBasisTable::eval_row(double x, double* out) const {
  const std::size_t k = knots_.size(), m = k - 1;
  const double t = wrap_into_period(x, knots_[0], knots_[m]);
  std::size_t lo = 0, hi = m;
  while (lo < hi - 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (t < knots_[mid]) hi = mid;
    else lo = mid;
  }
  const std::size_t next = (lo + 1) % m;
  const double h = knots_[lo + 1] - knots_[lo];
  const double a = (knots_[lo + 1] - t) / h, b = (t - knots_[lo]) / h;
  // f(t) = a f_lo + b f_next + h^2/6 ((a^3 - a) d_lo + (b^3 - b) d_next)
  const double ca = (a * a * a - a) * h * h / 6.0, cb = (b * b * b - b) * h * h / 6.0;
  for (std::size_t i = 0; i < m; ++i) out[i] = ca * curvature_(lo, i) + cb * curvature_(next, i);
  out[lo] += a;
  out[next] += b;
}

Matrix cc_basis(const VectorView& knots, const VectorView& x) {
  const CcBasisTable table(knots);
  Matrix out(x.size, table.num_functions());
  for (std::size_t r = 0; r < x.size; ++r) table.eval_row(x[r], out.row(r));
  return out;
}

Matrix cc_penalty(const VectorView& knots) {
  // integral f''^2 = d' B d with d = F b, so S = F' B F = D' B^{-1} D = D' F.
  const CyclicSystem sys = cyclic_system(knots);
  const Matrix f = solve_curvatures(sys);
  Matrix s = mat_mul(transpose(sys.d), f);
  // Symmetric in exact arithmetic; make it so in floating point.
  const std::size_t m = s.rows();
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i + 1; j < m; ++j) s(i, j) = s(j, i) = 0.5 * (s(i, j) + s(j, i));
  return s;
}

}  // namespace zelvo
