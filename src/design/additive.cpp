#include "design/term_spec.hpp"

namespace zelvo {

Result<Design> build_additive_design(const MatrixView& x, const std::vector<TermSpec>& terms) {
  return ZelvoError::invalid_parameter("build_additive_design: not yet implemented");
}

}  // namespace zelvo
