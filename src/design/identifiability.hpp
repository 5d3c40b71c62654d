// Identifiability of additive designs with parametric (linear) terms.
//
// A linear term adds one unpenalised column. The fit can only separate its
// coefficient when that column is not, on the training rows, a combination
// of the other unpenalised directions of the model: the intercept, the other
// linear columns and the penalty null spaces of the smooth terms (a centred
// cubic spline's null space holds the linear function of its column). A
// design that fails this would only surface later as a Cholesky failure of
// the penalised Hessian, so it is refused here with a message naming the
// term.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "design/term_spec.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// A linear column whose part outside the span of the other unpenalised
// directions is below kIdentifiableTol times its norm is not identifiable.
constexpr double kIdentifiableTol = 1e-8;

// Checks made on the data before any block is built: every value of a
// linear term's column is finite; no column enters linearly twice; no
// linear term shares its column with a cr, cr_stable or te term (whose
// unpenalised part already holds that linear function). InvalidParameter
// naming the term(s) on failure.
Status check_linear_terms(const MatrixView& x, const std::vector<TermSpec>& terms);

// The rank check on the built design: x_model is the model matrix, ranges
// the term column ranges, term_penalties each term's block penalties (none
// for a linear term). Only called for designs with at least one linear term.
Status check_linear_identifiable(const MatrixView& x_model, const std::vector<TermSpec>& terms,
                                 const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                                 const std::vector<std::vector<Matrix>>& term_penalties);

}  // namespace zelvo
