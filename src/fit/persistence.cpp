// Model frame serialization (implementation in progress).
#include "fit/persistence.hpp"

namespace zelvo {

Result<std::vector<std::uint8_t>> serialize(const FittedGam&) {
  return ZelvoError::invalid_parameter("serialize: not implemented");
}
Result<FittedGam> deserialize(const std::uint8_t*, std::size_t) {
  return ZelvoError::invalid_parameter("FittedGam::deserialize: not implemented");
}

}  // namespace zelvo
