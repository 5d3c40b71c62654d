/*
 * Holds the table of model families, one row per kind giving its name, aliases, constructor name,
 * link, inner solver, criterion, scale kind, parameters, argument checks and reported values, and
 * answers queries against that table. Names resolve by a linear scan over each row's name and
 * aliases. check_family_args runs only the checks of the stage it is asked for, so each stage's
 * checks run when the caller asks for that stage. fitted_family turns a fit's shape parameters and
 * scale into the family's parameter vector, family_value validates such a vector given directly,
 * and reported_values pairs it with display names. The enum-to-text functions give the strings
 * shown for links, solvers, criteria and scale kinds.
 */
#include "family/registry.hpp"

#include <cmath>
#include <string>

#include "family/negbin.hpp"
#include "family/ocat.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

// True only for a strictly positive finite value: a NaN fails the first comparison and infinity
// fails isfinite, so 0, -1, NaN and +inf are all refused.
bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

// ------------------------------------------------------------------ checks
// Each check reads its argument with the family default and returns the
// family's own message; the text is what users and tests match on.

Status negbin_theta_positive(const FamilyArgs& args) {
  // An absent theta is checked as kDefaultTheta, so leaving it out always gives the default's
  // verdict.
  const double theta = args.theta.value_or(kDefaultTheta);
  // theta <= 0 is refused before the data; a NaN passes here and is refused
  // after the design by the finiteness check.
  if (theta <= 0.0) {
    return ZelvoError::invalid_parameter("negbin theta must be > 0; got theta=" + format_number(theta));
  }
  return Ok{};
}

// Second stage of the theta check, refusing NaN and both infinities; with the first stage's theta
// > 0 test, a theta that passes both is finite and positive.
Status negbin_theta_finite(const FamilyArgs& args) {
  const double theta = args.theta.value_or(kDefaultTheta);
  if (std::isfinite(theta)) return Ok{};
  return ZelvoError::invalid_parameter(
      "NegBin overdispersion init_theta must be a positive finite scalar (small \u03b8 \u2192 high variance, "
      "large \u03b8 \u2192 Poisson limit); got init_theta=" +
      format_number(theta));
}

// +inf passes nu > 2, so it is refused by name; -inf and NaN fail the comparison. Example: nu = 2
// fails, nu = 2.5 passes.
Status tdist_nu(const FamilyArgs& args) {
  const double nu = args.nu.value_or(kDefaultNu);
  if (nu > 2.0 && nu != INFINITY) return Ok{};  // written so that NaN fails
  return ZelvoError::invalid_parameter(
      "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu=" + format_number(nu));
}

Status tdist_sigma2(const FamilyArgs& args) {
  const double sigma2 = args.sigma2.value_or(kDefaultSigma2);
  if (positive_finite(sigma2)) return Ok{};
  return ZelvoError::invalid_parameter(
      "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=" + format_number(sigma2));
}

// Both ends are open: p = 1 and p = 2 are refused, and so is NaN.
Status tweedie_power(const FamilyArgs& args) {
  const double p = args.tweedie_p.value_or(kDefaultTweedieP);
  if (p > 1.0 && p < 2.0) return Ok{};  // written so that NaN fails
  return ZelvoError::invalid_parameter("tweedie p must be in (1, 2); got tweedie_p=" + format_number(p));
}

Status tweedie_phi(const FamilyArgs& args) {
  const double phi = args.tweedie_phi.value_or(kDefaultTweediePhi);
  if (positive_finite(phi)) return Ok{};
  return ZelvoError::invalid_parameter("Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=" +
                                       format_number(phi));
}

// r has no default here: absence and a value below kMinOcatCategories get separate messages, and
// both are raised before the data.
Status ocat_categories(const FamilyArgs& args) {
  if (!args.r) {
    return ZelvoError::invalid_parameter("family='ocat' requires r=K (number of ordered categories, K >= 3)");
  }
  if (*args.r < kMinOcatCategories) {
    return ZelvoError::invalid_parameter("ocat requires r >= 3, got r=" + format_number(*args.r));
  }
  return Ok{};
}

// Open interval: tau = 0 or 1 is refused, and a NaN fails tau > 0 and is refused too.
Status elf_tau(const FamilyArgs& args) {
  const double tau = args.tau.value_or(kDefaultTau);
  if (tau > 0.0 && tau < 1.0) return Ok{};
  return ZelvoError::invalid_parameter("elf/quantile tau must be in (0, 1); got tau=" + format_number(tau));
}

// ------------------------------------------------------------------ rows

constexpr std::string_view kNoAliases[] = {""};
constexpr std::string_view kBernoulliAliases[] = {"binomial"};
constexpr std::string_view kInverseGaussianAliases[] = {"inverse.gaussian"};
constexpr std::string_view kNegBinAliases[] = {"nb"};
constexpr std::string_view kTDistAliases[] = {"scat"};
constexpr std::string_view kTweedieAliases[] = {"tw"};
constexpr std::string_view kElfAliases[] = {"quantile"};
constexpr std::string_view kGaussianLsAliases[] = {"gaussian_location_scale"};
// mu = eta_1, sigma = exp(eta_2) + floor (family/gaussian_ls.hpp).
constexpr LinkKind kGaussianLsLinks[] = {LinkKind::Identity, LinkKind::Log};

// Each entry is a name, a default and an allowed range, all as text; the check functions are what
// enforce the ranges.
constexpr FamilyParam kNegBinParams[] = {{"theta", "2.0", "> 0"}};
constexpr FamilyParam kTDistParams[] = {{"nu", "5", "> 2"}, {"sigma2", "1", "> 0"}};
constexpr FamilyParam kTweedieParams[] = {{"tweedie_p", "1.5", "in (1, 2)"}, {"tweedie_phi", "1", "> 0"}};
constexpr FamilyParam kOcatParams[] = {{"r", "required", "the number of categories, >= 3"}};
constexpr FamilyParam kElfParams[] = {
    {"tau", "0.5", "in (0, 1)"},
    {"elf_sigma", "automatic", "absent or <= 0: tau (1 - tau) / f(q), f the residual density at the quantile"},
    {"elf_lambda", "automatic", "absent or <= 0: the automatic sigma times n^(-1/3)"},
};

// Each check carries its stage, and check_family_args runs only those matching the requested one,
// so negbin's positivity is tested before the data and its finiteness after the design.
constexpr FamilyCheck kNegBinChecks[] = {{CheckStage::BeforeData, &negbin_theta_positive},
                                         {CheckStage::AfterDesign, &negbin_theta_finite}};
constexpr FamilyCheck kTDistChecks[] = {{CheckStage::AfterDesign, &tdist_nu},
                                        {CheckStage::AfterDesign, &tdist_sigma2}};
constexpr FamilyCheck kTweedieChecks[] = {{CheckStage::BeforeData, &tweedie_power},
                                          {CheckStage::AfterDesign, &tweedie_phi}};
constexpr FamilyCheck kOcatChecks[] = {{CheckStage::BeforeData, &ocat_categories}};
constexpr FamilyCheck kElfChecks[] = {{CheckStage::BeforeData, &elf_tau}};

// reported_values pairs these names by position with the parameter vector, so their order must
// match what fitted_family writes: theta; nu, sigma2; p, phi; tau, sigma, lambda.
constexpr ReportedParam kNegBinReported[] = {
    {"theta", "overdispersion theta: variance mu + mu^2/theta", true}};
constexpr ReportedParam kTDistReported[] = {{"nu", "degrees of freedom nu", true},
                                            {"sigma2", "scale sigma^2 of the t errors", true}};
constexpr ReportedParam kTweedieReported[] = {{"p", "power p: variance phi mu^p", true},
                                              {"phi", "dispersion phi", true}};
// reported_values does not read this name for ocat; it numbers the cut points itself.
constexpr ReportedParam kOcatReported[] = {{"cut", "cut points of the latent logistic scale (cut_1 = -1 fixed)", true}};
constexpr ReportedParam kElfReported[] = {{"tau", "quantile level tau", false},
                                          {"sigma", "scale sigma of the loss (learning rate 1/sigma)", false},
                                          {"lambda", "smoothing width lambda of the loss", false}};
constexpr ReportedParam kGaussianLsReported[] = {
    {"sigma_floor", "lower bound of sigma: sigma = exp(eta_2) + sigma_floor (1e-6 sd(y))", false}};

// A C array cannot have zero length, so kNoAliases holds one element and this span covers none of
// it; has_name compares no alias for rows built with it.
constexpr std::span<const std::string_view> none_aliases() { return {kNoAliases, 0}; }

// Fills the fields shared by families without extra parameters: no parameters, checks or reported
// values, and the Standard criterion; only the arguments vary between such rows.
constexpr FamilyRow standard_row(FamilyKind kind, std::string_view name, std::span<const std::string_view> aliases,
                                 std::string_view constructor, LinkKind link, InnerSolverKind solver,
                                 ScaleKind scale, bool has_likelihood) {
  return FamilyRow{kind,  name,  aliases, constructor, link,           {},  {}, solver, CriterionKind::Standard,
                   scale, {},    has_likelihood, true};
}

// Row order matters: find_family returns the first row whose name or alias matches, lookup_family
// lists names in this order, and family_row falls back to the first row.
constexpr FamilyRow kRows[] = {
    standard_row(FamilyKind::Gaussian, "gaussian", none_aliases(), "gaussian_identity", LinkKind::Identity,
                 InnerSolverKind::ClosedForm, ScaleKind::Estimated, true),
    standard_row(FamilyKind::Bernoulli, "bernoulli", kBernoulliAliases, "bernoulli_logit", LinkKind::Logit,
                 InnerSolverKind::Pirls, ScaleKind::Fixed, true),
    standard_row(FamilyKind::Poisson, "poisson", none_aliases(), "poisson_log", LinkKind::Log, InnerSolverKind::Pirls,
                 ScaleKind::Fixed, true),
    standard_row(FamilyKind::QuasiPoisson, "quasipoisson", none_aliases(), "quasipoisson_log", LinkKind::Log,
                 InnerSolverKind::Pirls, ScaleKind::Estimated, false),
    standard_row(FamilyKind::QuasiBinomial, "quasibinomial", none_aliases(), "quasibinomial_logit", LinkKind::Logit,
                 InnerSolverKind::Pirls, ScaleKind::Estimated, false),
    standard_row(FamilyKind::Gamma, "gamma", none_aliases(), "gamma_log", LinkKind::Log, InnerSolverKind::Pirls,
                 ScaleKind::Estimated, true),
    standard_row(FamilyKind::InverseGaussian, "inverse_gaussian", kInverseGaussianAliases, "inverse_gaussian_log",
                 LinkKind::Log, InnerSolverKind::Pirls, ScaleKind::Estimated, true),
    {FamilyKind::NegBin, "negbin", kNegBinAliases, "negbin_log", LinkKind::Log, kNegBinParams, kNegBinChecks,
     InnerSolverKind::Pirls, CriterionKind::ShapeAware, ScaleKind::Fixed, kNegBinReported, true, true},
    {FamilyKind::TDist, "tdist", kTDistAliases, "tdist_identity", LinkKind::Identity, kTDistParams, kTDistChecks,
     InnerSolverKind::Pirls, CriterionKind::ShapeAware, ScaleKind::ShapeCoordinate, kTDistReported, true, true},
    {FamilyKind::Tweedie, "tweedie", kTweedieAliases, "tweedie_log", LinkKind::Log, kTweedieParams, kTweedieChecks,
     InnerSolverKind::Pirls, CriterionKind::ShapeAware, ScaleKind::ShapeCoordinate, kTweedieReported, true, true},
    {FamilyKind::Ocat, "ocat", none_aliases(), "ocat_identity", LinkKind::Identity, kOcatParams, kOcatChecks,
     InnerSolverKind::FullNewton, CriterionKind::Ordinal, ScaleKind::Fixed, kOcatReported, true, true},
    {FamilyKind::Elf, "elf", kElfAliases, "elf_identity", LinkKind::Identity, kElfParams, kElfChecks,
     InnerSolverKind::Armijo, CriterionKind::Quantile, ScaleKind::Fixed, kElfReported, false, true},
    {FamilyKind::GaussianLs, "gaussian_ls", kGaussianLsAliases, "gaussian_ls_identity_log", LinkKind::Identity,
     {}, {}, InnerSolverKind::FullNewton, CriterionKind::MultiPredictor, ScaleKind::Fixed, kGaussianLsReported, true,
     true, kGaussianLsLinks},
};

// Exact, case-sensitive comparison of the primary name, then of each alias; "nb" finds the negbin
// row but "NB" finds none.
bool has_name(const FamilyRow& row, std::string_view name) {
  if (row.name == name) return true;
  for (std::string_view alias : row.aliases) {
    if (alias == name) return true;
  }
  return false;
}

// Returns the error as a Result<FamilyValue> so family_value can return it directly;
// fitted_family's expect lambda takes .error() to turn it into a Status.
Result<FamilyValue> wrong_count(const FamilyRow& row, std::size_t expected, std::size_t got, const char* what) {
  return ZelvoError::invalid_parameter("the " + std::string(row.name) + " family has " + format_number(
                                           std::uint64_t{expected}) + " " + what + "; got " +
                                       format_number(std::uint64_t{got}));
}

}  // namespace

std::span<const FamilyRow> family_rows() { return kRows; }

// Linear scan; nullptr when no row has the name, which lookup_family turns into an error message.
const FamilyRow* find_family(std::string_view name) {
  for (const FamilyRow& row : kRows) {
    if (has_name(row, name)) return &row;
  }
  return nullptr;
}

Result<const FamilyRow*> lookup_family(std::string_view name) {
  if (const FamilyRow* row = find_family(name)) return row;
  // The message lists only primary names, comma-separated in table order, such as "gaussian,
  // bernoulli, poisson, ..."; aliases are not listed.
  std::string supported;
  for (const FamilyRow& row : kRows) {
    if (!supported.empty()) supported += ", ";
    supported += row.name;
  }
  return ZelvoError::invalid_parameter("unknown family " + quoted(name) + "; supported: " + supported);
}

// Linear scan by kind; the return after the loop gives the gaussian row rather than null.
const FamilyRow& family_row(FamilyKind kind) {
  for (const FamilyRow& row : kRows) {
    if (row.kind == kind) return row;
  }
  return kRows[0];  // unreachable: every kind has a row (checked by the registry test)
}

// Checks run in table order, only those whose stage equals the requested one; a row with no
// checks, like every standard row, returns Ok for each stage.
Status check_family_args(const FamilyRow& row, CheckStage stage, const FamilyArgs& args) {
  for (const FamilyCheck& check : row.checks) {
    if (check.stage == stage) ZELVO_TRY(check.check(args));
  }
  return Ok{};
}

// The return after the switch serves values outside the listed enumerators; each of the name
// functions below ends with its own fallback the same way.
std::string_view link_name(LinkKind link) {
  switch (link) {
    case LinkKind::Identity: return "identity";
    case LinkKind::Log: return "log";
    case LinkKind::Logit: return "logit";
  }
  return "identity";
}

std::string_view inner_solver_name(InnerSolverKind kind) {
  switch (kind) {
    case InnerSolverKind::ClosedForm: return "closed_form";
    case InnerSolverKind::Pirls: return "pirls";
    case InnerSolverKind::FullNewton: return "full_newton";
    case InnerSolverKind::Armijo: return "armijo";
  }
  return "pirls";
}

std::string_view criterion_name(CriterionKind kind) {
  switch (kind) {
    case CriterionKind::Standard: return "standard";
    case CriterionKind::ShapeAware: return "shape_aware";
    case CriterionKind::Ordinal: return "ordinal";
    case CriterionKind::Quantile: return "quantile";
    case CriterionKind::MultiPredictor: return "multi_predictor";
  }
  return "standard";
}

std::string_view scale_kind_name(ScaleKind kind) {
  switch (kind) {
    case ScaleKind::Fixed: return "fixed";
    case ScaleKind::Estimated: return "estimated";
    case ScaleKind::ShapeCoordinate: return "shape";
  }
  return "fixed";
}

// The count of shape_params is checked per kind before any is read; scale enters only for NegBin
// and Elf.
Result<FamilyValue> fitted_family(const FamilyRow& row, const VectorView& shape_params, double scale,
                                  const FamilyArgs& args) {
  FamilyValue out{row.kind, {}};
  const auto expect = [&](std::size_t count) -> Status {
    if (shape_params.size == count) return Ok{};
    return wrong_count(row, count, shape_params.size, "shape parameters").error();
  };
  switch (row.kind) {
    case FamilyKind::NegBin:
      ZELVO_TRY(expect(1));
      out.params = {scale};  // the fit reports theta as its scale
      return out;
    case FamilyKind::TDist: {
      ZELVO_TRY(expect(2));
      // The values stored are the TDist fields after with_shape, not the entries of shape_params
      // themselves.
      const TDist t = TDist{}.with_shape(shape_params);
      out.params = {t.nu, t.sigma2};
      return out;
    }
    case FamilyKind::Tweedie: {
      ZELVO_TRY(expect(2));
      const Tweedie t = Tweedie{}.with_shape(shape_params);
      out.params = {t.p, t.phi};
      return out;
    }
    case FamilyKind::Ocat: {
      // Ocat takes any count of at least one shape parameter; the cut points from ocat_cut_points
      // lose their first and last entries and the rest become the parameters.
      if (shape_params.size < 1) return wrong_count(row, 1, 0, "shape parameters at least");
      const Vector cuts = ocat_cut_points(shape_params);
      out.params.assign(cuts.begin() + 1, cuts.end() - 1);
      return out;
    }
    case FamilyKind::GaussianLs:
      ZELVO_TRY(expect(1));
      out.params = {shape_params[0]};
      return out;
    case FamilyKind::Elf: {
      // A quantile fit records (tau, lambda); fits saved before it did are
      // described by the arguments they were fitted with (lambda was sigma
      // unless given).
      if (shape_params.size == 2) {
        // Two shape parameters give (tau, sigma, lambda): shape_params[0] as tau, the fit's scale
        // as sigma and shape_params[1] as lambda, in the order of kElfReported.
        out.params = {shape_params[0], scale, shape_params[1]};
        return out;
      }
      ZELVO_TRY(expect(0));
      // An absent elf_lambda reads as 0 and, like any value that is not positive and finite, gives
      // lambda = scale; e.g. elf_lambda = -1 with scale 0.3 gives (tau, 0.3, 0.3).
      const double lambda = args.elf_lambda.value_or(0.0);
      out.params = {args.tau.value_or(kDefaultTau), scale, positive_finite(lambda) ? lambda : scale};
      return out;
    }
    default:
      // Families without shape parameters must be given an empty vector and get no parameters.
      ZELVO_TRY(expect(0));
      return out;
  }
}

// Validates a parameter vector given directly in three passes, namely count, finiteness of every
// entry, then per-kind ranges, returning at the first failure.
Result<FamilyValue> family_value(const FamilyRow& row, const VectorView& params) {
  const auto bad = [&](std::size_t j) -> Result<FamilyValue> {
    return ZelvoError::invalid_parameter("the " + std::string(row.name) + " family parameter " +
                                         format_number(std::uint64_t{j}) + " is out of range; got " +
                                         format_number(params[j]));
  };
  // Families with more than one linear predictor are refused whatever params holds.
  if (row.num_predictors() > 1) {
    return ZelvoError::invalid_parameter("the " + std::string(row.name) + " family has " +
                                         format_number(std::uint64_t{row.num_predictors()}) +
                                         " linear predictors; its statistics take every predictor and come "
                                         "from its fitted model, not from one mean per row");
  }
  std::size_t expected = 0;
  switch (row.kind) {
    case FamilyKind::NegBin: expected = 1; break;
    case FamilyKind::TDist:
    case FamilyKind::Tweedie: expected = 2; break;
    case FamilyKind::Elf: expected = 3; break;
    // Ocat accepts any length of two or more; a shorter vector sets expected to 2, so the count
    // check fails with "has 2 parameters; got 1".
    case FamilyKind::Ocat: expected = params.size < 2 ? 2 : params.size; break;
    default: break;
  }
  if (params.size != expected) return wrong_count(row, expected, params.size, "parameters");
  // NaN and infinities are refused here, so the range tests below only see finite numbers; bad
  // reports the index counted from 0.
  for (std::size_t j = 0; j < params.size; ++j) {
    if (!std::isfinite(params[j])) return bad(j);
  }
  switch (row.kind) {
    case FamilyKind::NegBin:
      if (!(params[0] > 0.0)) return bad(0);
      break;
    case FamilyKind::TDist:
      if (!(params[0] > 0.0)) return bad(0);
      if (!(params[1] > 0.0)) return bad(1);
      break;
    case FamilyKind::Tweedie:
      if (!(params[0] > 1.0 && params[0] < 2.0)) return bad(0);
      if (!(params[1] > 0.0)) return bad(1);
      break;
    case FamilyKind::Ocat:
      // Cut points must be non-decreasing and equal neighbours pass: (-1, 0.5, 0.5) passes, while
      // (-1, 0.5, 0.2) fails at j = 2.
      for (std::size_t j = 1; j < params.size; ++j) {
        if (!(params[j] >= params[j - 1])) return bad(j);
      }
      break;
    case FamilyKind::Elf:
      if (!(params[0] > 0.0 && params[0] < 1.0)) return bad(0);
      if (!(params[1] > 0.0)) return bad(1);
      if (!(params[2] > 0.0)) return bad(2);
      break;
    default: break;
  }
  return FamilyValue{row.kind, params.to_vector()};
}

// Ocat's values are named cut_1, cut_2, ... counting from 1; other kinds pair row.reported names
// by position and stop at the shorter list, so an empty vector yields nothing.
std::vector<NamedValue> reported_values(const FamilyValue& value) {
  const FamilyRow& row = family_row(value.kind);
  std::vector<NamedValue> out;
  if (value.kind == FamilyKind::Ocat) {
    for (std::size_t j = 0; j < value.params.size(); ++j) {
      out.push_back({"cut_" + format_number(std::uint64_t{j + 1}), value.params[j]});
    }
    return out;
  }
  for (std::size_t j = 0; j < row.reported.size() && j < value.params.size(); ++j) {
    out.push_back({std::string(row.reported[j].name), value.params[j]});
  }
  return out;
}

}  // namespace zelvo
