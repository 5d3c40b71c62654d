// Sums over one block of rows whose model-matrix rows are built on the fly
// from the block's raw covariates by the design's predictor: the pieces a
// chunked or partitioned fit adds up, block by block, instead of holding the
// n x p model matrix. The block's own X (b x p) lives only inside the call.
#pragma once

#include <cstddef>
#include <optional>

#include "design/predictor.hpp"
#include "fit/fit_typed.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// The raw data of a block; weights and offset absent mean 1 and 0.
struct RowBlock {
  MatrixView x;  // b x d covariates
  VectorView y;  // b
  std::optional<VectorView> weights;
  std::optional<VectorView> offset;
};

// What a Gaussian fit needs from the rows: X'WX, X'W(y - o), (y - o)'W(y - o).
struct GaussianSums {
  Matrix gram;
  Vector cross;
  double response_ss = 0.0;
};

// One PIRLS pass over the block at beta (eta = X beta + o), or, without
// beta, at the start eta = g(initial mean of y): the deviance sum, whether
// every eta, mu and unit deviance was finite, and X'WX and X'W(z - o) at the
// working weights and responses there.
struct PirlsSums {
  Matrix gram;
  Vector cross;
  double deviance = 0.0;
  bool finite = true;
};

// InvalidParameter when the block's lengths disagree or the predictor cannot
// read x (the predictor's own messages).
Result<GaussianSums> block_gaussian_sums(const Predictor& predictor, const RowBlock& block);
Result<PirlsSums> block_pirls_sums(StandardFamily family, const Predictor& predictor, const RowBlock& block,
                                   const Vector* beta);

// eta = X beta + o over the block (offset absent: 0). InvalidParameter when
// beta does not have one entry per model-matrix column or the offset's length
// is not the block's.
Result<Vector> block_linear_predictor(const Predictor& predictor, const MatrixView& x, const VectorView& beta,
                                      const std::optional<VectorView>& offset);

// X' diag(w) X over the block for weights of any sign (weighted_gram_cross's
// rules) and, with z, X' diag(w) z in cross.
struct WeightedGram {
  Matrix gram;
  Vector cross;
};
Result<WeightedGram> block_weighted_gram(const Predictor& predictor, const MatrixView& x, const VectorView& w,
                                         const std::optional<VectorView>& z);

// Per-row products over the block, x_i the model-matrix rows: quad_i =
// x_i' M x_i (M p x p) and lin(c, i) = x_i' D[:, c] (D p x k; lin is k x b).
struct RowProducts {
  Vector quad;
  Matrix lin;
};
Result<RowProducts> block_row_products(const Predictor& predictor, const MatrixView& x, const Matrix& m,
                                       const Matrix& d);

// The model-matrix rows of the block (b x p).
Result<Matrix> block_model_rows(const Predictor& predictor, const MatrixView& x);

}  // namespace zelvo
