// The optional family arguments of a string-keyed fit, as the caller gave
// them; absent means "use the family default". Arguments the selected family
// does not use are ignored. The registry (family/registry.hpp) says which
// family reads which argument, its default and its checks.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvo {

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

// Defaults of the family arguments (for the shape families, the starting
// values of a search that estimates them).
inline constexpr double kDefaultTheta = 2.0;
inline constexpr double kDefaultNu = 5.0;
inline constexpr double kDefaultSigma2 = 1.0;
inline constexpr double kDefaultTweedieP = 1.5;
inline constexpr double kDefaultTweediePhi = 1.0;
inline constexpr double kDefaultTau = 0.5;
// The ordered categorical family needs R >= kMinOcatCategories.
inline constexpr std::uint64_t kMinOcatCategories = 3;

}  // namespace zelvo
