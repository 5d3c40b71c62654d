// The one code path that writes a term's model-matrix columns. The design
// builders and evaluate_predictor both go through it (same functions, same
// products in the same order, same row chunks), so a model matrix rebuilt
// at the training x equals the fitted one bit for bit.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "design/predictor.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Checks a term predictor (Cr, Re, CrStable, Tensor or Linear) before any of its
// arrays is read: stored knots (CR messages, or "invalid stored knots_a" /
// "invalid stored knots_b" for a tensor), the tensor's columns against the
// width of x, and the shapes of the stored matrices against each other (a
// predictor may come from a damaged or hand-made frame). An Additive
// predictor is not a term. Failures are InvalidParameter.
Status validate_term_predictor(const Predictor& term, const MatrixView& x);

// Number of model-matrix columns a validated term predictor writes.
std::size_t term_block_width(const Predictor& term);

// Writes the n x w block of a validated term predictor at x (n x d; Cr, Re
// and CrStable read column 0, a Tensor its col_a and col_b) into out, row r
// starting at out + r * ld. Only out's w columns of each row are written.
void write_term_block(const Predictor& term, const MatrixView& x, double* out, std::size_t ld);

// Centres raw basis rows in place: row r holds the k raw values at
// rows + r * ld and receives its k - 1 centred values one column to the
// right (rows + r * ld + 1); the first column is left for the caller. The
// rows are centred in the same chunks and by the same products as
// write_term_block's, so the result is the cr block it writes, bit for bit.
// Stops early, leaving the rows unfinished, when the computation is being
// cancelled (numerics/cancel.hpp): the caller must check before using them.
void centre_raw_cr_rows(const Matrix& centring, std::size_t num_rows, double* rows, std::size_t ld);

// A one-column view of column col of x.
MatrixView column_view(const MatrixView& x, std::size_t col);

// The input a term predictor of an additive model reads, given the columns
// it uses (cols_used, non-empty): the whole x for a tensor (which reads its
// own columns), the two columns (x, by variable) for a by term, the two
// covariates of a thin-plate term, else the single column cols[0].
MatrixView term_input(const MatrixView& x, const Predictor& term, const std::vector<std::size_t>& cols);

// "({rows}, {cols})", the shape form used in messages.
std::string shape_text(std::size_t rows, std::size_t cols);

}  // namespace zelvo
