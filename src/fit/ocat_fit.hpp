// The ordered-categorical fit: checks the request, then estimates the
// smoothing parameters (one per penalty of the design) and the R - 2 log gaps between cut points jointly
// (the shape-aware criterion with the full-Newton inner fit), refits at the
// estimate and assembles the FittedGam: scale 1, vcov = A^{-1}, shape_params
// the fitted log gaps, link Identity (predictions are the latent location).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "design/design.hpp"
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// The family as a caller asks for it: the number of categories R and the
// starting log gaps (absent: R - 2 zeros, what the string-keyed entry asks
// for). Checked by fit_ocat before the family value is built.
struct OcatRequest {
  std::uint64_t n_cats = 0;
  std::optional<Vector> init_theta;
};

// Checks, in order, each an InvalidParameter: x and y row counts, weight
// length, offset length, R >= 3, every y rounding into 1 ... R, finite
// weights and offset, the init_theta length, every category 1 ... R holding at least one observation with non-zero
// weight (the cut points around an empty category have no finite estimate),
// and sp against the design. Takes ownership of the design; its predictor
// moves into the result. Errors of the first criterion evaluation and of the
// final refit are returned unchanged; 50 accepted outer steps give
// NotConverged. options.offset enters the latent location of every inner
// fit; an sp that fixes every smoothing parameter leaves only the log gaps
// to estimate.
Result<FittedGam> fit_ocat(const OcatRequest& request, Design design, std::size_t n_rows, const VectorView& y,
                           const std::optional<VectorView>& weights, const FitOptions& options = {});

}  // namespace zelvo
