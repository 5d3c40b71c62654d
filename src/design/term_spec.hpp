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

// The checks of build_additive_design that need no data: every column read
// exists (x has num_cols columns) and no two smooth terms leave the same
// linear function unpenalised. InvalidParameter naming the terms on failure.
Status check_additive_terms(const std::vector<TermSpec>& terms, std::size_t num_cols);

// The input columns a term reads (two for a tensor term).
std::vector<std::size_t> term_columns(const TermSpec& term);

// The finishing step of an additive design once its terms are built: fills
// additive.term_col_ranges, and design's embedded penalties, their ranks and
// log pseudo-determinants, penalty groups and penalty_null_dim (p columns).
void add_additive_penalties(AdditivePredictor& additive, const std::vector<std::vector<Matrix>>& term_penalties,
                            std::size_t p, Design& design);

}  // namespace zelvo
