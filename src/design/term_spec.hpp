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

// The period of a cyclic smooth: the knot range unless given.
struct Period {
  bool given = false;
  double lo = 0.0, hi = 0.0;
};

// A cyclic cubic regression spline with k knots (k - 1 basis functions,
// k - 2 after centring).
struct CcTerm { std::size_t col = 0; std::size_t k = 10; Period period{}; };

struct TensorMarginOptions {
  MarginBasis bs = MarginBasis::Cr;
  Period period{};  // cyclic margins only
};

// A tensor product of two margins, or three when has_c. interaction_only
// centres every margin before the product (the ti() term), so the term
// holds no main effect of its margins.
struct TensorTerm {
  std::size_t col_a = 0;
  std::size_t col_b = 1;
  std::size_t k_a = 10;
  std::size_t k_b = 10;
  TensorMarginOptions opt_a{}, opt_b{}, opt_c{};
  bool has_c = false;
  std::size_t col_c = 2;
  std::size_t k_c = 10;
  bool interaction_only = false;
};

// A parametric term: column col of x as one unpenalised coefficient.
struct LinearTerm { std::size_t col = 0; };

// The smooth inside a by term.
enum class BySmooth { Cr, Cc, Re };

// A smooth of column col multiplied by column by_col. Numeric (factor
// false): smooth(x) z, the smooth uncentred, or random slopes of z per level
// of col for BySmooth::Re. Factor: one smooth centred per level of by_col,
// each with its own smoothing parameter unless share_sp.
struct ByTerm {
  std::size_t col = 0;
  std::size_t by_col = 1;
  BySmooth smooth = BySmooth::Cr;
  std::size_t k = 10;
  Period period{};
  bool factor = false;
  bool share_sp = false;
};

// Factor-smooth interaction: one uncentred cr curve of column col per level
// of group_col, with two penalties shared by all levels: the wiggliness and
// a ridge on each curve's unpenalised part (constant and slope).
struct FsTerm { std::size_t col = 0; std::size_t group_col = 1; std::size_t k = 10; };

// Isotropic smooth of two columns: a thin-plate regression spline of rank k
// (k - 1 columns after centring; the plane in col_a and col_b unpenalised),
// built on at most max_points of the distinct points (kTpMaxPoints of
// basis/tp_spline.hpp; smaller values only in tests).
struct TpTerm {
  std::size_t col_a = 0;
  std::size_t col_b = 1;
  std::size_t k = 30;
  std::size_t max_points = 2000;
};

// Variants in this order: Cr, CrStable, Re, Tensor, Linear, Cc, By, Fs, Tp.
using TermSpec = std::variant<CrTerm, CrStableTerm, ReTerm, TensorTerm, LinearTerm, CcTerm, ByTerm, FsTerm, TpTerm>;

// One shared intercept, one block per term in term order, one embedded
// penalty per smoothing parameter (two for a tensor term, none for a linear
// term). terms is non-empty. A design with linear terms is also checked for
// identifiability (see design/identifiability.hpp).
//
// With select, every term whose penalties leave directions unpenalised gets
// one more penalty, on exactly those directions (null_space_penalty of the
// sum of its penalties), after its own: with both smoothing parameters large
// the term is removed from the fit, so REML can select terms.
Result<Design> build_additive_design(const MatrixView& x, const std::vector<TermSpec>& terms, bool select = false);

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
