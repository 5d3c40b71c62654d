#include "design/predictor.hpp"

namespace zelvo {

Result<Matrix> evaluate_predictor(const Predictor& predictor, const MatrixView& x) {
  return ZelvoError::invalid_parameter("evaluate_predictor: not yet implemented");
}

}  // namespace zelvo
