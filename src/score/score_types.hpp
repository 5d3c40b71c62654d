// Values of a smoothing-parameter criterion at one point.
#pragma once

#include "numerics/matrix.hpp"

namespace zelvo {

// V(rho) and its gradient.
struct RemlScore {
  double value = 0.0;
  Vector gradient;  // m
};

// V, gradient and a symmetric m x m Hessian: what the outer optimiser consumes.
struct ScoreWithHessian {
  double value = 0.0;
  Vector gradient;  // m
  Matrix hessian;   // m x m, symmetric
};

}  // namespace zelvo
