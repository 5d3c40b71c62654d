// The serialized model frame: 17-byte header ("ZELVO", format version,
// body length, little-endian) and a JSON body holding every FittedGam field.
// A frame is untrusted input: deserialize refuses anything inconsistent with
// an InvalidParameter error and never reads out of bounds. Besides the header
// and JSON checks ("FittedGam::deserialize: ..."), a well-formed body whose
// stored extents disagree (matrix shapes against knot counts, column ranges
// against term widths, beta and vcov against the predictor's width, rho,
// lambda and edf_per_term lengths) is refused with
// "FittedGam::deserialize: inconsistent model: {what}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fit/fitted_gam.hpp"
#include "numerics/result.hpp"

namespace zelvo {

inline constexpr std::size_t kHeaderLen = 17;
inline constexpr std::uint32_t kFormatVersion = 1;

Result<std::vector<std::uint8_t>> serialize(const FittedGam& fit);
Result<FittedGam> deserialize(const std::uint8_t* data, std::size_t size);

}  // namespace zelvo
