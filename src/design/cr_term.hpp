// Cubic regression spline term: knots from the data, penalty scaled to the
// basis, and the sum-to-zero centring that makes the term identifiable next
// to the intercept.
#pragma once

#include <cstddef>

#include "design/predictor.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// The steps a "cr" and a "cr_stable" term share.
struct CentredCr {
  Vector knots;           // k
  Matrix scaled_penalty;  // k x k, S_s = (|X_raw|_inf^2 / |S_raw|_inf) S_raw (factor 1 when |S_raw|_inf = 0)
  Matrix centring;        // k x (k-1), Z from the column sums of X_raw
};

// Knots, scaled raw penalty and centring for column (n values, any stride).
// X_raw = cr_basis(knots, column) is streamed row by row for its norm,
// never stored; its column sums come from the local sums of the rows
// (cr_col_sums_from_local), as every build of the term takes them. Knot
// errors are returned unchanged.
Result<CentredCr> centre_cr(const VectorView& column, std::size_t k);

// centre_cr at knots that passed check_knots. With raw_rows non-null the
// raw basis row of point r is also left at raw_rows + r * ld (k values),
// ready for centre_raw_cr_rows.
CentredCr centre_cr_at_knots(Vector knots, const VectorView& column, double* raw_rows, std::size_t ld);

// Raises basis_norm to the largest absolute row sum of count basis rows (row
// r at rows + r * ld, k values): each row's absolute values added in column
// order, exactly as a loop over the rows one at a time adds them, but
// several rows at a time, so the chains of additions of different rows
// overlap.
void add_cr_row_norm(const double* rows, std::size_t count, std::size_t ld, std::size_t k, double& basis_norm);

// The steps after the pass over the rows: the penalty of the knots scaled
// by basis_norm (|X_raw|_inf) and the centring from the column sums of
// X_raw. Shared by the in-memory build and builds from data in blocks.
CentredCr centred_cr_from_sums(Vector knots, const Vector& col_sums, double basis_norm);

struct CrTermBlock {
  CrPredictor predictor;  // knots and centring Z; the block X = X_raw Z is written by write_term_block
  Matrix penalty;         // (k-1) x (k-1), Z' S_s Z
};

// CR term of x[:, col] (col < d, checked by the caller) with k knots.
Result<CrTermBlock> build_cr_term(const MatrixView& x, std::size_t col, std::size_t k);

// Z' S Z, multiplied as (Z' S) Z.
Matrix congruence(const Matrix& z, const Matrix& s);

}  // namespace zelvo
