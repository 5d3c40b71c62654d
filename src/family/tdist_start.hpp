// The start of a scaled t fit's joint search from the residuals of a pilot
// fit: the scale sigma^2 and the degrees of freedom nu that the caller left
// out, estimated by maximum likelihood on the residuals as if they were
// t errors around a known mean. The pilot mean is not the fitted one, so
// these are only starting values: the joint criterion chooses the final ones.
#pragma once

#include <cstddef>
#include <optional>

#include "numerics/matrix.hpp"

namespace zelvo {

// The residuals read: at most kTDistPilotRows rows, every
// ceil(n / kTDistPilotRows)-th one (a fixed choice, so that a fit's start
// depends on its data alone), those of zero weight left out.
constexpr std::size_t kTDistPilotRows = 8192;
// The search over log(nu - 2) keeps to this interval (nu from 2.05 to 405).
constexpr double kTDistPilotLogNuMin = -3.0;
constexpr double kTDistPilotLogNuMax = 6.0;

struct TDistShape {
  double nu = 0.0;
  double sigma2 = 0.0;
};

// From the residuals y - mu with prior weights (absent: 1), starting from
// (nu, sigma2): sigma2 re-estimated when fit_sigma2, nu when fit_nu (the
// maximiser of the t log-likelihood with sigma2 at its own maximum for each
// nu, or at the given sigma2). The given values come back where the
// residuals identify nothing (all zero, or not finite).
TDistShape tdist_pilot_shape(const VectorView& y, const std::optional<VectorView>& weights, const Vector& mu,
                             TDistShape start, bool fit_sigma2, bool fit_nu);

}  // namespace zelvo
