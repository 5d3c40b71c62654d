// The family registry: the one list of the families a name can select.
//
// One row per family holds what the rest of the library needs to know about
// it without asking which family it is: the names a caller may use, the
// link, the arguments it reads with their defaults and checks (messages
// included), the inner solver and the criterion kind that fit it, what its
// scale is, how each fitted parameter is reported, and whether it has a
// likelihood. The string-keyed entry looks names up and checks arguments
// here; the extension module hands the rows to Python, which builds its
// name lists, docstrings and messages from them.
//
// Adding a family: its header (the operations the solvers call) and one row
// in registry.cpp; the maths of the results layer (family_math.cpp) reads
// the row's kind.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "family/family_args.hpp"
#include "family/link.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

enum class FamilyKind {
  Gaussian,
  Bernoulli,
  Poisson,
  QuasiPoisson,
  QuasiBinomial,
  Gamma,
  InverseGaussian,
  NegBin,
  TDist,
  Tweedie,
  Ocat,
  Elf,
  GaussianLs,
};

// The solver of the coefficients at fixed smoothing parameters.
enum class InnerSolverKind { ClosedForm, Pirls, FullNewton, Armijo };

// The smoothing-parameter criterion and the driver that minimises it:
// the REML score of the standard families, the joint criterion over log
// smoothing parameters and shape coordinates, the ordered-categorical
// joint criterion (full-Newton inner fits), the quantile score, and the
// REML score of the joint coefficients of several linear predictors.
enum class CriterionKind { Standard, ShapeAware, Ordinal, Quantile, MultiPredictor };

// Fixed: the dispersion is 1 by definition. Estimated: the driver
// estimates it after the fit (FittedGam::scale). ShapeCoordinate: it is one
// of the shape parameters estimated jointly with the smoothing parameters.
enum class ScaleKind { Fixed, Estimated, ShapeCoordinate };

// When a family-argument check runs: before the data is looked at, or
// after the design is built and the common row checks passed.
enum class CheckStage { BeforeData, AfterDesign };

// One argument of fit that a family reads.
struct FamilyParam {
  std::string_view name;          // the keyword of fit, "theta"
  std::string_view default_text;  // the default as the docstring shows it, "2.0", "required"
  std::string_view rule;          // what a valid value is, "> 0"; empty when anything goes
};

// One check of the family arguments; returns InvalidParameter with the
// family's message.
struct FamilyCheck {
  CheckStage stage;
  Status (*check)(const FamilyArgs& args);
};

// How a fitted parameter is reported (summary, Python attributes).
struct ReportedParam {
  std::string_view name;     // "theta"; the ocat cut points are "cut_1" ... "cut_{R-1}"
  std::string_view meaning;  // one line for people
  bool estimated;            // estimated by the fit (false: given or chosen before it)
};

struct FamilyRow {
  FamilyKind kind;
  std::string_view name;  // canonical, as the "supported" list shows it
  std::span<const std::string_view> aliases;
  std::string_view constructor;  // the typed family's name, "negbin_log"
  LinkKind link;
  std::span<const FamilyParam> params;
  std::span<const FamilyCheck> checks;  // in the order they run
  InnerSolverKind inner_solver;
  CriterionKind criterion;
  ScaleKind scale;
  std::span<const ReportedParam> reported;
  bool has_likelihood;  // false for the quasi families and the quantile loss
  bool fits_additive;   // the additive entry (several terms) takes it
  // Linear predictors of the family, each with its own terms; the link of
  // each (the first one is `link`). Empty: one predictor, with `link`.
  std::span<const LinkKind> predictor_links = {};
  std::size_t num_predictors() const { return predictor_links.empty() ? 1 : predictor_links.size(); }
};

// Every row, in the order of the "supported" list.
std::span<const FamilyRow> family_rows();

// The row a name selects (exact, case-sensitive match of the canonical name
// or an alias), or nullptr.
const FamilyRow* find_family(std::string_view name);

// find_family, or InvalidParameter "unknown family {quoted name}; supported:
// {canonical names}".
Result<const FamilyRow*> lookup_family(std::string_view name);

// The row of a kind (every kind has one).
const FamilyRow& family_row(FamilyKind kind);

// Runs the row's checks of one stage, in order; the first failure is returned.
Status check_family_args(const FamilyRow& row, CheckStage stage, const FamilyArgs& args);

// The names of the link and of the enums, as Python sees them.
std::string_view link_name(LinkKind link);
std::string_view inner_solver_name(InnerSolverKind kind);
std::string_view criterion_name(CriterionKind kind);
std::string_view scale_kind_name(ScaleKind kind);

// A fitted family: its kind and the values of its reported parameters on
// their natural scale, in the row's order (negbin: theta; tdist: nu,
// sigma2; tweedie: p, phi; ocat: the R - 1 finite cut points, the first
// fixed at -1; elf: tau, sigma, lambda; the standard families: none).
struct FamilyValue {
  FamilyKind kind = FamilyKind::Gaussian;
  Vector params;
};

struct NamedValue {
  std::string name;
  double value;
};

// The fitted family of a FittedGam: the shape parameters and scale it
// stores, decoded as the fit decoded them; for the quantile family the
// (tau, lambda) it records, or for a fit saved without them the arguments it
// was fitted with (tau; lambda when the caller gave a positive one, sigma
// otherwise). InvalidParameter when shape_params has the wrong length for
// the family.
Result<FamilyValue> fitted_family(const FamilyRow& row, const VectorView& shape_params, double scale,
                                  const FamilyArgs& args);

// A FamilyValue from natural parameter values given in the row's order;
// InvalidParameter naming the family when their count or a value is wrong.
Result<FamilyValue> family_value(const FamilyRow& row, const VectorView& params);

// (name, value) of every reported parameter of a fitted family.
std::vector<NamedValue> reported_values(const FamilyValue& value);

}  // namespace zelvo
