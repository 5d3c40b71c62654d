/*
 * Finds perfect separation in a binary fit and words the error for it. Rows of zero weight are
 * skipped everywhere, and each search first requires y to be binary with both classes present.
 * separation_extent checks whether eta puts every counted row on its class's side of zero. The two
 * separating_term overloads form each term's own part of the predictor, from matrix rows or
 * through times, and test it with splits_classes strictly. The two splitting_parametric_term
 * overloads test single unpenalised columns with ties allowed.
 */
#include "fit/separation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "numerics/format.hpp"

namespace zelvo {
namespace {

// |eta| reached by the extreme rows of a separated fit: logistic
// probabilities within exp(-20) ~ 2e-9 of 0 or 1, where no model of noisy
// classes puts every row.
constexpr double kSeparatedEta = 20.0;

// A row counts when there are no weights or its weight is nonzero.
bool counts(const std::optional<Vector>& weights, std::size_t i) { return !weights || (*weights)[i] != 0.0; }

// Returns false at the first counted y that is neither 0 nor 1.
bool binary_response(const VectorView& y, const std::optional<Vector>& weights) {
  bool zero = false, one = false;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (!counts(weights, i)) continue;
    if (y[i] == 0.0) zero = true;
    else if (y[i] == 1.0) one = true;
    else return false;
  }
  // Both classes must appear: an all-0 or all-1 response cannot be separated, so every search
  // returns nothing for it.
  return zero && one;
}

// The largest value of v over the rows of class 0 and the smallest over
// class 1, and the reverse: v splits the classes when either pair is ordered
// (strictly, or with ties allowed when weakly).
bool splits_classes(const VectorView& y, const std::optional<Vector>& weights, const Vector& v, bool weakly = false) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double max0 = -inf, min0 = inf, max1 = -inf, min1 = inf;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (!counts(weights, i)) continue;
    // A non-finite value at any counted row means no split is claimed.
    if (!std::isfinite(v[i])) return false;
    if (y[i] == 0.0) {
      max0 = std::max(max0, v[i]);
      min0 = std::min(min0, v[i]);
    } else {
      max1 = std::max(max1, v[i]);
      min1 = std::min(min1, v[i]);
    }
  }
  // The first clause rejects a v constant over all counted rows, which would otherwise split with
  // ties. For example, class 0 at {0, 0} and class 1 at {0, 1}: max0 = 0 <= min1 = 0, and the
  // overall range [0, 1] is not a point, so it splits.
  if (weakly) return std::max(max0, max1) > std::min(min0, min1) && (max0 <= min1 || max1 <= min0);
  // Strict: class 0 in [-3, -1] and class 1 in [0.5, 2] give max0 = -1 < min1 = 0.5, a split.
  return max0 < min1 || max1 < min0;
}

}  // namespace

std::optional<double> separation_extent(const VectorView& y, const std::optional<Vector>& weights,
                                        const VectorView& eta) {
  if (!binary_response(y, weights)) return std::nullopt;
  double extreme = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    if (!counts(weights, i)) continue;
    // An eta of exactly 0 is on neither side and ends the check with nothing.
    const bool right_side = y[i] == 1.0 ? eta[i] > 0.0 : eta[i] < 0.0;
    if (!right_side) return std::nullopt;
    extreme = std::max(extreme, std::abs(eta[i]));
  }
  return extreme;
}

bool fit_is_separated(double extent, const std::optional<SeparatingTerm>& term) {
  // An unpenalised splitting term means separation at any extent; otherwise only extreme rows at
  // |eta| >= 20 do.
  return (term && !term->penalised) || extent >= kSeparatedEta;
}

std::optional<std::size_t> separating_term(const Matrix& x, const VectorView& y, const std::optional<Vector>& weights,
                                           const VectorView& beta, const std::vector<TermColumns>& terms) {
  // Mismatched sizes give nothing, not an error.
  if (x.rows() != y.size || x.cols() != beta.size || !binary_response(y, weights)) return std::nullopt;
  Vector part(y.size, 0.0);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto [first, last] = terms[t];
    // Empty or out-of-range column ranges are skipped.
    if (last > x.cols() || first >= last) continue;
    for (std::size_t i = 0; i < y.size; ++i) {
      const double* row = x.row(i);
      double sum = 0.0;
      // Only term t's columns enter, so part holds X_t beta_t and is rewritten in full for each
      // term.
      for (std::size_t j = first; j < last; ++j) sum += row[j] * beta[j];
      part[i] = sum;
    }
    if (splits_classes(y, weights, part)) return t;
  }
  return std::nullopt;
}

std::optional<std::size_t> splitting_parametric_term(const Matrix& x, const VectorView& y,
                                                     const std::optional<Vector>& weights,
                                                     const std::vector<TermColumns>& terms,
                                                     const std::vector<Matrix>& penalties) {
  if (x.rows() != y.size || !binary_response(y, weights)) return std::nullopt;
  Vector column(y.size);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto [first, last] = terms[t];
    // Only one-column terms on which no penalty acts are tested.
    if (last != first + 1 || last > x.cols() || term_is_penalised(penalties, terms[t])) continue;
    for (std::size_t i = 0; i < y.size; ++i) column[i] = x(i, first);
    if (splits_classes(y, weights, column, true)) return t;
  }
  return std::nullopt;
}

std::optional<std::size_t> separating_term(const ModelTimes& times, const VectorView& y,
                                           const std::optional<Vector>& weights, const VectorView& beta,
                                           const std::vector<TermColumns>& terms) {
  if (!binary_response(y, weights)) return std::nullopt;
  Vector part(y.size, 0.0);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto [first, last] = terms[t];
    if (last > beta.size || first >= last) continue;
    // Zeroing every coefficient outside the term makes times produce X_t beta_t.
    Vector own(beta.size, 0.0);
    for (std::size_t j = first; j < last; ++j) own[j] = beta[j];
    times(own, part);
    if (splits_classes(y, weights, part)) return t;
  }
  return std::nullopt;
}

std::optional<std::size_t> splitting_parametric_term(const ModelTimes& times, std::size_t p, const VectorView& y,
                                                     const std::optional<Vector>& weights,
                                                     const std::vector<TermColumns>& terms,
                                                     const std::vector<Matrix>& penalties) {
  if (!binary_response(y, weights)) return std::nullopt;
  Vector column(y.size);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto [first, last] = terms[t];
    if (last != first + 1 || last > p || term_is_penalised(penalties, terms[t])) continue;
    Vector unit(p, 0.0);
    // A unit vector at the term's column makes times write that column of X.
    unit[first] = 1.0;
    times(unit, column);
    if (splits_classes(y, weights, column, true)) return t;
  }
  return std::nullopt;
}

bool term_is_penalised(const std::vector<Matrix>& penalties, const TermColumns& term) {
  for (const Matrix& s : penalties) {
    // Only diagonal entries are read, and only those within the penalty's size.
    for (std::size_t j = term.first; j < term.second && j < s.rows(); ++j) {
      if (s(j, j) != 0.0) return true;
    }
  }
  return false;
}

ZelvoError separation_error(const std::optional<SeparatingTerm>& term, bool additive, const std::string& detail) {
  std::string who = "the terms together put";
  // The term is named by its index only in an additive design.
  if (term) who = (additive ? "term " + format_number(std::uint64_t{term->index}) : "the smooth") + " alone puts";
  std::string text = "the classes of y are perfectly separated: " + who +
                     " every 1 on one side of a threshold and every 0 on the other, so the coefficients grow "
                     "without bound and the fit has no finite estimate";
  if (!detail.empty()) text += " (" + detail + ")";
  // An unpenalised term has no finite estimate for any sp, so fixing sp is offered only for a
  // smooth or for the terms together.
  if (term && !term->penalised) {
    text += ". That term is not penalised: leave it out (it determines y), or fit fewer terms";
  } else {
    text += std::string(". Fix ") + (term ? "its smoothing parameter" : "the smoothing parameters") +
            " with sp= (a large value keeps a smooth from following the split), fit fewer terms or a smaller k, "
            "or leave out the covariate that determines y";
  }
  return ZelvoError::non_finite_result(text);
}

}  // namespace zelvo
