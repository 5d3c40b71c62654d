/*
 * Entry checks on what comes with the response: the offset length, finite data and the criterion
 * name. Each returns Ok or the first InvalidParameter it meets, so callers chain them with
 * ZELVO_TRY and stop at the first failure.
 */
#include "fit/fit_options.hpp"

#include <cmath>
#include <string>

#include "numerics/format.hpp"

namespace zelvo {
namespace {

// Scans from row 0 and returns at the first NaN or infinity, so only one row is ever reported; an
// empty vector passes.
Status check_finite(const char* name, const VectorView& values) {
  for (std::size_t i = 0; i < values.size; ++i) {
    if (!std::isfinite(values[i])) {
      return ZelvoError::invalid_parameter(std::string(name) + " must be finite; got " + format_number(values[i]) +
                                           " at row " + format_number(std::uint64_t{i}));
    }
  }
  return Ok{};
}

}  // namespace

Status check_offset_length(std::size_t n_rows, const std::optional<VectorView>& offset) {
  // An absent offset passes whatever n_rows is; an offset of 99 values against 100 rows fails.
  if (!offset || offset->size == n_rows) return Ok{};
  return ZelvoError::invalid_parameter("offset length must match x rows; got offset.len()=" +
                                       format_number(std::uint64_t{offset->size}) +
                                       ", x.nrows()=" + format_number(std::uint64_t{n_rows}));
}

Status check_finite_data(const VectorView& y, const std::optional<VectorView>& weights,
                         const std::optional<VectorView>& offset) {
  // y goes first, so a row that is bad in y and in the weights is reported against y.
  ZELVO_TRY(check_finite("y", y));
  if (weights) ZELVO_TRY(check_finite("weights", *weights));
  if (offset) ZELVO_TRY(check_finite("offset", *offset));
  return Ok{};
}

Result<Criterion> criterion_from_name(std::string_view name) {
  // The comparison is exact and case-sensitive, so "reml" is refused.
  if (name == "REML") return Criterion::Reml;
  if (name == "ML") return Criterion::Ml;
  return ZelvoError::invalid_parameter("method must be \"REML\" or \"ML\"; got " + quoted(name));
}

}  // namespace zelvo
