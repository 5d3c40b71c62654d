// Values of a smoothing-parameter criterion at one point.
#pragma once

#include <cstddef>

#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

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

// Column j of h = (g(w + step e_j) - g(w - step e_j)) / (2 step), each g the
// gradient of a fresh evaluation; w is restored before returning.
template <class Gradient>
Status gradient_difference_column(Vector& w, std::size_t j, double step, Matrix& h, const Gradient& gradient) {
  const double base = w[j];
  w[j] = base + step;
  ZELVO_TRY_ASSIGN(const RemlScore plus, gradient(w));
  w[j] = base - step;
  ZELVO_TRY_ASSIGN(const RemlScore minus, gradient(w));
  w[j] = base;
  for (std::size_t r = 0; r < h.rows(); ++r) h(r, j) = (plus.gradient[r] - minus.gradient[r]) / (2.0 * step);
  return Ok{};
}

// A Hessian built by differences is symmetrised as (H + H')/2.
inline void symmetrise(Matrix& h) {
  for (std::size_t i = 0; i < h.rows(); ++i)
    for (std::size_t j = i + 1; j < h.cols(); ++j) h(i, j) = h(j, i) = 0.5 * (h(i, j) + h(j, i));
}

}  // namespace zelvo
