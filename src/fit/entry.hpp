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
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// The optional family arguments of fit; absent means "use the family default".
// Arguments the selected family does not use are ignored.
struct FamilyArgs {
  std::optional<double> theta;        // negbin: initial theta, default 2
  std::optional<double> nu;           // tdist: initial nu, default 5
  std::optional<double> sigma2;       // tdist: initial sigma^2, default 1
  std::optional<double> tweedie_p;    // tweedie: initial power, default 1.5
  std::optional<double> tweedie_phi;  // tweedie: initial dispersion, default 1
  std::optional<std::uint64_t> r;     // ocat: number of categories, required
  std::optional<double> tau;          // elf: quantile, default 0.5
  std::optional<double> elf_sigma;    // elf: absent counts as 0 (automatic)
  std::optional<double> elf_lambda;   // elf: absent counts as 0 (automatic)
};

// Defaults of the shape families' starting values (the fit estimates them).
inline constexpr double kDefaultTheta = 2.0;
inline constexpr double kDefaultNu = 5.0;
inline constexpr double kDefaultSigma2 = 1.0;
inline constexpr double kDefaultTweedieP = 1.5;
inline constexpr double kDefaultTweediePhi = 1.0;

// Default basis dimension of the "cr" and "cr_stable" designs.
inline constexpr std::uint64_t kDefaultK = 10;

// options: the offset and fixed smoothing parameters of every family (see
// FitOptions); their checks follow the row checks of each path.
Result<FittedGam> fit(std::string_view family_name, const MatrixView& x, const VectorView& y,
                      const std::optional<VectorView>& weights, std::uint64_t k, std::string_view design,
                      const FamilyArgs& family_args, const FitOptions& options = {});

// terms come parsed from the caller, in term order; an empty list is refused.
// Every family fit takes: the family arguments, their checks and messages
// are those of fit, and the family is fitted by the same path as there, with
// one smoothing parameter per penalty of the additive design.
Result<FittedGam> fit_additive(std::string_view family_name, const MatrixView& x, const VectorView& y,
                               const std::vector<TermSpec>& terms, const std::optional<VectorView>& weights,
                               const FitOptions& options = {}, const FamilyArgs& family_args = {});

}  // namespace zelvo
