#include "fit/shape_families.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "family/negbin.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "fit/shape_fit.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

Result<NegBin> make_negbin(const FamilyArgs& args) {
  const double theta = args.theta.value_or(kDefaultTheta);
  if (!std::isfinite(theta)) {
    return ZelvoError::invalid_parameter(
        "NegBin overdispersion init_theta must be a positive finite scalar (small \u03b8 \u2192 high variance, "
        "large \u03b8 \u2192 Poisson limit); got init_theta=" +
        format_number(theta));
  }
  return NegBin{theta};
}

Result<TDist> make_tdist(const FamilyArgs& args) {
  const double nu = args.nu.value_or(kDefaultNu);
  const double sigma2 = args.sigma2.value_or(kDefaultSigma2);
  if (!(nu > 2.0 && nu != INFINITY)) {  // written so that NaN fails
    return ZelvoError::invalid_parameter(
        "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu=" + format_number(nu));
  }
  if (!positive_finite(sigma2)) {
    return ZelvoError::invalid_parameter(
        "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=" + format_number(sigma2));
  }
  return TDist{nu, sigma2};
}

Result<Tweedie> make_tweedie(const FamilyArgs& args) {
  const double p = args.tweedie_p.value_or(kDefaultTweedieP);
  const double phi = args.tweedie_phi.value_or(kDefaultTweediePhi);
  if (!positive_finite(phi)) {
    return ZelvoError::invalid_parameter("Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=" +
                                         format_number(phi));
  }
  return Tweedie{p, phi};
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

constexpr ShapeFamilyRow kShapeFamilies[] = {
    {ShapeFamilyKind::NegBin, &fit_row<NegBin, make_negbin>},
    {ShapeFamilyKind::TDist, &fit_row<TDist, make_tdist>},
    {ShapeFamilyKind::Tweedie, &fit_row<Tweedie, make_tweedie>},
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
