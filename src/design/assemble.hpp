// Assembly shared by every design builder and by evaluate_predictor: the
// model matrix [1 | block_0 | block_1 | ...] and penalties embedded in the
// full coefficient space.
#pragma once

#include <cstddef>
#include <vector>

#include "design/design.hpp"
#include "design/predictor.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

// n x (1 + sum of widths) matrix, column 0 all 1.0, block t written by
// write_term_block from *terms[t] evaluated at inputs[t] (each n rows). The
// term predictors must have passed validate_term_predictor.
Matrix assemble_model_matrix(const std::vector<const Predictor*>& terms, const std::vector<MatrixView>& inputs,
                             std::size_t num_rows);

// p x p zero matrix with term_penalty (w x w) in rows and columns [start, start + w).
Matrix embed_penalty(const MatrixView& term_penalty, std::size_t start, std::size_t p);

// A design of one term (columns 1 .. p-1) with one penalty: model matrix from
// the predictor at x, the term penalty embedded, its rank and log
// pseudo-determinant, penalty_null_dim = p - rank.
Design single_smooth_design(Predictor predictor, const Matrix& term_penalty, const MatrixView& x);
// The same around a model matrix already built (its rows exactly those
// assemble_model_matrix gives for the predictor).
Design single_smooth_design(Predictor predictor, const Matrix& term_penalty, Matrix model_matrix);

}  // namespace zelvo
