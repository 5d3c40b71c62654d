// Typed fit driver (being written).
#include "fit/fit_typed.hpp"

namespace zelvo {

Status check_fit_request(StandardFamily, std::size_t, const VectorView&, const std::optional<VectorView>&) {
  return Ok{};
}

Result<FittedGam> fit_typed(StandardFamily, Design, std::size_t, const VectorView&,
                            const std::optional<VectorView>&) {
  return ZelvoError::invalid_parameter("fit_typed is not available yet");
}

}  // namespace zelvo
