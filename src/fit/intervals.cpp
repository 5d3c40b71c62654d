// Wald intervals for predictions and contrasts, the covariance copy and the
// normal quantile behind the interval multiplier.
#include <cmath>
#include <limits>
#include <string>

#include "family/link.hpp"
#include "fit/predict.hpp"
#include "fit/predict_internal.hpp"
#include "numerics/format.hpp"

namespace zelvo {

namespace {

// Acklam's rational approximation: central region coefficients a (numerator)
// and b (denominator), tail coefficients c and d.
constexpr double kA[6] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                          1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double kB[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                          6.680131188771972e+01,  -1.328068155288572e+01};
constexpr double kC[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                          -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr double kD[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                          3.754408661907416e+00};
// Lower tail for p < kPLow, central region for kPLow <= p <= kPHigh, upper tail above.
constexpr double kPLow = 0.02425;
constexpr double kPHigh = 1.0 - kPLow;

double tail(double q) {
  return (((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5]) /
         ((((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1.0);
}

ZelvoError level_error(double level) {
  return ZelvoError::invalid_parameter("level must be in (0, 1); got level=" + format_number(level));
}

// The multiplier z = normal_quantile((level + 1) * 0.5) for a level in (0, 1).
// A level within half an ulp of 1 makes the argument round to exactly 1,
// where the quantile is undefined; that level is refused like level = 1.
Result<double> interval_multiplier(double level) {
  if (!(level > 0.0 && level < 1.0)) return level_error(level);
  const double p = (level + 1.0) * 0.5;
  if (!(p < 1.0)) return level_error(level);
  return normal_quantile(p);
}

// A variance below zero by no more than kRoundingSlack * p * sum_ij |x_i V_ij
// x_j| is rounding of a zero variance (the bound of a length-p dot product).
constexpr double kRoundingSlack = 4.0 * std::numeric_limits<double>::epsilon();

// sqrt(var), or what a variance that is zero within rounding or not a
// variance at all gives (see standard_error).
double finish_standard_error(double var, double magnitude, std::size_t p) {
  if (var > 0.0) return std::sqrt(var);
  if (std::isfinite(magnitude) && var >= -kRoundingSlack * static_cast<double>(p) * magnitude) return 0.0;
  return std::numeric_limits<double>::quiet_NaN();
}

// se = sqrt(x' V x) with v = V x row by row, var accumulated in column
// order. A zero variance, or a negative one within rounding, gives 0; a NaN
// variance (a fit whose scale could not be estimated) or one negative beyond
// rounding gives NaN, so that such an interval never looks like a real one.
double standard_error(const Matrix& v, const double* x) {
  const std::size_t p = v.rows();
  double var = 0.0;
  double magnitude = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    const double* row = v.row(i);
    double vi = 0.0;
    double vi_abs = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      vi += row[j] * x[j];
      vi_abs += std::fabs(row[j] * x[j]);
    }
    var += x[i] * vi;
    magnitude += std::fabs(x[i]) * vi_abs;
  }
  return finish_standard_error(var, magnitude, p);
}

// The same from whichever form the fit holds its covariance in.
double standard_error(const FittedGam& fit, const double* x) {
  if (!fit.level_vcov) return standard_error(fit.vcov, x);
  double magnitude = 0.0;
  const double var = level_quadratic_form(*fit.level_vcov, x, magnitude);
  return finish_standard_error(var, magnitude, fit.level_vcov->num_coefs());
}

}  // namespace

double normal_quantile(double p) {
  // Outside (0, 1) (and for NaN) there is no quantile; callers never pass
  // such a p, and NaN keeps a violation visible without aborting the process.
  if (!(p > 0.0 && p < 1.0)) return std::numeric_limits<double>::quiet_NaN();
  if (p < kPLow) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= kPHigh) {
    const double q = p - 0.5;
    const double r = q * q;
    return (((((kA[0] * r + kA[1]) * r + kA[2]) * r + kA[3]) * r + kA[4]) * r + kA[5]) * q /
           (((((kB[0] * r + kB[1]) * r + kB[2]) * r + kB[3]) * r + kB[4]) * r + 1.0);
  }
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

Result<IntervalResult> predict_ci(const FittedGam& fit, const MatrixView& x_new, double level,
                                  std::string_view scale, const std::optional<VectorView>& offset) {
  if (scale != "link" && scale != "response") {
    return ZelvoError::invalid_parameter("scale must be 'link' or 'response', got " + quoted(scale));
  }
  ZELVO_TRY_ASSIGN(const double z, interval_multiplier(level));
  ZELVO_TRY(detail::check_prediction_offset(x_new.rows, offset));
  ZELVO_TRY_ASSIGN(const Matrix x, evaluate_lpmatrix(fit, x_new));
  ZELVO_TRY(detail::check_coefficient_shapes(fit, x.cols(), "predict_ci", true));
  IntervalResult out;
  out.mean = detail::linear_predictor(x, fit.beta);
  detail::add_prediction_offset(out.mean, offset);
  out.lo.resize(x.rows());
  out.hi.resize(x.rows());
  for (std::size_t r = 0; r < x.rows(); ++r) {
    const double se = standard_error(fit, x.row(r));
    out.lo[r] = out.mean[r] - se * z;
    out.hi[r] = se * z + out.mean[r];
  }
  if (scale == "response") {
    for (Vector* values : {&out.mean, &out.lo, &out.hi}) {
      for (double& value : *values) value = apply_inverse_link(fit.link_kind, value);
    }
  }
  return out;
}

Result<IntervalResult> predict_diff(const FittedGam& fit, const MatrixView& x_a, const MatrixView& x_b,
                                    double level) {
  // The level is checked first; z does not depend on the inputs.
  ZELVO_TRY_ASSIGN(const double z, interval_multiplier(level));
  ZELVO_TRY_ASSIGN(const Matrix xa, evaluate_lpmatrix(fit, x_a));
  ZELVO_TRY_ASSIGN(const Matrix xb, evaluate_lpmatrix(fit, x_b));
  if (xa.cols() != xb.cols()) {
    return ZelvoError::invalid_parameter("predict_diff: design width mismatch (a=" + format_number(std::uint64_t{xa.cols()}) +
                                         ", b=" + format_number(std::uint64_t{xb.cols()}) + ")");
  }
  const std::size_t na = xa.rows();
  const std::size_t nb = xb.rows();
  std::size_t n_out = 0;
  if (na == nb || na == 1) n_out = nb;
  else if (nb == 1) n_out = na;
  else {
    return ZelvoError::invalid_parameter("predict_diff: row counts must match or one must be 1 (broadcast); got a=" +
                                         format_number(std::uint64_t{na}) + ", b=" + format_number(std::uint64_t{nb}));
  }
  ZELVO_TRY(detail::check_coefficient_shapes(fit, xa.cols(), "predict_diff", true));
  const std::size_t p = xa.cols();
  IntervalResult out;
  out.mean.resize(n_out);
  out.lo.resize(n_out);
  out.hi.resize(n_out);
  Vector d(p);
  for (std::size_t r = 0; r < n_out; ++r) {
    const double* row_a = xa.row(na == 1 ? 0 : r);
    const double* row_b = xb.row(nb == 1 ? 0 : r);
    double diff = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      d[j] = row_a[j] - row_b[j];
      diff += d[j] * fit.beta[j];
    }
    const double se = standard_error(fit, d.data());
    out.mean[r] = diff;
    out.lo[r] = diff - se * z;
    out.hi[r] = se * z + diff;
  }
  return out;
}

Matrix vcov(const FittedGam& fit) {
  return fit.level_vcov ? level_dense_covariance(*fit.level_vcov) : fit.vcov;
}

}  // namespace zelvo
