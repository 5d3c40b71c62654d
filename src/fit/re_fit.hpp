// The fit of an additive model with one random-effect factor of many levels
// through the structured Hessian (inner/re_system.hpp): the same criterion,
// inner solvers (the Gaussian closed form and PIRLS), outer iteration and
// FittedGam as fit_typed on the dense design of the same terms, with no
// n x L or p x p matrix formed in the fit. The covariance is formed as a
// dense p x p matrix (vcov) only up to a size; beyond it the fit keeps it
// factored (level_vcov, fit/level_covariance.hpp), which prediction
// intervals, the saved frame and vcov() read.
#pragma once

#include <cstddef>
#include <optional>

#include "design/re_structure.hpp"
#include "fit/fit_options.hpp"
#include "fit/fit_typed.hpp"
#include "fit/fitted_gam.hpp"

namespace zelvo {

// Largest p for which the fit forms the posterior covariance densely: p^2
// doubles, 512 MB at this size (formed from two such matrices), where
// 50,000 levels would need 20 GB.
constexpr std::size_t kDenseCovarianceMaxCoefs = 8000;

// Whether fit_structured_re takes a request: a standard family whose
// criterion needs no observed-information step (every one but the inverse
// Gaussian), REML, rows held in memory.
bool structured_re_supports(StandardFamily family, const FitOptions& options);

// Takes ownership of the design; its predictor moves into the result.
// Request checks as fit_typed. With p > dense_covariance_max the result
// holds level_vcov and an empty vcov.
Result<FittedGam> fit_structured_re(StandardFamily family, StructuredReDesign design, std::size_t n_rows,
                                    const VectorView& y, const std::optional<VectorView>& weights,
                                    const FitOptions& options = {},
                                    std::size_t dense_covariance_max = kDenseCovarianceMaxCoefs);

}  // namespace zelvo
