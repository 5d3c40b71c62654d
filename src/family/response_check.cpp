/*
 * Scans a response vector in row order and turns the first value outside a family's domain into an
 * InvalidParameter error. The message names the family, the requirement, the offending value and
 * its 0-based row.
 */
#include "family/response_check.hpp"

#include <cstdint>
#include <string>

#include "numerics/format.hpp"

namespace zelvo {
namespace {

ZelvoError response_error(std::string_view name, std::string_view requirement, double y, std::size_t row) {
  std::string message(name);
  message += " requires ";
  message += requirement;
  message += "; got y=" + format_number(y) + " at row " + format_number(std::uint64_t{row});
  return ZelvoError::invalid_parameter(std::move(message));
}

}  // namespace

Status check_response_nonnegative(std::string_view name, const VectorView& y) {
  for (std::size_t i = 0; i < y.size; ++i) {
    if (y[i] < 0.0) return response_error(name, "y ≥ 0", y[i], i);
  }
  return Ok{};
}

Status check_response_positive(std::string_view name, const VectorView& y) {
  for (std::size_t i = 0; i < y.size; ++i) {
    if (y[i] <= 0.0) return response_error(name, "y > 0", y[i], i);
  }
  return Ok{};
}

Status check_response_unit_interval(std::string_view name, const VectorView& y) {
  for (std::size_t i = 0; i < y.size; ++i) {
    // Written as a negated conjunction so that a NaN, for which both comparisons are false, is
    // rejected; the < and <= tests above let NaN through.
    if (!(y[i] >= 0.0 && y[i] <= 1.0)) return response_error(name, "y in [0, 1]", y[i], i);
  }
  return Ok{};
}

}  // namespace zelvo
