// Helpers shared by the prediction and interval code.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "fit/fitted_gam.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo::detail {

// Every fit assembled by the drivers (or read from a frame) has a model
// matrix as wide as beta; a hand-made record that does not is refused here
// rather than read out of bounds. "{op}: model matrix has {w} columns but
// beta has {p} entries". With with_vcov, vcov must also be p x p:
// "{op}: vcov is {r} x {c} but beta has {p} entries".
Status check_coefficient_shapes(const FittedGam& fit, std::size_t width, std::string_view op, bool with_vcov = false);

// The offset length check of the prediction operations (nothing to check
// without an offset).
Status check_prediction_offset(std::size_t num_rows, const std::optional<VectorView>& offset);

// eta += offset, when there is one.
void add_prediction_offset(Vector& eta, const std::optional<VectorView>& offset);

// eta_r = sum_j X[r][j] * beta_j, accumulated in column order.
Vector linear_predictor(const Matrix& x, const Vector& beta);

}  // namespace zelvo::detail
