// String-keyed fit entries: name lookup, family-argument checks, design
// lookup and build, common row checks, dispatch to the typed paths.
#include "fit/entry.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "design/design.hpp"
#include "fit/fit_typed.hpp"
#include "fit/ocat_fit.hpp"
#include "fit/quantile.hpp"
#include "fit/shape_families.hpp"
#include "outer/fixed_rho.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

// Every family a name can select. The seven standard ones carry their typed
// value; the shape-aware, ordered-categorical and quantile families have
// their own pipelines.
enum class FamilyPath { Standard, NegBin, TDist, Tweedie, Ocat, Elf };

struct FamilyChoice {
  FamilyPath path = FamilyPath::Standard;
  StandardFamily standard = StandardFamily::Gaussian;
};

struct FamilyName {
  std::string_view name;
  FamilyChoice choice;
};

constexpr FamilyName kStandardNames[] = {
    {"gaussian", {FamilyPath::Standard, StandardFamily::Gaussian}},
    {"bernoulli", {FamilyPath::Standard, StandardFamily::Bernoulli}},
    {"binomial", {FamilyPath::Standard, StandardFamily::Bernoulli}},
    {"poisson", {FamilyPath::Standard, StandardFamily::Poisson}},
    {"quasipoisson", {FamilyPath::Standard, StandardFamily::QuasiPoisson}},
    {"quasibinomial", {FamilyPath::Standard, StandardFamily::QuasiBinomial}},
    {"gamma", {FamilyPath::Standard, StandardFamily::Gamma}},
    {"inverse_gaussian", {FamilyPath::Standard, StandardFamily::InverseGaussian}},
    {"inverse.gaussian", {FamilyPath::Standard, StandardFamily::InverseGaussian}},
};

constexpr FamilyName kSingleSmoothNames[] = {
    {"negbin", {FamilyPath::NegBin, {}}},  {"nb", {FamilyPath::NegBin, {}}},
    {"tdist", {FamilyPath::TDist, {}}},    {"scat", {FamilyPath::TDist, {}}},
    {"tweedie", {FamilyPath::Tweedie, {}}}, {"tw", {FamilyPath::Tweedie, {}}},
    {"ocat", {FamilyPath::Ocat, {}}},      {"elf", {FamilyPath::Elf, {}}},
    {"quantile", {FamilyPath::Elf, {}}},
};

// Exact, case-sensitive match against one table.
template <std::size_t N>
std::optional<FamilyChoice> find_family(const FamilyName (&table)[N], std::string_view name) {
  for (const FamilyName& entry : table) {
    if (entry.name == name) return entry.choice;
  }
  return std::nullopt;
}

Result<FamilyChoice> lookup_family(std::string_view name) {
  if (auto choice = find_family(kStandardNames, name)) return *choice;
  if (auto choice = find_family(kSingleSmoothNames, name)) return *choice;
  return ZelvoError::invalid_parameter(
      "unknown family " + quoted(name) +
      "; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, inverse_gaussian, "
      "negbin, tdist, tweedie, ocat, elf");
}

// Default starting values of the family arguments.
constexpr double kDefaultTau = 0.5;
// The ordered categorical family needs R >= kMinOcatCategories.
constexpr std::uint64_t kMinOcatCategories = 3;

// The family's own arguments, checked before any data is looked at.
Status check_family_args(FamilyPath path, const FamilyArgs& args) {
  switch (path) {
    case FamilyPath::NegBin: {
      const double theta = args.theta.value_or(kDefaultTheta);
      // theta <= 0 is refused here; a NaN is refused later by the family itself.
      if (theta <= 0.0) {
        return ZelvoError::invalid_parameter("negbin theta must be > 0; got theta=" + format_number(theta));
      }
      return Ok{};
    }
    case FamilyPath::Tweedie: {
      const double p = args.tweedie_p.value_or(kDefaultTweedieP);
      if (!(p > 1.0 && p < 2.0)) {  // written so that NaN fails
        return ZelvoError::invalid_parameter("tweedie p must be in (1, 2); got tweedie_p=" + format_number(p));
      }
      return Ok{};
    }
    case FamilyPath::Ocat:
      if (!args.r) {
        return ZelvoError::invalid_parameter(
            "family='ocat' requires r=K (number of ordered categories, K >= 3)");
      }
      if (*args.r < kMinOcatCategories) {
        return ZelvoError::invalid_parameter("ocat requires r >= 3, got r=" + format_number(*args.r));
      }
      return Ok{};
    case FamilyPath::Elf: {
      const double tau = args.tau.value_or(kDefaultTau);
      if (!(tau > 0.0 && tau < 1.0)) {
        return ZelvoError::invalid_parameter("elf/quantile tau must be in (0, 1); got tau=" + format_number(tau));
      }
      return Ok{};
    }
    case FamilyPath::Standard:
    case FamilyPath::TDist:
      return Ok{};
  }
  return Ok{};
}

// Every single-smooth design reads column 0 of x; the builders assume it exists.
Status check_has_column(std::string_view design, const MatrixView& x) {
  if (x.cols > 0) return Ok{};
  return ZelvoError::invalid_parameter("design " + quoted(design) + " reads column 0 of x, but x has no columns");
}

Result<Design> build_named_design(std::string_view design, const MatrixView& x, std::uint64_t k) {
  const bool known = design == "cr" || design == "re" || design == "cr_stable";
  if (!known) {
    return ZelvoError::invalid_parameter("design must be 'cr', 're', or 'cr_stable'; got " + quoted(design));
  }
  ZELVO_TRY(check_has_column(design, x));
  if (design == "cr") return build_cr_design(x, static_cast<std::size_t>(k));
  if (design == "re") return build_re_design(x);
  return build_cr_stable_design(x, static_cast<std::size_t>(k));
}

// The families fitted by the shape-aware driver.
std::optional<ShapeFamilyKind> shape_family_kind(FamilyPath path) {
  switch (path) {
    case FamilyPath::NegBin: return ShapeFamilyKind::NegBin;
    case FamilyPath::TDist: return ShapeFamilyKind::TDist;
    case FamilyPath::Tweedie: return ShapeFamilyKind::Tweedie;
    default: return std::nullopt;
  }
}

// The ML criterion is defined for the standard families only; the others
// estimate their own parameters with the REML-type joint criterion.
Status check_criterion(const FamilyChoice& choice, std::string_view family_name, const FitOptions& options) {
  if (options.criterion != Criterion::Ml || choice.path == FamilyPath::Standard) return Ok{};
  return ZelvoError::invalid_parameter("method \"ML\" is available for the gaussian, binomial, poisson, "
                                       "quasipoisson, quasibinomial, gamma and inverse_gaussian families; got "
                                       "family " + quoted(family_name) + ": use method \"REML\"");
}

// The fit of a built design by the strategy its family takes in the fit
// driver, which checks the request first; both entries end here, so a
// family fits every design either of them builds. An absent elf_sigma or
// elf_lambda counts as 0, the request for the automatic value; the
// ordered-categorical start is R - 2 zero log gaps.
Result<FittedGam> fit_built_design(const FamilyChoice& choice, const FamilyArgs& args, Design design,
                                   std::size_t n_rows, const VectorView& y, const std::optional<VectorView>& weights,
                                   const FitOptions& options) {
  if (choice.path == FamilyPath::Elf) {
    const QuantileRequest request{args.tau.value_or(kDefaultTau), args.elf_sigma.value_or(0.0),
                                  args.elf_lambda.value_or(0.0)};
    return fit_quantile(request, std::move(design), n_rows, y, weights, options);
  }
  if (const std::optional<ShapeFamilyKind> kind = shape_family_kind(choice.path)) {
    return fit_shape_family(*kind, args, std::move(design), n_rows, y, weights, options);
  }
  if (choice.path == FamilyPath::Ocat) {
    return fit_ocat(OcatRequest{*args.r, std::nullopt}, std::move(design), n_rows, y, weights, options);
  }
  return fit_typed(choice.standard, std::move(design), n_rows, y, weights, options);
}

}  // namespace

Result<FittedGam> fit(std::string_view family_name, const MatrixView& x, const VectorView& y,
                      const std::optional<VectorView>& weights, std::uint64_t k, std::string_view design,
                      const FamilyArgs& family_args, const FitOptions& options) {
  ZELVO_TRY_ASSIGN(const FamilyChoice choice, lookup_family(family_name));
  ZELVO_TRY(check_family_args(choice.path, family_args));
  ZELVO_TRY(check_criterion(choice, family_name, options));
  ZELVO_TRY_ASSIGN(Design built, build_named_design(design, x, k));
  return fit_built_design(choice, family_args, std::move(built), x.rows, y, weights, options);
}

Result<FittedGam> fit_additive(std::string_view family_name, const MatrixView& x, const VectorView& y,
                               const std::vector<TermSpec>& terms, const std::optional<VectorView>& weights,
                               const FitOptions& options, const FamilyArgs& family_args) {
  if (terms.empty()) return ZelvoError::invalid_parameter("fit_additive: terms list must be non-empty");
  ZELVO_TRY_ASSIGN(const FamilyChoice choice, lookup_family(family_name));
  ZELVO_TRY(check_family_args(choice.path, family_args));
  ZELVO_TRY(check_criterion(choice, family_name, options));
  ZELVO_TRY_ASSIGN(Design built, build_additive_design(x, terms));
  return fit_built_design(choice, family_args, std::move(built), x.rows, y, weights, options);
}

}  // namespace zelvo
