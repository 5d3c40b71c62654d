// Perfect separation in a binary-response fit: some combination of the
// model's columns puts every 1 above a threshold and every 0 below it, so the
// likelihood keeps growing as the coefficients grow along that combination
// and has no finite maximum. Such a fit either fails (the working weights
// vanish and the penalised Hessian turns singular) or stops at huge
// coefficients that look like a model. These find the term that does it from
// a fit's coefficients and say so.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numerics/error.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

// The columns of one term of a model matrix, [first, last).
using TermColumns = std::pair<std::size_t, std::size_t>;

// True when every y is 0 or 1 (rows of zero weight aside), eta puts every
// row on its class's side of zero, and the most extreme rows have |eta| of
// at least 20 (fitted probabilities within 2e-9 of 0 or 1): a fit running off
// along a direction that splits the classes, not a model of them.
bool fit_separates_classes(const VectorView& y, const std::optional<Vector>& weights, const VectorView& eta);

// The first term whose own part of the linear predictor, X_t beta_t, puts
// every 1 on one side of some threshold and every 0 on the other (rows of
// zero weight aside); nothing when no single term does or y is not binary.
// x is the n x p model matrix, terms lists each term's columns.
std::optional<std::size_t> separating_term(const Matrix& x, const VectorView& y, const std::optional<Vector>& weights,
                                           const VectorView& beta, const std::vector<TermColumns>& terms);

// True when some penalty has a nonzero entry on the term's columns (a
// smooth), false for an unpenalised (parametric) term.
bool term_is_penalised(const std::vector<Matrix>& penalties, const TermColumns& term);

// What a separated fit reports (NonFiniteResult): the term by its position
// in an additive design ("term 2"), "the smooth" for a single-smooth
// design, and the remedies that fit the term: a fixed smoothing parameter
// for a smooth, leaving the term out for a parametric one, fewer terms for
// both. detail, when not empty, is the numerical failure it explains.
struct SeparatingTerm {
  std::size_t index = 0;
  bool penalised = true;
};
ZelvoError separation_error(const std::optional<SeparatingTerm>& term, bool additive, const std::string& detail);

}  // namespace zelvo
