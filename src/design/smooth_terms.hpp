// Builders of the smooth term kinds beyond the plain cubic regression
// spline: the cyclic spline, smooths with a by variable (numeric or
// factor), random slopes and factor-smooth interactions. Each returns the
// term's predictor and its term penalties (block width square, in
// smoothing-parameter order); the model-matrix block is written from the
// predictor by write_term_block, so builder and prediction share one path.
#pragma once

#include <cstddef>
#include <vector>

#include "design/predictor.hpp"
#include "design/term_spec.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

struct SmoothTermBlock {
  Predictor predictor;
  std::vector<Matrix> penalties;
};

// Cyclic term of x[:, col]: knots from cc_knots, penalty scaled to the
// basis as for cr ((|X_raw|_inf^2 / |S_raw|_inf) S_raw), centred by the
// sum-to-zero transform of the basis column sums. Knot and period errors
// (InvalidParameter) are returned unchanged.
Result<SmoothTermBlock> build_cc_term(const MatrixView& x, std::size_t col, std::size_t k, const Period& period);

// A by term (numeric or factor by) or a factor-smooth interaction. Columns
// are checked by the caller. InvalidParameter when the by or group column
// holds NaN, or from the smooth's knots.
Result<SmoothTermBlock> build_by_term(const MatrixView& x, const ByTerm& term);
Result<SmoothTermBlock> build_fs_term(const MatrixView& x, const FsTerm& term);

// Thin-plate regression spline of columns col_a and col_b (basis/
// tp_spline.hpp): the basis is built on the distinct points of the two
// columns, or on a seeded subset of kTpMaxPoints of them when there are
// more (the points are stored in the predictor). Raw basis [1, a, b,
// kernel functions]; the penalty on the kernel functions is scaled to the
// basis by (largest squared row norm of the kernel block) / (largest
// penalty eigenvalue), both unchanged by a rotation of the coordinates, and
// the whole is centred by the sum-to-zero transform of the basis column
// sums. InvalidParameter for a non-finite value, k < 4, k above the number
// of distinct points, or points on one line.
Result<SmoothTermBlock> build_tp_term(const MatrixView& x, const TpTerm& term);

// U0 U0' for the orthonormal eigenvectors U0 of s (symmetric) whose
// eigenvalues are at or below 1e-10 max(largest, 1): a penalty on exactly
// the directions s leaves unpenalised. The zero matrix when s has none.
Matrix null_space_penalty(const Matrix& s);

}  // namespace zelvo
