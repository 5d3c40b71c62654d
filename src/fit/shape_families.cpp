#include "fit/shape_families.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "family/negbin.hpp"
#include "family/registry.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "fit/shape_fit.hpp"
#include "fit/fit_typed.hpp"
#include "fit/response_units.hpp"
#include "fit/tweedie_units.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

// The starting values, after the registry's checks of the family arguments
// that follow the design build.
Result<NegBin> make_negbin(const FamilyArgs& args) {
  ZELVO_TRY(check_family_args(family_row(FamilyKind::NegBin), CheckStage::AfterDesign, args));
  NegBin family{args.theta.value_or(kDefaultTheta)};
  family.theta_from_data = !args.theta.has_value();
  return family;
}

Result<TDist> make_tdist(const FamilyArgs& args) {
  ZELVO_TRY(check_family_args(family_row(FamilyKind::TDist), CheckStage::AfterDesign, args));
  TDist family{args.nu.value_or(kDefaultNu), args.sigma2.value_or(kDefaultSigma2)};
  family.nu_from_data = !args.nu.has_value();
  family.sigma2_from_data = !args.sigma2.has_value();
  return family;
}

Result<Tweedie> make_tweedie(const FamilyArgs& args) {
  ZELVO_TRY(check_family_args(family_row(FamilyKind::Tweedie), CheckStage::AfterDesign, args));
  Tweedie family{args.tweedie_p.value_or(kDefaultTweedieP), args.tweedie_phi.value_or(kDefaultTweediePhi)};
  family.phi_from_data = !args.tweedie_phi.has_value();
  return family;
}

using ShapeFitFn = Result<FittedGam> (*)(const FamilyArgs&, Design, std::size_t, const VectorView&,
                                         const std::optional<VectorView>&, const FitOptions&);

// The family value is made from the arguments in the driver's validate
// step, after the row counts and the finite-data checks.
template <class F, Result<F> (*make)(const FamilyArgs&)>
Result<FittedGam> fit_row(const FamilyArgs& args, Design design, std::size_t n_rows, const VectorView& y,
                          const std::optional<VectorView>& weights, const FitOptions& options) {
  ShapeStrategy<F> strategy(std::nullopt, [&args] { return make(args); });
  return drive_fit(strategy, std::move(design), n_rows, y, weights, options);
}

struct ShapeFamilyRow {
  ShapeFamilyKind kind;
  ShapeFitFn fit;
};

// Tweedie runs in rescaled units so that its fit does not depend on those of y.
Result<FittedGam> fit_tweedie_row(const FamilyArgs& args, Design design, std::size_t n_rows, const VectorView& y,
                                  const std::optional<VectorView>& weights, const FitOptions& options) {
  ZELVO_TRY_ASSIGN(const Tweedie family, make_tweedie(args));
  return fit_tweedie_unit_free(family, args.tweedie_phi.has_value(), std::move(design), n_rows, y, weights,
                               options);
}

// The scaled t runs in units where y varies by about 1 (fit/response_units.hpp).
Result<FittedGam> fit_tdist_row(const FamilyArgs& args, Design design, std::size_t n_rows, const VectorView& y,
                                const std::optional<VectorView>& weights, const FitOptions& options) {
  ZELVO_TRY_ASSIGN(const TDist family, make_tdist(args));
  // The checks run on the caller's y so that messages quote its values.
  ZELVO_TRY(check_fit_request(StandardFamily::Gaussian, n_rows, y, weights, options.offset));
  const double c = response_unit(y, weights, options);
  if (c == 1.0) return fit_shape_aware(family, std::move(design), n_rows, y, weights, options);

  const ScaledResponse scaled(y, options, c);
  TDist start = family;
  if (args.sigma2) start.sigma2 = family.sigma2 / (c * c);  // a given start is in units of y^2
  const double n_minus_null_dim = static_cast<double>(n_rows) - static_cast<double>(design.penalty_null_dim);
  ZELVO_TRY_ASSIGN(FittedGam gam, fit_shape_aware(start, std::move(design), n_rows, VectorView(scaled.y), weights,
                                                  scaled.options));
  coefficients_to_data_units(gam, c, n_minus_null_dim);
  // shape_params[0] is log sigma^2; the scale decodes it as a fit in data units would.
  gam.shape_params[0] += 2.0 * std::log(c);
  gam.scale = std::exp(gam.shape_params[0]);
  // sigma^2 below the smallest double would make every interval zero (above
  // the largest, the outcome check refuses the fit).
  if (!(gam.scale > 0.0)) {
    return ZelvoError::non_finite_result(
        "the fit ended with scale sigma^2 = 0: the spread of y squared is below the smallest double. Rescale y to "
        "moderate units (values near 1e-300 cannot be fitted)");
  }
  return gam;
}

constexpr ShapeFamilyRow kShapeFamilies[] = {
    {ShapeFamilyKind::NegBin, &fit_row<NegBin, make_negbin>},
    {ShapeFamilyKind::TDist, &fit_tdist_row},
    {ShapeFamilyKind::Tweedie, &fit_tweedie_row},
};

}  // namespace

Result<FittedGam> fit_shape_family(ShapeFamilyKind kind, const FamilyArgs& args, Design design, std::size_t n_rows,
                                   const VectorView& y, const std::optional<VectorView>& weights,
                                   const FitOptions& options) {
  for (const ShapeFamilyRow& row : kShapeFamilies) {
    if (row.kind == kind) return row.fit(args, std::move(design), n_rows, y, weights, options);
  }
  return ZelvoError::invalid_parameter("unknown shape-aware family");
}

}  // namespace zelvo
