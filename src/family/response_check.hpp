// Response-domain checks shared by every family that restricts y. Each scans
// y in row order and reports the first offending row (0-based) as
// InvalidParameter, naming the family by its display name.
#pragma once

#include <string_view>

#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Rejects y < 0 ("{name} requires y ≥ 0; ..."); NaN passes.
Status check_response_nonnegative(std::string_view name, const VectorView& y);
// Rejects y <= 0 ("{name} requires y > 0; ..."); NaN passes.
Status check_response_positive(std::string_view name, const VectorView& y);
// Rejects anything outside [0, 1] ("{name} requires y in [0, 1]; ..."); NaN fails.
Status check_response_unit_interval(std::string_view name, const VectorView& y);

}  // namespace zelvo
