/*
 * Computes predictions of a fitted model on new rows, and locates the separate linear predictors
 * of a multi-predictor fit. predict first checks the offset length, evaluates the model matrix
 * from fit.predictor, checks its width (and the fit's predictor count) against beta, then forms X
 * beta plus the offset; predict_response applies the inverse link on top. For a fit with several
 * predictors, predictor k is the main predictor for k = 0 and extra_predictors[k - 1] otherwise,
 * and its coefficients are the slice after the widths of predictors 0 to k - 1.
 */
#include "fit/predict.hpp"

#include <string>
#include <variant>

#include "family/link.hpp"
#include "fit/predict_internal.hpp"
#include "numerics/format.hpp"

namespace zelvo {

namespace detail {

Status check_coefficient_shapes(const FittedGam& fit, std::size_t width, std::string_view op, bool with_vcov) {
  // A multi-predictor beta spans all predictors, so no single model matrix can match it; these
  // fits are refused before any width check.
  if (!fit.extra_predictors.empty()) {
    return ZelvoError::invalid_parameter(std::string(op) + ": this fit has " +
                                         format_number(std::uint64_t{num_linear_predictors(fit)}) +
                                         " linear predictors; build each with predictor_lpmatrix(x, k) and its "
                                         "coefficients from predictor_coef_ranges()");
  }
  const std::size_t p = fit.beta.size();
  if (width != p) {
    return ZelvoError::invalid_parameter(std::string(op) + ": model matrix has " + format_number(std::uint64_t{width}) +
                                         " columns but beta has " + format_number(std::uint64_t{p}) + " entries");
  }
  // The dense vcov is checked only when asked for, and not when the covariance is held factored in
  // level_vcov.
  if (with_vcov && !fit.level_vcov && (fit.vcov.rows() != p || fit.vcov.cols() != p)) {
    return ZelvoError::invalid_parameter(std::string(op) + ": vcov is " + format_number(std::uint64_t{fit.vcov.rows()}) +
                                         " x " + format_number(std::uint64_t{fit.vcov.cols()}) + " but beta has " +
                                         format_number(std::uint64_t{p}) + " entries");
  }
  return Ok{};
}

Status check_prediction_offset(std::size_t num_rows, const std::optional<VectorView>& offset) {
  // An absent offset always passes; one of the wrong length fails before the model matrix is
  // evaluated.
  if (!offset || offset->size == num_rows) return Ok{};
  return ZelvoError::invalid_parameter("offset length must match x_new rows; got offset.len()=" +
                                       format_number(std::uint64_t{offset->size}) +
                                       ", x_new.nrows()=" + format_number(std::uint64_t{num_rows}));
}

void add_prediction_offset(Vector& eta, const std::optional<VectorView>& offset) {
  if (!offset) return;
  for (std::size_t r = 0; r < eta.size(); ++r) eta[r] += (*offset)[r];
}

Vector linear_predictor(const Matrix& x, const Vector& beta) {
  Vector eta(x.rows(), 0.0);
  for (std::size_t r = 0; r < x.rows(); ++r) {
    const double* row = x.row(r);
    double sum = 0.0;
    // Only beta.size() columns are summed, so callers check first that the matrix width equals
    // that count.
    for (std::size_t j = 0; j < beta.size(); ++j) sum += row[j] * beta[j];
    eta[r] = sum;
  }
  return eta;
}

}  // namespace detail

Result<Matrix> evaluate_lpmatrix(const FittedGam& fit, const MatrixView& x_new) {
  return evaluate_predictor(fit.predictor, x_new);
}

Result<Vector> predict(const FittedGam& fit, const MatrixView& x_new, const std::optional<VectorView>& offset) {
  ZELVO_TRY(detail::check_prediction_offset(x_new.rows, offset));
  ZELVO_TRY_ASSIGN(const Matrix x, evaluate_lpmatrix(fit, x_new));
  // The shape check comes after evaluation because the width is only known from the evaluated
  // matrix.
  ZELVO_TRY(detail::check_coefficient_shapes(fit, x.cols(), "predict"));
  Vector eta = detail::linear_predictor(x, fit.beta);
  detail::add_prediction_offset(eta, offset);
  return eta;
}

Result<Vector> predict_response(const FittedGam& fit, const MatrixView& x_new,
                                const std::optional<VectorView>& offset) {
  ZELVO_TRY_ASSIGN(Vector mu, predict(fit, x_new, offset));
  // Each entry is mapped through the inverse of the fit's stored link, so eta on the Log link
  // becomes exp(eta).
  for (double& value : mu) value = apply_inverse_link(fit.link_kind, value);
  return mu;
}

std::vector<std::pair<std::size_t, std::size_t>> term_col_ranges(const FittedGam& fit) {
  if (const auto* additive = std::get_if<AdditivePredictor>(&fit.predictor.value)) return additive->term_col_ranges;
  // A predictor that is not additive gets one range starting at column 1 and ending at beta's
  // length.
  return {{1, fit.beta.size()}};
}

namespace {

const Predictor* predictor_at(const FittedGam& fit, std::size_t k) {
  if (k == 0) return &fit.predictor;
  // k past the last extra predictor gives null, which additive_at turns into an error.
  return k <= fit.extra_predictors.size() ? &fit.extra_predictors[k - 1] : nullptr;
}

Result<const AdditivePredictor*> additive_at(const FittedGam& fit, std::size_t k) {
  const Predictor* predictor = predictor_at(fit, k);
  if (predictor == nullptr) {
    return ZelvoError::invalid_parameter("predictor must be in [0, " +
                                         format_number(std::uint64_t{num_linear_predictors(fit)}) + "); got " +
                                         format_number(std::uint64_t{k}));
  }
  const auto* additive = std::get_if<AdditivePredictor>(&predictor->value);
  // The width of a predictor is read from its last term range, so a non-additive predictor or one
  // without ranges cannot be sized.
  if (additive == nullptr || additive->term_col_ranges.empty()) {
    return ZelvoError::invalid_parameter("linear predictor " + format_number(std::uint64_t{k}) +
                                         " of this fit has no term ranges to size it");
  }
  return additive;
}

}  // namespace

std::size_t num_linear_predictors(const FittedGam& fit) { return 1 + fit.extra_predictors.size(); }

Result<Matrix> evaluate_lpmatrix_of(const FittedGam& fit, std::size_t k, const MatrixView& x_new) {
  // The lookup only validates k and the predictor's kind; the result is discarded and the
  // predictor evaluated directly.
  ZELVO_TRY_ASSIGN(const AdditivePredictor* additive, additive_at(fit, k));
  (void)additive;
  return evaluate_predictor(*predictor_at(fit, k), x_new);
}

Result<std::pair<std::size_t, std::size_t>> predictor_coef_range(const FittedGam& fit, std::size_t k) {
  std::size_t first = 0;
  // Every predictor up to k is validated, since each earlier width shifts the start; widths 5 and
  // 3 give (0, 5) for k = 0 and (5, 8) for k = 1.
  for (std::size_t j = 0; j <= k; ++j) {
    ZELVO_TRY_ASSIGN(const AdditivePredictor* additive, additive_at(fit, j));
    const std::size_t width = additive->term_col_ranges.back().second;
    if (j == k) return std::make_pair(first, first + width);
    first += width;
  }
  return std::make_pair(first, first);
}

Result<std::vector<std::pair<std::size_t, std::size_t>>> predictor_term_col_ranges(const FittedGam& fit,
                                                                                   std::size_t k) {
  ZELVO_TRY_ASSIGN(const AdditivePredictor* additive, additive_at(fit, k));
  return additive->term_col_ranges;
}

}  // namespace zelvo
