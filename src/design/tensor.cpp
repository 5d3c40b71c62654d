#include "design/tensor.hpp"

#include <algorithm>
#include <cassert>
#include <string>

#include "basis/cr_spline.hpp"
#include "design/cr_term.hpp"
#include "numerics/checked_size.hpp"
#include "numerics/format.hpp"
#include "numerics/linalg.hpp"
#include "transform/sum_to_zero.hpp"

namespace zelvo {

namespace {

// Divides s by its largest eigenvalue when that is positive.
Status normalise_by_largest_eigenvalue(Matrix& s) {
  auto eig = symmetric_eigen(s);
  if (!eig.ok()) return ZelvoError::linalg("eigh failed in tensor penalty rescale: " + eig.error().text());
  double largest = 0.0;
  for (double v : eig.value().values)
    if (v > largest) largest = v;  // NaN never replaces the running maximum
  if (largest > 0.0)
    for (double& v : s.storage()) v /= largest;
  return Ok{};
}

// Column sums of T = row_kron(A, B) over the training rows, streamed one
// row at a time (T itself is never stored).
Vector tensor_column_sums(const VectorView& xa, const VectorView& xb, const Vector& knots_a, const Vector& knots_b) {
  const CrBasisTable table_a(knots_a), table_b(knots_b);
  const std::size_t ka = knots_a.size(), kb = knots_b.size();
  const std::size_t width = checked_product(ka, kb, "a tensor basis row");
  Vector row_a(ka), row_b(kb), kron(width), sums(width, 0.0);
  for (std::size_t r = 0; r < xa.size; ++r) {
    table_a.eval_row(xa[r], row_a.data());
    table_b.eval_row(xb[r], row_b.data());
    row_kron_rows(row_a.data(), ka, row_b.data(), kb, 1, kron.data());
    for (std::size_t j = 0; j < kron.size(); ++j) sums[j] += kron[j];
  }
  return sums;
}

// P1 = S_a ⊗ I_kb and P2 = I_ka ⊗ S_b from the non-zero margin entries.
Matrix kron_with_identity_right(const Matrix& s_a, std::size_t kb) {
  const std::size_t ka = s_a.rows();
  const std::size_t width = checked_product(ka, kb, "a tensor penalty");
  Matrix p(width, width, 0.0);
  for (std::size_t i = 0; i < ka; ++i)
    for (std::size_t i2 = 0; i2 < ka; ++i2)
      if (s_a(i, i2) != 0.0)
        for (std::size_t j = 0; j < kb; ++j) p(i * kb + j, i2 * kb + j) = s_a(i, i2);
  return p;
}

Matrix kron_with_identity_left(std::size_t ka, const Matrix& s_b) {
  const std::size_t kb = s_b.rows();
  const std::size_t width = checked_product(ka, kb, "a tensor penalty");
  Matrix p(width, width, 0.0);
  for (std::size_t i = 0; i < ka; ++i)
    for (std::size_t j = 0; j < kb; ++j)
      for (std::size_t j2 = 0; j2 < kb; ++j2)
        if (s_b(j, j2) != 0.0) p(i * kb + j, i * kb + j2) = s_b(j, j2);
  return p;
}

}  // namespace

void row_kron_rows(const double* a, std::size_t m_a, const double* b, std::size_t m_b, std::size_t rows,
                   double* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    const double* ar = a + r * m_a;
    const double* br = b + r * m_b;
    double* o = out + r * m_a * m_b;
    for (std::size_t i = 0; i < m_a; ++i)
      for (std::size_t j = 0; j < m_b; ++j) o[i * m_b + j] = ar[i] * br[j];
  }
}

Matrix row_kron(const MatrixView& a, const MatrixView& b) {
  assert(a.rows == b.rows);
  const Matrix ca(a), cb(b);
  Matrix out(a.rows, checked_product(a.cols, b.cols, "a row-wise Kronecker product"));
  row_kron_rows(ca.data(), a.cols, cb.data(), b.cols, a.rows, out.data());
  return out;
}

namespace {

// Each of the term's two penalties is a dense (k_a k_b) x (k_a k_b)
// matrix: a size whose penalties cannot fit in the machine's memory is
// refused before the margins' O(k^3) work starts.
Status check_tensor_size(std::size_t k_a, std::size_t k_b) {
  const double coefs = static_cast<double>(k_a) * static_cast<double>(k_b);
  const double bytes = coefs * coefs * static_cast<double>(sizeof(double));
  const double memory = physical_memory_bytes();
  if (memory <= 0.0 || bytes <= memory) return Ok{};
  return ZelvoError::invalid_parameter(
      "tensor term k=(" + format_number(std::uint64_t{k_a}) + ", " + format_number(std::uint64_t{k_b}) + ") has " +
      format_compact(coefs) + " coefficients, whose penalty matrices need " + format_compact(bytes) +
      " bytes, more than this machine's memory (" + format_compact(memory) + " bytes): use smaller k");
}

}  // namespace

Result<TensorTermBlock> build_tensor_term(const MatrixView& x, std::size_t col_a, std::size_t col_b,
                                          std::size_t k_a, std::size_t k_b) {
  if (col_a == col_b) {
    return ZelvoError::invalid_parameter("Tensor term must have distinct margin columns (got col_a == col_b == " +
                                         format_number(std::uint64_t{col_a}) + ")");
  }
  const VectorView xa = x.column(col_a), xb = x.column(col_b);
  ZELVO_TRY_ASSIGN(Vector knots_a, cr_knots(xa, k_a));
  ZELVO_TRY_ASSIGN(Vector knots_b, cr_knots(xb, k_b));
  ZELVO_TRY(check_tensor_size(k_a, k_b));
  Matrix s_a = cr_penalty(knots_a), s_b = cr_penalty(knots_b);
  ZELVO_TRY(normalise_by_largest_eigenvalue(s_a));
  ZELVO_TRY(normalise_by_largest_eigenvalue(s_b));

  Matrix z = sum_to_zero_transform(tensor_column_sums(xa, xb, knots_a, knots_b));
  Matrix penalty_1 = congruence(z, kron_with_identity_right(s_a, k_b));
  Matrix penalty_2 = congruence(z, kron_with_identity_left(k_a, s_b));
  TensorPredictor predictor{col_a,          col_b, MarginBasis::Cr,        MarginBasis::Cr, std::move(knots_a),
                            std::move(knots_b), Matrix::identity(k_a), Matrix::identity(k_b), std::move(z)};
  return TensorTermBlock{std::move(predictor), std::move(penalty_1), std::move(penalty_2)};
}

}  // namespace zelvo
