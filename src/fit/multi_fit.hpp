// Fits of the families with several linear predictors (the Gaussian
// location-scale family), on the one fit driver.
//
// Each linear predictor has its own built design (its own terms, intercept
// and penalties). The fit joins them: the model matrix [X_1 | ... | X_K]
// holds the blocks side by side, every penalty is embedded in the joint
// p x p coefficient space (p = p_1 + ... + p_K), and there is one smoothing
// parameter per penalty across all predictors, in predictor order. The
// criterion is the Laplace-approximate REML of the joint penalised
// likelihood:
//
//   V(rho) = sum_i w_i f_i(beta) + 1/2 beta' S_lambda beta + 1/2 log|H|
//            - 1/2 log|S_lambda|_+ - (M_p / 2) log(2 pi)
//
// with beta the joint inner fit (inner/multi_newton.hpp), H the observed
// penalised Hessian of all coefficients there and M_p the joint null-space
// dimension. Its gradient in rho is exact: besides the envelope terms it
// carries 1/2 tr(H^{-1} dH/drho_k), the change of H through beta-hat, from
// the family's third derivatives.
//
// The FittedGam holds the joint beta and covariance H^{-1} (the dispersion
// lives in the predictors), the first predictor's Predictor in `predictor`,
// the others in `extra_predictors`, and the family's fixed constants in
// `shape_params` (Gaussian location-scale: the sigma floor).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "design/design.hpp"
#include "family/gaussian_ls.hpp"
#include "family/registry.hpp"
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"
#include "inner/fit_context.hpp"
#include "inner/multi_newton.hpp"
#include "numerics/result.hpp"
#include "score/score_types.hpp"

namespace zelvo {

// The joint design of the predictors' designs (moved from; their predictors
// stay behind) and the column layout of its blocks.
Design joint_design(std::vector<Design>& parts, MultiLayout& layout);

// V and its exact gradient at rho (see above). The inner fit's error is
// returned unchanged.
Result<RemlScore> multi_reml_score(const FitContext& ctx, const MultiLayout& layout, const GaussianLs& family,
                                   const VectorView& rho);

// The fit of a multi-predictor family over one built design per linear
// predictor (in predictor order; their number is the family's). Takes
// ownership of the designs. Offsets and row sources outside memory are
// refused by the caller.
Result<FittedGam> fit_multi_predictor(FamilyKind kind, std::vector<Design> designs, std::size_t n_rows,
                                      const VectorView& y, const std::optional<VectorView>& weights,
                                      const FitOptions& options);

}  // namespace zelvo
