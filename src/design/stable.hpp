// Stable reparameterisation of a CR term: the centred basis rotated by the
// eigenvectors of the term's penalty, so the penalty becomes diagonal with
// its eigenvalues in descending order and the unpenalised directions last.
// Same function space as "cr", better conditioned penalised systems.
#pragma once

#include <cstddef>

#include "design/design.hpp"
#include "design/predictor.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

struct StableReparam {
  Matrix reparam_v;  // m x m, column i the eigenvector of the i-th largest eigenvalue
  Matrix penalty;    // (V' P) V, diagonal up to rounding, non-increasing

  // From the inner penalty P (must be m x m, else InvalidParameter
  // "StableReparam: inner_penalty must be ({m}, {m}); got ({rows}, {cols})").
  // A failed eigen-decomposition is Linalg "eigh failed in StableReparam: {linalg text}".
  static Result<StableReparam> compute(const Matrix& inner_penalty, std::size_t m);
};

struct CrStableTermBlock {
  CrStablePredictor predictor;  // knots, centring Z, reparam_v V; block (X_raw Z) V written by write_term_block
  Matrix penalty;               // (k-1) x (k-1), (V' P) V with P = Z' S_s Z
};

// CR-stable term of x[:, col] (col < d, checked by the caller) with k knots.
Result<CrStableTermBlock> build_cr_stable_term(const MatrixView& x, std::size_t col, std::size_t k);

}  // namespace zelvo
