// Tensor-product term of two cubic regression spline margins: one block of
// k_a k_b - 1 centred columns and two penalties, one per margin direction.
#pragma once

#include <cstddef>

#include "design/predictor.hpp"
#include "design/term_spec.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

struct TensorTermBlock {
  TensorPredictor predictor;  // knots, identity xp_a / xp_b, centring Z; block T Z written by write_term_block
  Matrix penalty_1;           // w x w, (Z' (S_a ⊗ I)) Z, S_a normalised to largest eigenvalue 1
  Matrix penalty_2;           // w x w, (Z' (I ⊗ S_b)) Z
};

// Tensor term of x[:, col_a] and x[:, col_b] (both < d, checked by the
// caller). InvalidParameter "Tensor term must have distinct margin columns
// (got col_a == col_b == {c})" first; then margin knot errors unchanged; a
// failed eigen-decomposition is Linalg "eigh failed in tensor penalty rescale: {linalg text}".
Result<TensorTermBlock> build_tensor_term(const MatrixView& x, std::size_t col_a, std::size_t col_b,
                                          std::size_t k_a, std::size_t k_b);

struct TensorTermPenalties {
  TensorPredictor predictor;
  std::vector<Matrix> penalties;  // one per margin, in margin order
};

// The tensor term of two or three margins, each cr or cyclic (cc). Margin
// penalties are normalised to largest eigenvalue 1. A full product (te) is
// centred as a whole by the sum-to-zero transform of its basis column sums
// (identity xp per margin); an interaction-only product (ti) centres each
// margin by its own sum-to-zero transform (stored as its xp) and needs no
// further constraint (identity centring). Margin j's penalty on the product
// is I ⊗ S_j ⊗ I. Errors as for the two-margin form below; a third column
// equal to another reports "Tensor term must have distinct margin columns
// (got col_c == {c})".
Result<TensorTermPenalties> build_tensor_term(const MatrixView& x, const TensorTerm& term);

// n x (m_a m_b) with [r][i m_b + j] = A[r][i] B[r][j]; A and B have n rows.
Matrix row_kron(const MatrixView& a, const MatrixView& b);

// The same product on contiguous row-major buffers of `rows` rows.
void row_kron_rows(const double* a, std::size_t m_a, const double* b, std::size_t m_b, std::size_t rows,
                   double* out);

}  // namespace zelvo
