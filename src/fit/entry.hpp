// The string-keyed fit entries: the only place where family, design and
// basis names select a model. Everything below works on typed values.
//
// fit: family lookup, the family's own argument checks, design lookup and
// build, the common row checks, then dispatch to the typed path.
// fit_additive: the additive fit over an already parsed TermSpec list, for
// every family fit takes.
//
// Both only read the caller's arrays; the design they build is moved into the
// fit driver. Every failure is a ZelvoError; unknown names and bad family
// arguments are InvalidParameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "design/term_spec.hpp"
#include "family/family_args.hpp"
#include "fit/fit_options.hpp"
#include "fit/fit_typed.hpp"
#include "fit/fitted_gam.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Default basis dimension of the "cr" and "cr_stable" designs.
inline constexpr std::uint64_t kDefaultK = 10;

// The typed standard family a name selects through the family registry;
// nothing for an unknown name and for the families with drivers of their own.
std::optional<StandardFamily> standard_family_named(std::string_view name);

// options: the offset and fixed smoothing parameters of every family (see
// FitOptions); their checks follow the row checks of each path.
Result<FittedGam> fit(std::string_view family_name, const MatrixView& x, const VectorView& y,
                      const std::optional<VectorView>& weights, std::uint64_t k, std::string_view design,
                      const FamilyArgs& family_args, const FitOptions& options = {});

// terms come parsed from the caller, in term order; an empty list is refused.
// Every family fit takes: the family arguments, their checks and messages
// are those of fit, and the family is fitted by the same path as there, with
// one smoothing parameter per penalty of the additive design. select: see
// build_additive_design.
Result<FittedGam> fit_additive(std::string_view family_name, const MatrixView& x, const VectorView& y,
                               const std::vector<TermSpec>& terms, const std::optional<VectorView>& weights,
                               const FitOptions& options = {}, const FamilyArgs& family_args = {},
                               bool select = false);

// A family with several linear predictors (gaussian_ls): one term list per
// predictor, in predictor order (the mean first). The family's name,
// criterion and row checks are those of fit_additive; a family with one
// predictor, a wrong number of lists, an empty list, an offset or rows held
// outside memory are refused with InvalidParameter.
Result<FittedGam> fit_multi(std::string_view family_name, const MatrixView& x, const VectorView& y,
                            const std::vector<std::vector<TermSpec>>& terms, const std::optional<VectorView>& weights,
                            const FitOptions& options = {}, bool select = false);

}  // namespace zelvo
