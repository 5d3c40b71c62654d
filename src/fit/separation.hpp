// Perfect separation in a binary-response fit: some combination of the
// model's columns puts every 1 above a threshold and every 0 below it, so the
// likelihood keeps growing as the coefficients grow along that combination
// and has no finite maximum. Such a fit either fails (the working weights
// vanish and the penalised Hessian turns singular) or stops at huge
// coefficients that look like a model. These find the term that does it from
// a fit's coefficients and say so.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "numerics/error.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

// The columns of one term of a model matrix, [first, last).
using TermColumns = std::pair<std::size_t, std::size_t>;

// A term that alone splits the classes: its position, and whether a
// penalty acts on it (a smooth) or not (a parametric term).
struct SeparatingTerm {
  std::size_t index = 0;
  bool penalised = true;
};

// max |eta| when every y is 0 or 1 (rows of zero weight aside) and eta
// puts every row on its class's side of zero; nothing otherwise (the usual
// case: no model of noisy classes puts every row on its side).
std::optional<double> separation_extent(const VectorView& y, const std::optional<Vector>& weights,
                                        const VectorView& eta);

// The first term whose own part of the linear predictor, X_t beta_t, puts
// every 1 on one side of some threshold and every 0 on the other (rows of
// zero weight aside); nothing when no single term does or y is not binary.
// x is the n x p model matrix, terms lists each term's columns.
std::optional<std::size_t> separating_term(const Matrix& x, const VectorView& y, const std::optional<Vector>& weights,
                                           const VectorView& beta, const std::vector<TermColumns>& terms);

// The first unpenalised one-column term (a parametric term) whose column
// alone splits the classes, ties at the threshold allowed: every 0 at or
// below some value and every 1 at or above it, or the reverse (rows of zero
// weight aside). A logistic fit has no finite estimate then, whatever the
// other terms: its coefficient grows without bound (a factor level whose
// rows all have one class is the common case). Nothing otherwise.
std::optional<std::size_t> splitting_parametric_term(const Matrix& x, const VectorView& y,
                                                     const std::optional<Vector>& weights,
                                                     const std::vector<TermColumns>& terms,
                                                     const std::vector<Matrix>& penalties);

// The same two searches for rows not held as a matrix: times(b, out)
// writes X b (n values, no offset) for a p-vector b, one pass over the rows
// per call.
using ModelTimes = std::function<void(const Vector&, Vector&)>;
std::optional<std::size_t> separating_term(const ModelTimes& times, const VectorView& y,
                                           const std::optional<Vector>& weights, const VectorView& beta,
                                           const std::vector<TermColumns>& terms);
std::optional<std::size_t> splitting_parametric_term(const ModelTimes& times, std::size_t p, const VectorView& y,
                                                     const std::optional<Vector>& weights,
                                                     const std::vector<TermColumns>& terms,
                                                     const std::vector<Matrix>& penalties);

// True when some penalty has a nonzero entry on the term's columns (a
// smooth), false for an unpenalised (parametric) term.
bool term_is_penalised(const std::vector<Matrix>& penalties, const TermColumns& term);

// Whether a completed fit whose linear predictor puts every row on its
// side (extent from separation_extent) is running off to infinity rather
// than modelling the classes: an unpenalised term that alone splits them
// has no finite estimate whatever the smoothing parameters; otherwise the
// extreme rows at |eta| >= 20 (fitted probabilities within 2e-9 of 0 or 1)
// show coefficients still growing when the iteration stopped.
bool fit_is_separated(double extent, const std::optional<SeparatingTerm>& term);

// What a separated fit reports (NonFiniteResult): the term by its position
// in an additive design ("term 2"), "the smooth" for a single-smooth
// design, and the remedies that fit the term: a fixed smoothing parameter
// for a smooth, leaving the term out for a parametric one, fewer terms for
// both. detail, when not empty, is the numerical failure it explains.
ZelvoError separation_error(const std::optional<SeparatingTerm>& term, bool additive, const std::string& detail);

}  // namespace zelvo
