/*
 * Writes the model matrix as an intercept column followed by each term's block side by side, and
 * places a term's penalty into the full p x p coefficient space at its block's offset. Both
 * single_smooth_design overloads give the one term the block starting at column 1; the view
 * overload assembles the matrix and then hands it to the matrix overload.
 */
#include "design/assemble.hpp"

#include <cassert>

#include "design/term_blocks.hpp"

namespace zelvo {

Matrix assemble_model_matrix(const std::vector<const Predictor*>& terms, const std::vector<MatrixView>& inputs,
                             std::size_t num_rows) {
  assert(terms.size() == inputs.size());
  // p starts at 1 for the intercept: widths 5 and 3 give p = 9, with blocks starting at columns 1
  // and 6.
  std::size_t p = 1;
  for (const Predictor* term : terms) p += term_block_width(*term);
  // Every entry is written below: column 0 here, each block by its term.
  Matrix out = Matrix::uninitialised(num_rows, p);
  if (num_rows == 0) return out;  // no storage to offset into
  for (std::size_t r = 0; r < num_rows; ++r) out(r, 0) = 1.0;
  std::size_t start = 1;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    assert(inputs[t].rows == num_rows);
    // The block begins at column start of the first row, and p is passed as the stride between
    // rows.
    write_term_block(*terms[t], inputs[t], out.data() + start, p);
    start += term_block_width(*terms[t]);
  }
  return out;
}

Matrix embed_penalty(const MatrixView& term_penalty, std::size_t start, std::size_t p) {
  assert(start + term_penalty.rows <= p && term_penalty.rows == term_penalty.cols);
  Matrix out(p, p, 0.0);
  for (std::size_t r = 0; r < term_penalty.rows; ++r) {
    for (std::size_t c = 0; c < term_penalty.cols; ++c) out(start + r, start + c) = term_penalty(r, c);
  }
  return out;
}

Design single_smooth_design(Predictor predictor, const Matrix& term_penalty, const MatrixView& x) {
  Matrix model_matrix = assemble_model_matrix({&predictor}, {x}, x.rows);
  return single_smooth_design(std::move(predictor), term_penalty, std::move(model_matrix));
}

Design single_smooth_design(Predictor predictor, const Matrix& term_penalty, Matrix model_matrix) {
  Design design;
  design.model_matrix = std::move(model_matrix);
  const std::size_t p = design.model_matrix.cols();
  design.penalties.push_back(embed_penalty(term_penalty, 1, p));
  const auto [rank, log_det] = term_penalty_rank_logdet(predictor, term_penalty);
  design.penalty_ranks.push_back(rank);
  design.penalty_log_dets.push_back(log_det);
  // The null dimension counts the intercept plus the term's unpenalised directions: p = 10 with
  // rank 8 gives 2.
  design.penalty_null_dim = p - rank;
  design.predictor = std::move(predictor);
  return design;
}

}  // namespace zelvo
