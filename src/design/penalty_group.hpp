// Penalties that share coefficients. A tensor term puts its two penalties on
// one block, so the log pseudo-determinant of S_lambda is not the sum of
// their separate ones; the criterion instead works with their weighted sum
// on the range space of S_1 + S_2, whose dimension does not depend on the
// smoothing parameters. Penalties on disjoint blocks belong to no group.
#pragma once

#include <cstddef>
#include <vector>

#include "numerics/matrix.hpp"

namespace zelvo {

struct PenaltyGroup {
  std::vector<std::size_t> members;       // indices into the design's penalties, ascending
  std::size_t first_col = 0;              // the shared block: columns [first_col, first_col + num_cols)
  std::size_t num_cols = 0;
  std::size_t rank = 0;                   // rank of the unweighted sum of the members
  // U' S_j U (rank x rank) per member, U an orthonormal basis of the sum's
  // range; empty when that basis could not be computed.
  std::vector<Matrix> range_penalties;
};

// The group of the term penalties (each w x w, w > 0, at least two) that
// share the block starting at column first_col, their indices in the
// design starting at first_member. The rank follows the design's rank rule
// (eigenvalues above 1e-10 max(largest, 1)). Should the eigen-decomposition
// fail (not expected for finite penalties) range_penalties stays empty and
// the criterion built on the group is NaN, as with penalty_rank_logdet.
PenaltyGroup build_penalty_group(const std::vector<Matrix>& term_penalties, std::size_t first_member,
                                 std::size_t first_col);

}  // namespace zelvo
