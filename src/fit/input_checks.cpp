/*
 * Checks fit inputs before fitting: weights row by row, a one-row x, family starting values
 * against fixed ranges, and starting values or quantile scales against references derived from the
 * data. Each check returns Ok{} or the first failure it finds, as InvalidParameter with a message
 * naming the argument and its value. Many non-positive or non-finite values are passed through
 * here so that the family can report them.
 */
#include "fit/input_checks.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "fit/entry.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

// Weighted sums of squares of moderate data stay finite below this weight.
constexpr double kMaxWeight = 1e150;

}  // namespace

// Stops at the first offending row. A NaN weight fails both comparisons and so is not refused
// here.
Status check_weights_nonnegative(const VectorView& weights) {
  for (std::size_t i = 0; i < weights.size; ++i) {
    if (weights[i] < 0.0) {
      return ZelvoError::invalid_parameter(
          "weights must be >= 0; got " + format_compact(weights[i]) + " at row " + format_number(std::uint64_t{i}) +
          ": a prior weight counts how much a row weighs, so leave the row out (or give it weight 0) instead");
    }
    if (weights[i] > kMaxWeight) {
      return ZelvoError::invalid_parameter(
          "weights must be at most " + format_compact(kMaxWeight) + "; got " + format_compact(weights[i]) +
          " at row " + format_number(std::uint64_t{i}) +
          ": the weighted sums would overflow. Divide every weight by a common factor (only their ratios matter "
          "when the scale is estimated)");
    }
  }
  return Ok{};
}

// Only exactly one row is refused; zero rows pass this check.
Status check_not_single_row(std::size_t num_rows) {
  if (num_rows != 1) return Ok{};
  return ZelvoError::invalid_parameter(
      "x has a single row: a smooth needs at least 3 rows with distinct covariate values (at least k of them), "
      "and estimating its smoothness needs more; pass more rows");
}

namespace {

constexpr double kMinTheta = 1e-6;
constexpr double kMaxTheta = 1e6;
constexpr double kMaxNu = 1e6;
constexpr double kMinTau = 1e-4;
// A starting value in the units of y may be this factor off the data's own.
constexpr double kScaledStartFactor = 1e12;
// A fixed quantile loss scale or width may be this factor off the automatic one.
constexpr double kElfScaleFactor = 1e8;

std::string range_text(double low, double high) {
  return "[" + format_compact(low) + ", " + format_compact(high) + "]";
}

ZelvoError out_of_range(const char* name, double value, const std::string& range, const char* advice) {
  return ZelvoError::invalid_parameter(std::string(name) + "=" + format_compact(value) + " is outside " + range +
                                       "; " + advice);
}

// Mean and variance of y (plain, over every row).
void mean_and_variance(const VectorView& y, double& mean, double& variance) {
  mean = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) mean += y[i];
  mean /= static_cast<double>(y.size);
  variance = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) variance += (y[i] - mean) * (y[i] - mean);
  variance /= static_cast<double>(y.size);
}

// A reference that is zero, negative, NaN or infinite skips the check. For example, a variance of
// 4 accepts sigma2 in [4e-12, 4e12].
Status check_relative(const char* name, double value, double reference, const char* what) {
  if (!(reference > 0.0 && std::isfinite(reference))) return Ok{};
  const double low = reference / kScaledStartFactor;
  const double high = reference * kScaledStartFactor;
  if (value >= low && value <= high) return Ok{};
  return ZelvoError::invalid_parameter(std::string(name) + "=" + format_compact(value) + " is more than a factor 1e12 away from " +
                                       what + " (" + format_compact(reference) +
                                       "); pass a starting value in the units of y, or leave it out");
}

}  // namespace

Status check_family_arg_ranges(const FamilyArgs& args) {
  // Non-finite values are left to the family's own messages.
  if (args.theta && !(*args.theta >= kMinTheta && *args.theta <= kMaxTheta) && *args.theta > 0.0 &&
      std::isfinite(*args.theta)) {
    return out_of_range("theta", *args.theta, range_text(kMinTheta, kMaxTheta),
                        "theta is only the starting value of the estimated overdispersion: leave it out or pass a "
                        "value inside the range");
  }
  // Only the upper bound of nu is checked here.
  if (args.nu && *args.nu > kMaxNu && std::isfinite(*args.nu)) {
    return out_of_range("nu", *args.nu, "(2, " + format_compact(kMaxNu) + "]",
                        "nu is only the starting value of the estimated degrees of freedom: leave it out or pass a "
                        "value inside the range");
  }
  // Only a tau strictly inside (0, 1) is checked: 5e-5 is refused, while 0, 1 and values outside
  // are left to others.
  if (args.tau && *args.tau > 0.0 && *args.tau < 1.0 && !(*args.tau >= kMinTau && *args.tau <= 1.0 - kMinTau)) {
    return out_of_range("tau", *args.tau, range_text(kMinTau, 1.0 - kMinTau),
                        "quantiles closer to 0 or 1 cannot be estimated with a representable loss scale");
  }
  return Ok{};
}

Status check_scaled_shape_starts(const FamilyArgs& args, const VectorView& y) {
  // An empty y returns before mean_and_variance would divide by zero.
  if (y.size == 0) return Ok{};
  double mean = 0.0, variance = 0.0;
  mean_and_variance(y, mean, variance);
  if (args.sigma2 && *args.sigma2 > 0.0 && std::isfinite(*args.sigma2)) {
    ZELVO_TRY(check_relative("sigma2", *args.sigma2, variance, "the variance of y"));
  }
  // A positive mean is required because mean is raised to a fractional power p.
  if (args.tweedie_phi && *args.tweedie_phi > 0.0 && std::isfinite(*args.tweedie_phi) && mean > 0.0) {
    const double p = args.tweedie_p.value_or(kDefaultTweedieP);
    // When tweedie_p is absent, the default power is used; only p strictly between 1 and 2 is
    // checked.
    if (p > 1.0 && p < 2.0) {
      ZELVO_TRY(check_relative("tweedie_phi", *args.tweedie_phi, variance / std::pow(mean, p),
                               "var(y) / mean(y)^p"));
    }
  }
  return Ok{};
}

Status check_elf_scales(double elf_sigma, double elf_lambda, double sigma_auto) {
  // Without a positive finite automatic value there is nothing to compare with, so the check is
  // skipped.
  if (!(sigma_auto > 0.0 && std::isfinite(sigma_auto))) return Ok{};
  const double low = sigma_auto / kElfScaleFactor;
  const double high = sigma_auto * kElfScaleFactor;
  // Zero, negative or non-finite values mean "automatic" and are not range-checked.
  const auto fixed = [](double v) { return v > 0.0 && std::isfinite(v); };
  for (const auto& [name, value] : {std::pair<const char*, double>{"elf_sigma", elf_sigma}, {"elf_lambda", elf_lambda}}) {
    if (fixed(value) && !(value >= low && value <= high)) {
      return ZelvoError::invalid_parameter(std::string(name) + "=" + format_compact(value) + " is outside " +
                                           range_text(low, high) + " (a factor 1e8 either side of " +
                                           format_compact(sigma_auto) +
                                           ", this data's automatic value); pass 0 for the automatic value");
    }
  }
  return Ok{};
}

}  // namespace zelvo
