#include "fit/shape_families.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "family/negbin.hpp"
#include "family/registry.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "fit/shape_fit.hpp"
#include "fit/tweedie_units.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

// The starting values, after the registry's checks of the family arguments
// that follow the design build.
Result<NegBin> make_negbin(const FamilyArgs& args) {
  ZELVO_TRY(check_family_args(family_row(FamilyKind::NegBin), CheckStage::AfterDesign, args));
  return NegBin{args.theta.value_or(kDefaultTheta)};
}

Result<TDist> make_tdist(const FamilyArgs& args) {
  ZELVO_TRY(check_family_args(family_row(FamilyKind::TDist), CheckStage::AfterDesign, args));
  return TDist{args.nu.value_or(kDefaultNu), args.sigma2.value_or(kDefaultSigma2)};
}

Result<Tweedie> make_tweedie(const FamilyArgs& args) {
  ZELVO_TRY(check_family_args(family_row(FamilyKind::Tweedie), CheckStage::AfterDesign, args));
  return Tweedie{args.tweedie_p.value_or(kDefaultTweedieP), args.tweedie_phi.value_or(kDefaultTweediePhi)};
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

constexpr ShapeFamilyRow kShapeFamilies[] = {
    {ShapeFamilyKind::NegBin, &fit_row<NegBin, make_negbin>},
    {ShapeFamilyKind::TDist, &fit_row<TDist, make_tdist>},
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
