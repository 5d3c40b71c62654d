#include "transform/sum_to_zero.hpp"

#include <cassert>
#include <cmath>

namespace zelvo {

namespace {
// |c| below the f64 epsilon (2^-52) counts as a zero constraint vector.
constexpr double kZeroConstraintNorm = 2.220446049250313e-16;
}  // namespace

Matrix sum_to_zero_transform(const VectorView& c) {
  const std::size_t k = c.size;
  assert(k >= 1);
  Matrix z(k, k - 1, 0.0);
  double s = 0.0;
  for (std::size_t j = 0; j < k; ++j) s += c[j] * c[j];
  const double norm = std::sqrt(s);
  if (norm < kZeroConstraintNorm) {
    for (std::size_t j = 0; j + 1 < k; ++j) z(j, j) = 1.0;
    return z;
  }
  // v = c + sign(c_0) |c| e_0 (the sign of +-0 counted as positive), H = I - 2 v v'/(v'v).
  Vector v = c.to_vector();
  v[0] = (c[0] >= 0.0) ? c[0] + norm : c[0] - norm;
  double q = 0.0;
  for (double vj : v) q += vj * vj;
  const double two_over_q = 2.0 / q;
  for (std::size_t m = 0; m < k; ++m) {
    const double scaled = v[m] * two_over_q;
    for (std::size_t i = 0; i + 1 < k; ++i) z(m, i) = (m == i + 1 ? 1.0 : 0.0) - scaled * v[i + 1];
  }
  return z;
}

}  // namespace zelvo
