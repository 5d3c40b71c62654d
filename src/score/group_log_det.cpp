#include "score/group_log_det.hpp"

#include <cassert>
#include <cmath>
#include <limits>

#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// An eigenvalue of the dominant term belongs to its range when it exceeds
// kRangeTol times that term's largest eigenvalue.
constexpr double kRangeTol = 1e-10;

// log|M|, M^{-1} and lambda_k tr(M^{-1} P_k) of one level of the recursion.
struct Evaluated {
  double log_det = 0.0;
  Matrix inverse;
  Vector traces;
};

Evaluated failed(std::size_t dim, std::size_t num_parts) {
  return Evaluated{kNaN, Matrix(dim, dim, kNaN), Vector(num_parts, kNaN)};
}

double frobenius(const Matrix& m) {
  double total = 0.0;
  for (double v : m.storage()) total += v * v;
  return std::sqrt(total);
}

void symmetrise(Matrix& m) {
  for (std::size_t i = 0; i < m.rows(); ++i)
    for (std::size_t j = 0; j < i; ++j) m(i, j) = m(j, i) = 0.5 * (m(i, j) + m(j, i));
}

// log|M| and M^{-1} of a symmetric positive definite M from its eigenvalues;
// nothing when the decomposition fails or an eigenvalue is not positive.
bool log_det_and_inverse(const Matrix& m, double& log_det, Matrix& inverse) {
  auto eig = symmetric_eigen(m);
  if (!eig.ok()) return false;
  const SymmetricEigen& e = eig.value();
  const std::size_t d = m.rows();
  log_det = 0.0;
  for (double v : e.values) {
    if (!(v > 0.0)) return false;
    log_det += std::log(v);
  }
  inverse = Matrix(d, d, 0.0);
  for (std::size_t k = 0; k < d; ++k) {
    const double inv = 1.0 / e.values[k];
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < d; ++j) inverse(i, j) += e.vectors(i, k) * inv * e.vectors(j, k);
  }
  return true;
}

// Sum of a_ij b_ij.
double frobenius_inner(const Matrix& a, const Matrix& b) {
  double total = 0.0;
  for (std::size_t e = 0; e < a.size(); ++e) total += a.data()[e] * b.data()[e];
  return total;
}

// Columns [first, first + count) of m.
Matrix columns(const Matrix& m, std::size_t first, std::size_t count) {
  Matrix out(m.rows(), count);
  for (std::size_t i = 0; i < m.rows(); ++i)
    for (std::size_t c = 0; c < count; ++c) out(i, c) = m(i, first + c);
  return out;
}

// M formed and decomposed as it stands: used when the dominant term has full
// rank, which bounds the conditioning of M by its own.
Evaluated direct(const std::vector<Matrix>& parts, const Vector& lambda) {
  const std::size_t d = parts.front().rows();
  Matrix m(d, d, 0.0);
  for (std::size_t j = 0; j < parts.size(); ++j)
    for (std::size_t e = 0; e < m.size(); ++e) m.data()[e] += lambda[j] * parts[j].data()[e];
  Evaluated out;
  if (!log_det_and_inverse(m, out.log_det, out.inverse)) return failed(d, parts.size());
  for (std::size_t j = 0; j < parts.size(); ++j) out.traces.push_back(lambda[j] * frobenius_inner(out.inverse, parts[j]));
  return out;
}

std::size_t dominant_part(const std::vector<Matrix>& parts, const Vector& lambda) {
  std::size_t best = 0;
  double best_size = -1.0;
  for (std::size_t j = 0; j < parts.size(); ++j) {
    const double size = lambda[j] * frobenius(parts[j]);
    if (size > best_size) best = j, best_size = size;
  }
  return best;
}

Evaluated evaluate(const std::vector<Matrix>& parts, const Vector& lambda);

// In the eigenbasis Q = [Q_r | Q_n] of the dominant term P_d (range, null
// space) M = [[lambda_d D + A, B], [B', C]], where A, B, C collect the other
// terms and C is their sum on the null space of P_d. Then
//   log|M| = log|C| + log|K^{-1}|,  K^{-1} = lambda_d D + A - B C^{-1} B',
//   M^{-1} = Q [[K, -K G], [-G' K, C^{-1} + G' K G]] Q',  G = B C^{-1},
// with |C|, C^{-1} and the traces of the other terms on the null space from
// the recursion.
Evaluated split_dominant(const std::vector<Matrix>& parts, const Vector& lambda, std::size_t dom,
                         const SymmetricEigen& eig, std::size_t null_dim) {
  const std::size_t d = parts.front().rows(), r = d - null_dim;
  const Matrix q_n = columns(eig.vectors, 0, null_dim), q_r = columns(eig.vectors, null_dim, r);
  const Matrix q_n_t = transpose(q_n), q_r_t = transpose(q_r);

  std::vector<Matrix> a_parts, b_parts, c_parts;
  Vector rest_lambda;
  Matrix b(r, null_dim, 0.0), schur(r, r, 0.0);
  for (std::size_t j = 0; j < parts.size(); ++j) {
    if (j == dom) continue;
    a_parts.push_back(mat_mul(mat_mul(q_r_t, parts[j]), q_r));
    b_parts.push_back(mat_mul(mat_mul(q_r_t, parts[j]), q_n));
    c_parts.push_back(mat_mul(mat_mul(q_n_t, parts[j]), q_n));
    symmetrise(c_parts.back());
    rest_lambda.push_back(lambda[j]);
    for (std::size_t e = 0; e < b.size(); ++e) b.data()[e] += lambda[j] * b_parts.back().data()[e];
    for (std::size_t e = 0; e < schur.size(); ++e) schur.data()[e] += lambda[j] * a_parts.back().data()[e];
  }
  const Evaluated child = evaluate(c_parts, rest_lambda);
  const Matrix g = mat_mul(b, child.inverse);
  const Matrix g_bt = mat_mul(g, transpose(b));
  for (std::size_t e = 0; e < schur.size(); ++e) schur.data()[e] -= g_bt.data()[e];
  for (std::size_t i = 0; i < r; ++i) schur(i, i) += lambda[dom] * eig.values[null_dim + i];
  symmetrise(schur);

  Evaluated out;
  Matrix k;
  double log_det_schur = 0.0;
  if (!std::isfinite(child.log_det) || !log_det_and_inverse(schur, log_det_schur, k)) return failed(d, parts.size());
  out.log_det = child.log_det + log_det_schur;

  const Matrix kg = mat_mul(k, g);
  const Matrix gt_k_g = mat_mul(transpose(g), kg);
  Matrix inner(d, d, 0.0);  // M^{-1} in the basis [Q_r | Q_n]
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < r; ++j) inner(i, j) = k(i, j);
    for (std::size_t j = 0; j < null_dim; ++j) inner(i, r + j) = inner(r + j, i) = -kg(i, j);
  }
  for (std::size_t i = 0; i < null_dim; ++i)
    for (std::size_t j = 0; j < null_dim; ++j) inner(r + i, r + j) = child.inverse(i, j) + gt_k_g(i, j);
  Matrix q(d, d);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t c = 0; c < r; ++c) q(i, c) = q_r(i, c);
    for (std::size_t c = 0; c < null_dim; ++c) q(i, r + c) = q_n(i, c);
  }
  out.inverse = mat_mul(mat_mul(q, inner), transpose(q));
  symmetrise(out.inverse);

  out.traces.resize(parts.size());
  double dominant_trace = 0.0;
  for (std::size_t i = 0; i < r; ++i) dominant_trace += k(i, i) * eig.values[null_dim + i];
  out.traces[dom] = lambda[dom] * dominant_trace;
  for (std::size_t j = 0, c = 0; j < parts.size(); ++j) {
    if (j == dom) continue;
    const double own = frobenius_inner(k, a_parts[c]) - 2.0 * frobenius_inner(kg, b_parts[c]) +
                       frobenius_inner(gt_k_g, c_parts[c]);
    out.traces[j] = lambda[j] * own + child.traces[c];
    ++c;
  }
  return out;
}

Evaluated evaluate(const std::vector<Matrix>& parts, const Vector& lambda) {
  assert(!parts.empty() && parts.size() == lambda.size());
  const std::size_t d = parts.front().rows();
  if (d == 0) return Evaluated{0.0, Matrix(0, 0), Vector(parts.size(), 0.0)};
  if (parts.size() == 1) return direct(parts, lambda);
  const std::size_t dom = dominant_part(parts, lambda);
  auto eig = symmetric_eigen(parts[dom]);
  if (!eig.ok()) return failed(d, parts.size());
  const Vector& values = eig.value().values;  // ascending
  const double threshold = kRangeTol * values.back();
  std::size_t null_dim = 0;
  while (null_dim < d && !(values[null_dim] > threshold)) ++null_dim;
  if (null_dim == 0) return direct(parts, lambda);
  if (null_dim == d) return failed(d, parts.size());  // the largest term is zero: M is singular
  return split_dominant(parts, lambda, dom, eig.value(), null_dim);
}

}  // namespace

GroupLogDet group_log_det(const std::vector<Matrix>& parts, const Vector& lambda) {
  Evaluated e = evaluate(parts, lambda);
  return GroupLogDet{e.log_det, std::move(e.traces)};
}

}  // namespace zelvo
