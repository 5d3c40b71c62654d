// Prediction and inference on a FittedGam: lpmatrix, linear predictor,
// response scale, term column ranges, Wald intervals, contrasts, covariance.
// All operations only read the fit.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "fit/fitted_gam.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

Result<Matrix> evaluate_lpmatrix(const FittedGam& fit, const MatrixView& x_new);
// offset (n_new values, optional) is added to X beta on the link scale,
// before the inverse link; its length must match the rows of x_new: "offset
// length must match x_new rows; got offset.len()={len}, x_new.nrows()={n}".
Result<Vector> predict(const FittedGam& fit, const MatrixView& x_new, const std::optional<VectorView>& offset = {});
Result<Vector> predict_response(const FittedGam& fit, const MatrixView& x_new,
                                const std::optional<VectorView>& offset = {});
std::vector<std::pair<std::size_t, std::size_t>> term_col_ranges(const FittedGam& fit);

// A fit of a family with several linear predictors (fit.extra_predictors
// not empty) holds them one after another in beta and vcov. These give
// predictor k (0-based, k < num_linear_predictors): its model matrix at new
// x, its columns [first, last) in the joint beta, and the term ranges
// inside its own model matrix. InvalidParameter for k out of range, or a
// predictor whose width is not known from its terms.
std::size_t num_linear_predictors(const FittedGam& fit);
Result<Matrix> evaluate_lpmatrix_of(const FittedGam& fit, std::size_t k, const MatrixView& x_new);
Result<std::pair<std::size_t, std::size_t>> predictor_coef_range(const FittedGam& fit, std::size_t k);
Result<std::vector<std::pair<std::size_t, std::size_t>>> predictor_term_col_ranges(const FittedGam& fit,
                                                                                   std::size_t k);

struct IntervalResult {
  Vector mean;  // or the contrast, for predict_diff
  Vector lo;
  Vector hi;
};

// scale is "link" or "response"; 0 < level < 1. The standard error of a
// row is sqrt(x'Vx): 0 for a zero variance (or one negative by rounding
// only), NaN for a NaN variance (a fit without a scale estimate) or one
// negative beyond rounding, whose bounds are then NaN. A level so close to 1 that
// (level + 1) * 0.5 rounds to exactly 1 has no finite multiplier and is
// refused with the same message as level = 1. An offset shifts the mean and
// both bounds on the link scale (it carries no uncertainty).
Result<IntervalResult> predict_ci(const FittedGam& fit, const MatrixView& x_new, double level, std::string_view scale,
                                  const std::optional<VectorView>& offset = {});
// Contrast X_a beta - X_b beta on the link scale; a one-row side broadcasts.
Result<IntervalResult> predict_diff(const FittedGam& fit, const MatrixView& x_a, const MatrixView& x_b, double level);
// The dense covariance, formed from level_vcov when the fit keeps it factored.
Matrix vcov(const FittedGam& fit);

// Acklam's rational approximation, no refinement step. Requires 0 < p < 1;
// returns NaN for any other p (callers pass only checked levels).
double normal_quantile(double p);

}  // namespace zelvo
