// Values of a smoothing-parameter criterion at one point.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "numerics/matrix.hpp"
#include "numerics/parallel.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// V(rho) and its gradient.
struct RemlScore {
  double value = 0.0;
  Vector gradient;  // m
  // False when the inner fit behind value stopped short of its optimum (a
  // diverging or stalled solve): value is then not the criterion at that
  // point, and a search does not take it as a decrease.
  bool inner_converged = true;
};

// V, gradient and a symmetric m x m Hessian: what the outer optimiser consumes.
struct ScoreWithHessian {
  double value = 0.0;
  Vector gradient;  // m
  Matrix hessian;   // m x m, symmetric
};

// Columns `columns` of h, column j = (g(w + step e_j) - g(w - step e_j)) /
// (2 step), each g the gradient of a fresh evaluation at its own copy of w.
// The 2|columns| evaluations are independent and run in parallel (see
// parallel_fits); each
// writes its own slot and the columns are formed afterwards, so h is the
// same for any thread count. When evaluations fail, the error returned is
// that of the first in the order (first column +, first column -, ...).
// gradient must be safe to call from several threads at once.
template <class Gradient>
Status gradient_difference_columns(const VectorView& w, const std::vector<std::size_t>& columns, double step,
                                   Matrix& h, const Gradient& gradient) {
  std::vector<std::optional<RemlScore>> scores(2 * columns.size());
  ZELVO_TRY(parallel_fits(scores.size(), [&](std::size_t t) -> Status {
    Vector shifted = w.to_vector();
    const std::size_t j = columns[t / 2];
    shifted[j] = t % 2 == 0 ? w[j] + step : w[j] - step;
    ZELVO_TRY_ASSIGN(RemlScore score, gradient(shifted));
    scores[t] = std::move(score);
    return Ok{};
  }));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const Vector& plus = scores[2 * c]->gradient;
    const Vector& minus = scores[2 * c + 1]->gradient;
    for (std::size_t r = 0; r < h.rows(); ++r) h(r, columns[c]) = (plus[r] - minus[r]) / (2.0 * step);
  }
  return Ok{};
}

// Columns `columns` of h by forward differences from the gradient g0 at w:
// column j = (g(w + step e_j) - g0) / step, half the evaluations of the
// central form with an error of order step in place of step^2. Evaluation,
// order and failures as gradient_difference_columns.
template <class Gradient>
Status forward_difference_columns(const VectorView& w, const std::vector<std::size_t>& columns, double step,
                                  const Vector& centre_gradient, Matrix& h, const Gradient& gradient) {
  std::vector<std::optional<RemlScore>> scores(columns.size());
  ZELVO_TRY(parallel_fits(scores.size(), [&](std::size_t t) -> Status {
    Vector shifted = w.to_vector();
    shifted[columns[t]] = w[columns[t]] + step;
    ZELVO_TRY_ASSIGN(RemlScore score, gradient(shifted));
    scores[t] = std::move(score);
    return Ok{};
  }));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const Vector& plus = scores[c]->gradient;
    for (std::size_t r = 0; r < h.rows(); ++r) h(r, columns[c]) = (plus[r] - centre_gradient[r]) / step;
  }
  return Ok{};
}

// A Hessian built by differences is symmetrised as (H + H')/2.
inline void symmetrise(Matrix& h) {
  for (std::size_t i = 0; i < h.rows(); ++i)
    for (std::size_t j = i + 1; j < h.cols(); ++j) h(i, j) = h(j, i) = 0.5 * (h(i, j) + h(j, i));
}

}  // namespace zelvo
