#include "fit/ocat_fit.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "family/ocat.hpp"
#include "fit/fit_typed.hpp"
#include "fit/shape_fit.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

// Fewer categories are a binary (or trivial) response.
constexpr std::uint64_t kMinCategories = 3;

Status check_n_cats(std::uint64_t n_cats) {
  if (n_cats >= kMinCategories) return Ok{};
  return ZelvoError::invalid_parameter(
      "Ocat requires n_cats \u2265 3 (\u2264 2 levels collapses to Bernoulli \u2014 use bernoulli_logit instead); "
      "got n_cats=" +
      format_number(n_cats));
}

Status check_init_theta(const OcatRequest& request) {
  if (!request.init_theta || request.init_theta->size() == request.n_cats - 2) return Ok{};
  return ZelvoError::invalid_parameter(
      "Ocat init_theta length must equal n_cats - 2 = " + format_number(request.n_cats - 2) +
      " (log-gap thresholds between adjacent categories above the first); got " +
      format_number(std::uint64_t{request.init_theta->size()}));
}

// The smallest category of 1 ... R without an observation of non-zero
// weight, found from the sorted observed categories so that nothing of size
// R is allocated (R may be far larger than n). y is already checked.
Status check_every_category_observed(std::uint64_t n_cats, const VectorView& y,
                                     const std::optional<VectorView>& weights) {
  std::vector<std::uint64_t> seen;
  seen.reserve(y.size);
  for (std::size_t i = 0; i < y.size; ++i) {
    if (weights && (*weights)[i] == 0.0) continue;
    seen.push_back(static_cast<std::uint64_t>(std::round(y[i])));
  }
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  std::uint64_t missing = 1;
  while (missing - 1 < seen.size() && seen[missing - 1] == missing) ++missing;
  if (missing > n_cats) return Ok{};
  return ZelvoError::invalid_parameter(
      "Ocat category " + format_number(missing) + " of 1..=" + format_number(n_cats) +
      " has no observations with non-zero weight; the cut points around it cannot be estimated (recode y to "
      "consecutive categories or lower r)");
}

}  // namespace

Result<FittedGam> fit_ocat(const OcatRequest& request, Design design, std::size_t n_rows, const VectorView& y,
                           const std::optional<VectorView>& weights, const FitOptions& options) {
  const auto checks = [&request](std::size_t rows, const VectorView& response,
                                 const std::optional<VectorView>& w, const FitOptions& o) -> Status {
    ZELVO_TRY(check_row_counts(rows, response, w, o.offset));
    ZELVO_TRY(check_n_cats(request.n_cats));
    ZELVO_TRY(check_ocat_response(request.n_cats, response));  // refuses a NaN y with its own message
    ZELVO_TRY(check_finite_data(response, w, o.offset));
    ZELVO_TRY(check_init_theta(request));
    return check_every_category_observed(request.n_cats, response, w);
  };
  // Built only once the checks passed: the family requires R >= 3 and R - 2 log gaps.
  const auto make = [&request]() -> Result<Ocat> {
    const std::size_t n_cats = static_cast<std::size_t>(request.n_cats);
    return Ocat(n_cats, request.init_theta ? *request.init_theta : Vector(n_cats - 2, 0.0));
  };
  ShapeStrategy<Ocat> strategy(std::nullopt, make, checks);
  return drive_fit(strategy, std::move(design), n_rows, y, weights, options);
}

}  // namespace zelvo
