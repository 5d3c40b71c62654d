// TermSpec: one typed term of an additive design, and the additive builder.
#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include "design/design.hpp"

namespace zelvo {

struct CrTerm { std::size_t col = 0; std::size_t k = 10; };
struct CrStableTerm { std::size_t col = 0; std::size_t k = 10; };
struct ReTerm { std::size_t col = 0; };
struct TensorTerm { std::size_t col_a = 0; std::size_t col_b = 1; std::size_t k_a = 10; std::size_t k_b = 10; };
// A parametric term: column col of x as one unpenalised coefficient.
struct LinearTerm { std::size_t col = 0; };

// Variants in this order: Cr, CrStable, Re, Tensor, Linear.
using TermSpec = std::variant<CrTerm, CrStableTerm, ReTerm, TensorTerm, LinearTerm>;

// One shared intercept, one block per term in term order, one embedded
// penalty per smoothing parameter (two for a tensor term, none for a linear
// term). terms is non-empty. A design with linear terms is also checked for
// identifiability (see design/identifiability.hpp).
Result<Design> build_additive_design(const MatrixView& x, const std::vector<TermSpec>& terms);

}  // namespace zelvo
