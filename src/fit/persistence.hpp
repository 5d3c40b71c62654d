// The serialized model frame: 17-byte header ("ZELVO", format version,
// body length, little-endian) and a JSON body holding every FittedGam field.
// A frame is untrusted input: deserialize refuses anything inconsistent with
// an InvalidParameter error and never reads out of bounds.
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
