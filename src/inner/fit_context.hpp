// FitContext: the fixed inputs that every inner fit and every criterion
// evaluation of one fit read. Built once per fit by the driver, dropped when
// the fit returns; nothing below the driver modifies it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "design/penalty_group.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

struct InnerSettings {
  std::size_t max_iterations = 50;
  double tolerance = 1e-9;
};

struct FitContext {
  Matrix model_matrix;                 // n x p
  Vector y;                            // n
  std::optional<Vector> weights;       // absent: every weight is 1
  std::vector<Matrix> penalties;       // m, each p x p
  std::vector<std::size_t> penalty_ranks;
  std::vector<double> penalty_log_dets;
  std::size_t penalty_null_dim = 0;
  std::vector<PenaltyGroup> penalty_groups;  // overlapping penalties (tensor terms), from the design
  InnerSettings inner_settings;
  std::optional<Vector> initial_eta;   // warm start; the drivers leave it absent
  // Gaussian only: X'WX and X'Wy, computed once before the outer loop.
  std::optional<Matrix> gram;
  std::optional<Vector> gram_rhs;
};

}  // namespace zelvo
