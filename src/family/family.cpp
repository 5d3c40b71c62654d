/*
 * Prints the internal-assertion message to standard error, then aborts the process without
 * returning.
 */
#include "family/family.hpp"

#include <cstdio>
#include <cstdlib>

namespace zelvo {

void shape_gradient_unavailable() {
  std::fputs(
      "eval_grad_frozen_beta called for a family without analytic_shape_score_gradient — gate this with "
      "has_analytic_shape_grad in the caller.\n",
      stderr);
  std::abort();
}

}  // namespace zelvo
