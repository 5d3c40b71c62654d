/*
 * Turns numerically broken fits into NonFiniteResult errors that carry advice. check_fit_outcome
 * scans a finished FittedGam in a fixed order (coefficients, then total edf, then scale) and
 * reports only the first non-finite value. explain_binary_failure rewrites a singular-system error
 * as a separation message. Both build errors only and never change the fit.
 */
#include "fit/fit_outcome.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "numerics/format.hpp"

namespace zelvo {
namespace {

// What overflow-driven failures have in common, and the ways out.
constexpr const char* kOverflowAdvice =
    ": the arithmetic overflowed or lost all precision. Rescale x, y or the weights to moderate units "
    "(values near 1e300 or 1e-300 cannot be fitted), or fix the smoothing parameters with sp=";

}  // namespace

Status check_fit_outcome(const FittedGam& gam) {
  // The scan runs in index order, so the message names the lowest non-finite coefficient.
  for (std::size_t j = 0; j < gam.beta.size(); ++j) {
    if (!std::isfinite(gam.beta[j])) {
      return ZelvoError::non_finite_result("the fit ended with coefficient " + format_number(std::uint64_t{j}) +
                                           " = " + format_compact(gam.beta[j]) + kOverflowAdvice);
    }
  }
  if (!std::isfinite(gam.edf_total)) {
    return ZelvoError::non_finite_result("the fit ended with effective degrees of freedom " +
                                         format_compact(gam.edf_total) + kOverflowAdvice);
  }
  // A scale that is not finite although rows remain beyond the effective
  // degrees of freedom comes from overflowing sums, not from too few rows.
  if (!std::isfinite(gam.scale) && static_cast<double>(gam.n) > gam.edf_total + 1.0) {
    return ZelvoError::non_finite_result("the fit ended with scale " + format_compact(gam.scale) + kOverflowAdvice);
  }
  // Reached only when n <= edf_total + 1: the scale fails for want of rows, not from overflow.
  if (!std::isfinite(gam.scale)) {
    // With edf_total 12.4 and n 10, needed is 13 and max(13, 11) reports 13; the max keeps the
    // figure above the rows the fit already has.
    const auto needed = static_cast<std::uint64_t>(std::floor(gam.edf_total)) + 1;
    return ZelvoError::non_finite_result(
        "the scale cannot be estimated: " + format_number(gam.n) + " rows leave no residual degrees of freedom for " +
        format_number(gam.edf_total) + " effective degrees of freedom; at least " +
        format_number(std::max<std::uint64_t>(needed, gam.n + 1)) + " rows are needed, or use fewer terms or a smaller k");
  }
  return Ok{};
}

ZelvoError explain_binary_failure(ZelvoError error) {
  // Any other kind is returned untouched, so every binary-fit error can be passed through here.
  if (error.kind() != ZelvoError::Kind::SingularSystem) return error;
  return ZelvoError::non_finite_result(
      "the classes of y are perfectly separated: a term predicts every 0 and 1, so its coefficients grow without "
      "bound and the fit cannot be computed (" + error.display() +
      "). Fix that term's smoothing parameter with sp= (a large value keeps it smooth), fit fewer terms or a "
      "smaller k, or leave out the covariate that determines y");
}

}  // namespace zelvo
