// String-keyed fit entries: name lookup, family-argument checks, design
// lookup and build, common row checks, dispatch to the typed paths.
#include "fit/entry.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "design/chunked_design.hpp"
#include "design/design.hpp"
#include "design/local_rows.hpp"
#include "fit/block_passes.hpp"
#include "family/registry.hpp"
#include "fit/fit_typed.hpp"
#include "fit/re_fit.hpp"
#include "fit/input_checks.hpp"
#include "fit/multi_fit.hpp"
#include "fit/ocat_fit.hpp"
#include "fit/quantile.hpp"
#include "fit/shape_families.hpp"
#include "outer/fixed_rho.hpp"
#include "numerics/cancel.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

// The path that fits a registry row: the criterion kind says which driver
// runs; the standard rows also name their typed family.
enum class FamilyPath { Standard, NegBin, TDist, Tweedie, Ocat, Elf, MultiPredictor };

struct FamilyChoice {
  const FamilyRow* row = nullptr;
  FamilyPath path = FamilyPath::Standard;
  StandardFamily standard = StandardFamily::Gaussian;
};

FamilyChoice choice_of(const FamilyRow& row) {
  switch (row.kind) {
    case FamilyKind::Gaussian: return {&row, FamilyPath::Standard, StandardFamily::Gaussian};
    case FamilyKind::Bernoulli: return {&row, FamilyPath::Standard, StandardFamily::Bernoulli};
    case FamilyKind::Poisson: return {&row, FamilyPath::Standard, StandardFamily::Poisson};
    case FamilyKind::QuasiPoisson: return {&row, FamilyPath::Standard, StandardFamily::QuasiPoisson};
    case FamilyKind::QuasiBinomial: return {&row, FamilyPath::Standard, StandardFamily::QuasiBinomial};
    case FamilyKind::Gamma: return {&row, FamilyPath::Standard, StandardFamily::Gamma};
    case FamilyKind::InverseGaussian: return {&row, FamilyPath::Standard, StandardFamily::InverseGaussian};
    case FamilyKind::NegBin: return {&row, FamilyPath::NegBin, {}};
    case FamilyKind::TDist: return {&row, FamilyPath::TDist, {}};
    case FamilyKind::Tweedie: return {&row, FamilyPath::Tweedie, {}};
    case FamilyKind::Ocat: return {&row, FamilyPath::Ocat, {}};
    case FamilyKind::Elf: return {&row, FamilyPath::Elf, {}};
    case FamilyKind::GaussianLs: return {&row, FamilyPath::MultiPredictor, {}};
  }
  return {&row, FamilyPath::Standard, StandardFamily::Gaussian};
}

// The registry row of a name (the "unknown family" message otherwise) and its path.
Result<FamilyChoice> lookup_family_choice(std::string_view name) {
  ZELVO_TRY_ASSIGN(const FamilyRow* row, lookup_family(name));
  return choice_of(*row);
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
  // The families that have it, as the registry lists them: "a, b and c".
  std::vector<std::string_view> names;
  for (const FamilyRow& row : family_rows()) {
    if (row.criterion == CriterionKind::Standard) names.push_back(row.name);
  }
  std::string listed;
  for (std::size_t j = 0; j < names.size(); ++j) {
    if (j > 0) listed += j + 1 == names.size() ? " and " : ", ";
    listed += names[j];
  }
  return ZelvoError::invalid_parameter("method \"ML\" is available for the " + listed + " families; got family " +
                                       quoted(family_name) + ": use method \"REML\"");
}

// The refusal of a family with several linear predictors given the wrong
// number of term lists.
std::string one_list_per_predictor(const FamilyRow& row, std::size_t got) {
  const std::size_t k = row.num_predictors();
  return "family " + quoted(row.name) + " has " + format_number(std::uint64_t{k}) +
         " linear predictors: give one term list per predictor, " +
         format_number(std::uint64_t{k}) + " lists; got " + format_number(std::uint64_t{got});
}

// The fit of a built design by the strategy its family takes in the fit
// driver, which checks the request first; both entries end here, so a
// family fits every design either of them builds. An absent elf_sigma or
// elf_lambda counts as 0, the request for the automatic value; the
// ordered-categorical start is R - 2 zero log gaps.
Result<FittedGam> fit_built_design(const FamilyChoice& choice, const FamilyArgs& args, Design design,
                                   std::size_t n_rows, const VectorView& y, const std::optional<VectorView>& weights,
                                   const FitOptions& options) {
  if (choice.path == FamilyPath::MultiPredictor) {
    return ZelvoError::invalid_parameter(one_list_per_predictor(*choice.row, 1));
  }
  if (choice.path == FamilyPath::Elf) {
    const QuantileRequest request{args.tau.value_or(kDefaultTau), args.elf_sigma.value_or(0.0),
                                  args.elf_lambda.value_or(0.0)};
    return fit_quantile(request, std::move(design), n_rows, y, weights, options);
  }
  if (const std::optional<ShapeFamilyKind> kind = shape_family_kind(choice.path)) {
    // Starting values of the scale-like shape parameters must be in the
    // units of y (a NaN or empty y passes here and meets the row checks).
    FamilyArgs scaled;
    if (*kind == ShapeFamilyKind::TDist) {
      scaled.sigma2 = args.sigma2;
    } else if (*kind == ShapeFamilyKind::Tweedie) {
      scaled.tweedie_p = args.tweedie_p;
      scaled.tweedie_phi = args.tweedie_phi;
    }
    ZELVO_TRY(check_scaled_shape_starts(scaled, y));
    return fit_shape_family(*kind, args, std::move(design), n_rows, y, weights, options);
  }
  if (choice.path == FamilyPath::Ocat) {
    return fit_ocat(OcatRequest{*args.r, std::nullopt}, std::move(design), n_rows, y, weights, options);
  }
  return fit_typed(choice.standard, std::move(design), n_rows, y, weights, options);
}

}  // namespace

std::optional<StandardFamily> standard_family_named(std::string_view name) {
  const FamilyRow* row = find_family(name);
  if (row == nullptr || row->criterion != CriterionKind::Standard) return std::nullopt;
  return choice_of(*row).standard;
}

namespace {

// What both entries check before building a design: the family, its
// arguments, the criterion it is asked for, and more than one row.
Result<FamilyChoice> checked_family(std::string_view family_name, const MatrixView& x, const FamilyArgs& family_args,
                                    const FitOptions& options) {
  ZELVO_TRY_ASSIGN(const FamilyChoice choice, lookup_family_choice(family_name));
  ZELVO_TRY(check_family_args(*choice.row, CheckStage::BeforeData, family_args));
  ZELVO_TRY(check_family_arg_ranges(family_args));
  ZELVO_TRY(check_criterion(choice, family_name, options));
  ZELVO_TRY(check_not_single_row(x.rows));
  return choice;
}

// Every pass of a single cr smooth's fit reads the rows through the local
// form (eta from the bins' coefficients, X'WX and X'Wz from per-bin tables,
// the leverages of the shape gradients from small per-bin products), so the
// n x k model matrix would only be written to be ignored: on large data its
// build and first touch cost more than a Gaussian fit, and a seventh of a
// Poisson one. From this many rows on, a single cr or cr_stable
// smooth is built from its knots and column statistics, as a chunked fit
// builds it (bit for bit the in-memory design), and fitted through passes
// that hold only the local form. The fit is the in-memory fit bit for bit.
// The logit-link families look for separation through the same passes.
// The inverse Gaussian family keeps the model matrix: its
// observed-information passes with prior weights do not yet match the
// in-memory ones in the last bits.
constexpr std::size_t kLocalRouteMinRows = std::size_t{1} << 15;

bool fits_without_model_matrix(const FamilyChoice& choice) {
  switch (choice.path) {
    case FamilyPath::NegBin:
    case FamilyPath::TDist:
    case FamilyPath::Tweedie:
    case FamilyPath::Ocat:
      return true;
    case FamilyPath::Standard:
      break;
    case FamilyPath::Elf:
    case FamilyPath::MultiPredictor:
      return false;
  }
  switch (choice.standard) {
    case StandardFamily::Gaussian:
    case StandardFamily::Poisson:
    case StandardFamily::QuasiPoisson:
    case StandardFamily::Gamma:
    case StandardFamily::Bernoulli:
    case StandardFamily::QuasiBinomial:
      return true;
    case StandardFamily::InverseGaussian:
      return false;
  }
  return false;
}

std::optional<Result<FittedGam>> fit_without_model_matrix(const FamilyChoice& choice, const MatrixView& x,
                                                          const VectorView& y, const std::optional<VectorView>& weights,
                                                          std::uint64_t k, std::string_view design,
                                                          const FamilyArgs& family_args, const FitOptions& options) {
  const bool spline = design == "cr" || design == "cr_stable";
  if (!fits_without_model_matrix(choice) || !spline ||
      options.passes || x.rows < kLocalRouteMinRows || x.cols == 0 || y.size != x.rows ||
      (weights && weights->size != x.rows) || (options.offset && options.offset->size != x.rows)) {
    return std::nullopt;
  }
  // Anything the ordinary build would refuse (a non-finite x among them: its
  // knots fail) takes that build, for its message.
  Result<Design> built = single_design_with_local_rows(design, x, static_cast<std::size_t>(k));
  if (!built.ok()) {
    if (built.error().kind() == ZelvoError::Kind::Cancelled) return Result<FittedGam>(built.error());
    return std::nullopt;
  }
  std::shared_ptr<const LocalRows> local = built.value().local_rows;
  const std::size_t p = built.value().model_matrix.cols();
  if (!local || local->num_rows != x.rows || local->num_coefs != p) return std::nullopt;
  FitOptions routed = options;
  routed.passes = std::make_shared<BlockPasses>(built.value().predictor, p, x, PassRows{y, weights, options.offset},
                                                std::move(local));
  return fit_built_design(choice, family_args, std::move(built).value(), x.rows, y, weights, routed);
}

}  // namespace

Result<FittedGam> fit(std::string_view family_name, const MatrixView& x, const VectorView& y,
                      const std::optional<VectorView>& weights, std::uint64_t k, std::string_view design,
                      const FamilyArgs& family_args, const FitOptions& options) {
  ZELVO_TRY_ASSIGN(const FamilyChoice choice, checked_family(family_name, x, family_args, options));
  if (design == "re" && choice.path == FamilyPath::Standard && structured_re_supports(choice.standard, options)) {
    ZELVO_TRY(check_has_column(design, x));
    const std::vector<TermSpec> terms{ReTerm{0}};
    if (structured_re_term(x, terms)) {
      ZELVO_TRY_ASSIGN(StructuredReDesign built, build_structured_re_design(x, terms, 0));
      // The same columns as the "re" design; its predictor is the term's own.
      Predictor term = std::move(std::get<AdditivePredictor>(built.predictor.value).term_predictors[0]);
      built.predictor = std::move(term);
      return fit_structured_re(choice.standard, std::move(built), x.rows, y, weights, options);
    }
  }
  if (std::optional<Result<FittedGam>> local =
          fit_without_model_matrix(choice, x, y, weights, k, design, family_args, options)) {
    return std::move(*local);
  }
  ZELVO_TRY_ASSIGN(Design built, build_named_design(design, x, k));
  return fit_built_design(choice, family_args, std::move(built), x.rows, y, weights, options);
}

Result<FittedGam> fit_additive(std::string_view family_name, const MatrixView& x, const VectorView& y,
                               const std::vector<TermSpec>& terms, const std::optional<VectorView>& weights,
                               const FitOptions& options, const FamilyArgs& family_args, bool select) {
  if (terms.empty()) return ZelvoError::invalid_parameter("fit_additive: terms list must be non-empty");
  ZELVO_TRY_ASSIGN(const FamilyChoice choice, checked_family(family_name, x, family_args, options));
  // A random-effect factor of many levels is fitted through its structure
  // when the family's criterion allows; the dense route serves the rest.
  if (choice.path == FamilyPath::Standard && !select && structured_re_supports(choice.standard, options)) {
    ZELVO_TRY(check_additive_terms(terms, x.cols));
    if (const std::optional<std::size_t> re_index = structured_re_term(x, terms)) {
      ZELVO_TRY_ASSIGN(StructuredReDesign design, build_structured_re_design(x, terms, *re_index));
      return fit_structured_re(choice.standard, std::move(design), x.rows, y, weights, options);
    }
  }
  ZELVO_TRY_ASSIGN(Design built, build_additive_design(x, terms, select));
  return fit_built_design(choice, family_args, std::move(built), x.rows, y, weights, options);
}

Result<FittedGam> fit_multi(std::string_view family_name, const MatrixView& x, const VectorView& y,
                            const std::vector<std::vector<TermSpec>>& terms, const std::optional<VectorView>& weights,
                            const FitOptions& options, bool select) {
  ZELVO_TRY_ASSIGN(const FamilyChoice choice, checked_family(family_name, x, FamilyArgs{}, options));
  const FamilyRow& row = *choice.row;
  if (row.num_predictors() == 1) {
    return ZelvoError::invalid_parameter("family " + quoted(family_name) +
                                         " has one linear predictor: give one term list, not a list of lists");
  }
  if (terms.size() != row.num_predictors()) {
    return ZelvoError::invalid_parameter(one_list_per_predictor(row, terms.size()));
  }
  for (std::size_t k = 0; k < terms.size(); ++k) {
    if (terms[k].empty()) {
      return ZelvoError::invalid_parameter("fit_additive: the term list of linear predictor " +
                                           format_number(std::uint64_t{k + 1}) + " must be non-empty");
    }
  }
  if (options.offset) {
    return ZelvoError::invalid_parameter("family " + quoted(row.name) +
                                         " takes no offset; leave offset out (or add the known part to y)");
  }
  if (options.passes) {
    return ZelvoError::invalid_parameter("family " + quoted(row.name) +
                                         " needs its rows in memory; pass x as an array");
  }
  std::vector<Design> designs;
  for (const std::vector<TermSpec>& list : terms) {
    ZELVO_TRY_ASSIGN(Design built, build_additive_design(x, list, select));
    designs.push_back(std::move(built));
  }
  return fit_multi_predictor(row.kind, std::move(designs), x.rows, y, weights, options);
}

}  // namespace zelvo
