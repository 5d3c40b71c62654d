// The built design of one fit: model matrix with the intercept in column 0,
// one embedded p x p penalty per smoothing parameter with its rank and log
// pseudo-determinant, and the predictor that rebuilds the model matrix.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "design/local_rows.hpp"
#include "design/penalty_group.hpp"
#include "design/predictor.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

struct Design {
  Predictor predictor;
  std::vector<Matrix> penalties;             // each p x p, zero outside its term's block
  std::vector<std::size_t> penalty_ranks;
  std::vector<double> penalty_log_dets;      // at unit smoothing parameter
  Matrix model_matrix;                       // n x p, column 0 all ones
  std::size_t penalty_null_dim = 0;          // p - rank of the summed penalties
  // Penalties that overlap (a tensor term's pair); every penalty not listed
  // here has its non-zero rows and columns disjoint from all the others.
  std::vector<PenaltyGroup> penalty_groups;
  // The model matrix in local form, for the passes that form X'WX from it;
  // null when a term has none.
  std::shared_ptr<const LocalRows> local_rows;
};

// An eigenvalue of a penalty counts towards its rank when it exceeds
// kPenaltyRankTol * max(largest eigenvalue, 1).
constexpr double kPenaltyRankTol = 1e-10;

// (rank, log pseudo-determinant) of a symmetric matrix: eigenvalues above
// kPenaltyRankTol * max(largest, 1) count, their logs summed in ascending order.
// Should the eigen-decomposition fail (not expected for the finite penalties
// built here) the result is (0, NaN), which makes any criterion using it NaN.
std::pair<std::size_t, double> penalty_rank_logdet(const MatrixView& s);

// The same for the penalty block of one term (embedding a block in zeros
// changes neither). A random-effect ridge is the identity on its L levels:
// rank L and log pseudo-determinant 0, known without a decomposition, which
// for thousands of levels would dominate the whole fit.
std::pair<std::size_t, double> term_penalty_rank_logdet(const Predictor& term, const MatrixView& block);

// [1 | X].
Matrix with_intercept(const MatrixView& x);

// S_lambda = sum_j exp(rho_j) S_j, accumulated in penalty order.
Matrix penalty_sum(const std::vector<Matrix>& penalties, const VectorView& rho);
// The same for p x p penalties, where the list may be empty (a model of
// parametric terms only): then the p x p zero matrix.
Matrix penalty_sum(const std::vector<Matrix>& penalties, const VectorView& rho, std::size_t p);

// Design "cr": [1 | cr basis of x[:,0] centred], one scaled penalty.
Result<Design> build_cr_design(const MatrixView& x, std::size_t k);
// Design "re": [1 | indicators of x[:,0]], penalty diag(0, 1, ..., 1).
Result<Design> build_re_design(const MatrixView& x);
// Design "cr_stable": "cr" rotated by the eigenvectors of its penalty.
Result<Design> build_cr_stable_design(const MatrixView& x, std::size_t k);

}  // namespace zelvo
