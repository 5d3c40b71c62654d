// Prediction and inference on a FittedGam (implementation in progress).
#include "fit/predict.hpp"

namespace zelvo {

Result<Matrix> evaluate_lpmatrix(const FittedGam&, const MatrixView&) {
  return ZelvoError::invalid_parameter("evaluate_lpmatrix: not implemented");
}
Result<Vector> predict(const FittedGam&, const MatrixView&) {
  return ZelvoError::invalid_parameter("predict: not implemented");
}
Result<Vector> predict_response(const FittedGam&, const MatrixView&) {
  return ZelvoError::invalid_parameter("predict_response: not implemented");
}
std::vector<std::pair<std::size_t, std::size_t>> term_col_ranges(const FittedGam&) { return {}; }
Result<IntervalResult> predict_ci(const FittedGam&, const MatrixView&, double, std::string_view) {
  return ZelvoError::invalid_parameter("predict_ci: not implemented");
}
Result<IntervalResult> predict_diff(const FittedGam&, const MatrixView&, const MatrixView&, double) {
  return ZelvoError::invalid_parameter("predict_diff: not implemented");
}
Matrix vcov(const FittedGam& fit) { return fit.vcov; }
double normal_quantile(double) { return 0.0; }

}  // namespace zelvo
