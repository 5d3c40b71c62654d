#include "basis/tp_spline.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "numerics/format.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {

namespace {

// eta(r) = r^2 log(r) / (8 pi) = r^2 log(r^2) / (16 pi).
constexpr double kKernelScale = 1.0 / (16.0 * 3.14159265358979323846);
// The points lie on one line when the smaller eigenvalue of their 2 x 2
// scatter matrix is at most this fraction of the larger.
constexpr double kCollinearTol = 1e-10;
// A column of U_k' T whose part outside the earlier columns is at most this
// fraction of the largest column norm leaves the truncated basis unable to
// hold the plane: the points are (nearly) on one line.
constexpr double kPlaneRankTol = 1e-10;

std::string num(std::size_t v) { return format_number(std::uint64_t{v}); }

// splitmix64: a small generator whose output is the same on every platform.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool on_one_line(const Matrix& points) {
  const std::size_t u = points.rows();
  double ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < u; ++i) {
    ma += points(i, 0);
    mb += points(i, 1);
  }
  ma /= static_cast<double>(u);
  mb /= static_cast<double>(u);
  double saa = 0.0, sab = 0.0, sbb = 0.0;
  for (std::size_t i = 0; i < u; ++i) {
    const double da = points(i, 0) - ma, db = points(i, 1) - mb;
    saa += da * da;
    sab += da * db;
    sbb += db * db;
  }
  const double half_trace = 0.5 * (saa + sbb);
  const double spread = std::sqrt(0.25 * (saa - sbb) * (saa - sbb) + sab * sab);
  const double larger = half_trace + spread, smaller = half_trace - spread;
  return !(smaller > kCollinearTol * larger);
}

Matrix kernel_matrix(const Matrix& points) {
  const std::size_t u = points.rows();
  Matrix e(u, u, 0.0);
  for (std::size_t i = 0; i < u; ++i) {
    for (std::size_t j = i + 1; j < u; ++j) {
      const double da = points(i, 0) - points(j, 0), db = points(i, 1) - points(j, 1);
      const double v = tp_kernel(da * da + db * db);
      e(i, j) = v;
      e(j, i) = v;
    }
  }
  return e;
}

// The k eigenpairs of E largest in absolute value, in that order. E is
// conditionally positive definite: positive semi-definite on T' delta = 0,
// a subspace of codimension 3, so it has at most three negative
// eigenvalues, and the k wanted are among the lowest three and the highest
// k: only those are computed.
Result<SymmetricEigen> largest_eigenpairs(const Matrix& e, std::size_t k) {
  const std::size_t u = e.rows();
  std::vector<SymmetricEigen> parts;
  auto compute = [&](std::size_t first, std::size_t last) -> Status {
    auto part = symmetric_eigen_range(e, first, last);
    if (!part.ok()) return ZelvoError::linalg("eigh failed in thin-plate spline basis: " + part.error().text());
    parts.push_back(std::move(part).value());
    return Ok{};
  };
  if (k + kTpNullDim >= u) {
    ZELVO_TRY(compute(0, u));
  } else {
    ZELVO_TRY(compute(0, kTpNullDim));
    ZELVO_TRY(compute(u - k, u));
  }
  struct Candidate { double value; std::size_t part, index; };
  std::vector<Candidate> candidates;
  for (std::size_t p = 0; p < parts.size(); ++p)
    for (std::size_t i = 0; i < parts[p].values.size(); ++i) candidates.push_back({parts[p].values[i], p, i});
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return std::fabs(x.value) > std::fabs(y.value); });
  SymmetricEigen out;
  out.values.resize(k);
  out.vectors = Matrix(u, k);
  for (std::size_t j = 0; j < k; ++j) {
    const Candidate& c = candidates[j];
    out.values[j] = c.value;
    for (std::size_t i = 0; i < u; ++i) out.vectors(i, j) = parts[c.part].vectors(i, c.index);
  }
  return out;
}

// An orthonormal basis (k x (k - 3)) of the gammas with M' gamma = 0, for
// M = U_k' T (k x 3): the last k - 3 columns of the Householder Q of M.
Result<Matrix> plane_complement(Matrix m) {
  const std::size_t k = m.rows();
  double largest = 0.0;
  for (std::size_t j = 0; j < kTpNullDim; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < k; ++i) s += m(i, j) * m(i, j);
    largest = std::max(largest, std::sqrt(s));
  }
  std::vector<Vector> reflectors;
  for (std::size_t j = 0; j < kTpNullDim; ++j) {
    double s = 0.0;
    for (std::size_t i = j; i < k; ++i) s += m(i, j) * m(i, j);
    const double size = std::sqrt(s);
    if (!(size > kPlaneRankTol * largest)) {
      return ZelvoError::invalid_parameter("thin-plate spline needs points that do not all lie on one line");
    }
    Vector v(k, 0.0);
    for (std::size_t i = j; i < k; ++i) v[i] = m(i, j);
    v[j] += m(j, j) >= 0.0 ? size : -size;
    double vv = 0.0;
    for (std::size_t i = j; i < k; ++i) vv += v[i] * v[i];
    for (std::size_t c = j; c < kTpNullDim; ++c) {
      double d = 0.0;
      for (std::size_t i = j; i < k; ++i) d += v[i] * m(i, c);
      const double f = 2.0 * d / vv;
      for (std::size_t i = j; i < k; ++i) m(i, c) -= f * v[i];
    }
    reflectors.push_back(std::move(v));
  }
  // Q e_c for c >= 3, applying the reflectors last to first.
  Matrix z(k, k - kTpNullDim, 0.0);
  for (std::size_t c = kTpNullDim; c < k; ++c) z(c, c - kTpNullDim) = 1.0;
  for (std::size_t j = kTpNullDim; j-- > 0;) {
    const Vector& v = reflectors[j];
    double vv = 0.0;
    for (std::size_t i = j; i < k; ++i) vv += v[i] * v[i];
    for (std::size_t c = 0; c < z.cols(); ++c) {
      double d = 0.0;
      for (std::size_t i = j; i < k; ++i) d += v[i] * z(i, c);
      const double f = 2.0 * d / vv;
      for (std::size_t i = j; i < k; ++i) z(i, c) -= f * v[i];
    }
  }
  return z;
}

// U_k' T with T's columns 1, a and b centred and scaled (the same plane,
// better conditioned).
Matrix plane_in_eigenbasis(const Matrix& points, const Matrix& u_k) {
  const std::size_t u = points.rows(), k = u_k.cols();
  double mean[2] = {0.0, 0.0}, spread[2] = {0.0, 0.0};
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < u; ++i) mean[c] += points(i, c);
    mean[c] /= static_cast<double>(u);
    for (std::size_t i = 0; i < u; ++i) spread[c] = std::max(spread[c], std::fabs(points(i, c) - mean[c]));
    if (!(spread[c] > 0.0)) spread[c] = 1.0;
  }
  Matrix m(k, kTpNullDim, 0.0);
  for (std::size_t i = 0; i < u; ++i) {
    const double t[3] = {1.0, (points(i, 0) - mean[0]) / spread[0], (points(i, 1) - mean[1]) / spread[1]};
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t c = 0; c < kTpNullDim; ++c) m(j, c) += u_k(i, j) * t[c];
  }
  return m;
}

}  // namespace

double tp_kernel(double squared_distance) {
  if (!(squared_distance > 0.0)) return 0.0;
  return kKernelScale * squared_distance * std::log(squared_distance);
}

Matrix tp_distinct_points(const VectorView& a, const VectorView& b) {
  const std::size_t n = a.size;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    return a[i] < a[j] || (a[i] == a[j] && b[i] < b[j]);
  });
  std::vector<std::size_t> kept;
  for (std::size_t i : order) {
    if (!kept.empty() && a[kept.back()] == a[i] && b[kept.back()] == b[i]) continue;
    kept.push_back(i);
  }
  Matrix points(kept.size(), 2);
  for (std::size_t j = 0; j < kept.size(); ++j) {
    points(j, 0) = a[kept[j]];
    points(j, 1) = b[kept[j]];
  }
  return points;
}

Matrix tp_point_subset(const Matrix& points, std::size_t max_points) {
  const std::size_t u = points.rows();
  if (u <= max_points) return points;
  // Partial Fisher-Yates: the first max_points entries become a uniform
  // sample without replacement.
  std::vector<std::size_t> index(u);
  std::iota(index.begin(), index.end(), std::size_t{0});
  std::uint64_t state = kTpSubsetSeed;
  for (std::size_t i = 0; i < max_points; ++i) {
    const std::size_t j = i + static_cast<std::size_t>(next_random(state) % (u - i));
    std::swap(index[i], index[j]);
  }
  std::sort(index.begin(), index.begin() + static_cast<std::ptrdiff_t>(max_points));
  Matrix out(max_points, 2);
  for (std::size_t i = 0; i < max_points; ++i) {
    out(i, 0) = points(index[i], 0);
    out(i, 1) = points(index[i], 1);
  }
  return out;
}

Result<TpRadialBasis> tp_radial_basis(const Matrix& points, std::size_t k) {
  const std::size_t u = points.rows();
  if (k < kTpMinK) {
    return ZelvoError::invalid_parameter("thin-plate spline needs k ≥ " + num(kTpMinK) + " (got " + num(k) + ")");
  }
  if (k > u) {
    return ZelvoError::invalid_parameter("thin-plate spline k = " + num(k) + " is more than the " + num(u) +
                                         " points its basis is built on; use k ≤ " + num(u));
  }
  if (on_one_line(points)) {
    return ZelvoError::invalid_parameter("thin-plate spline needs points that do not all lie on one line");
  }
  ZELVO_TRY_ASSIGN(SymmetricEigen eigen, largest_eigenpairs(kernel_matrix(points), k));
  ZELVO_TRY_ASSIGN(Matrix z, plane_complement(plane_in_eigenbasis(points, eigen.vectors)));
  const std::size_t m = k - kTpNullDim;
  TpRadialBasis out;
  out.transform = mat_mul(eigen.vectors, z);
  out.penalty = Matrix(m, m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = i; j < m; ++j) {
      double s = 0.0;
      for (std::size_t l = 0; l < k; ++l) s += z(l, i) * eigen.values[l] * z(l, j);
      out.penalty(i, j) = s;
      out.penalty(j, i) = s;
    }
  }
  return out;
}

void tp_kernel_rows(const Matrix& points, const VectorView& a, const VectorView& b, std::size_t r0, std::size_t rows,
                    double* out) {
  const std::size_t u = points.rows();
  for (std::size_t r = 0; r < rows; ++r) {
    const double pa = a[r0 + r], pb = b[r0 + r];
    double* row = out + r * u;
    for (std::size_t i = 0; i < u; ++i) {
      const double da = pa - points(i, 0), db = pb - points(i, 1);
      row[i] = tp_kernel(da * da + db * db);
    }
  }
}

}  // namespace zelvo
