/*
 * Checks whether an additive design's linear terms can be identified. check_linear_terms works on
 * the raw data before any block is built: it requires finite values, rejects a column that enters
 * linearly twice, and rejects a linear column that a smooth term also uses.
 * check_linear_identifiable works on the built model matrix. It grows one orthonormal span from
 * the intercept and the penalty null-space directions of every non-linear term. Each linear column
 * is then tested, first against the intercept alone and then against that span, and joins the span
 * once accepted.
 */
#include "design/identifiability.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "numerics/format.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

// Eigenvalues of a term penalty at or below kNullEigenTol * max(largest, 1)
// span its null space (the threshold the penalty ranks use).
constexpr double kNullEigenTol = 1e-10;

std::string num(std::size_t v) { return format_number(std::uint64_t{v}); }

std::string linear_name(std::size_t t, std::size_t col) {
  return "Additive term " + num(t) + " (linear in column " + num(col) + ")";
}

// Columns of x whose linear function lies in the term's unpenalised part.
std::vector<std::size_t> smooth_columns(const TermSpec& term) {
  return std::visit(
      [](const auto& t) -> std::vector<std::size_t> {
        using T = std::decay_t<decltype(t)>;
        // Tensor and tp terms cover both their columns. Random-effect and linear terms cover none,
        // so they never conflict here.
        if constexpr (std::is_same_v<T, CrTerm> || std::is_same_v<T, CrStableTerm>) return {t.col};
        else if constexpr (std::is_same_v<T, TensorTerm>) return {t.col_a, t.col_b};
        else if constexpr (std::is_same_v<T, TpTerm>) return {t.col_a, t.col_b};
        else return {};
      },
      term);
}

double norm(const Vector& v) { return std::sqrt(dot(v, v)); }

// An orthonormal basis of the unpenalised directions seen so far, grown by
// Gram-Schmidt with one re-orthogonalisation pass.
class UnpenalisedSpan {
 public:
  // Adds d unless it lies in the span (relative residual <= kIdentifiableTol);
  // returns whether it was independent.
  bool add(Vector d) {
    // The norm is taken before projection, so the tolerance is relative to the vector as given.
    const double size = norm(d);
    // Two rounds of subtracting the projections on every basis vector restore the orthogonality
    // that rounding loses in one round.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Vector& q : basis_) {
        const double c = dot(q, d);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] -= c * q[i];
      }
    }
    const double residual = norm(d);
    // The negated test also treats a zero vector (0 not > 0) and a NaN residual as dependent. A
    // residual of 1e-9 on a unit vector is rejected, since 1e-9 <= 1e-8.
    if (!(residual > kIdentifiableTol * size)) return false;
    for (double& v : d) v /= residual;
    basis_.push_back(std::move(d));
    return true;
  }

 private:
  std::vector<Vector> basis_;
};

Vector model_column(const MatrixView& x_model, std::size_t col) { return x_model.column(col).to_vector(); }

// The null-space directions X_t v of a smooth term's block, one per null
// eigenvector of the sum of its penalties.
std::vector<Vector> null_directions(const MatrixView& x_model, std::pair<std::size_t, std::size_t> range,
                                    const std::vector<Matrix>& penalties) {
  const std::size_t w = range.second - range.first;
  // A linear term has no penalties, and an empty range gives no block, so neither has null
  // directions.
  if (penalties.empty() || w == 0) return {};
  Matrix total(w, w, 0.0);
  for (const Matrix& s : penalties) {
    // Each penalty must be w x w, since it is summed element by element into total.
    for (std::size_t e = 0; e < total.size(); ++e) total.data()[e] += s.data()[e];
  }
  auto eigen = symmetric_eigen(total);
  // A failed decomposition yields no directions, leaving only the intercept and linear columns in
  // the span.
  if (!eigen.ok()) return {};
  const Vector& values = eigen.value().values;
  // With the values in ascending order, the two ends hold the largest magnitude, including a large
  // negative value.
  const double largest = values.empty() ? 0.0 : std::max(std::fabs(values.back()), std::fabs(values.front()));
  const double threshold = kNullEigenTol * std::max(largest, 1.0);
  std::vector<Vector> out;
  // Each eigenvalue at or below the threshold gives one direction: the term's block columns times
  // its eigenvector, evaluated on every row.
  for (std::size_t k = 0; k < w; ++k) {
    if (values[k] > threshold) continue;
    Vector d(x_model.rows, 0.0);
    for (std::size_t r = 0; r < x_model.rows; ++r) {
      double sum = 0.0;
      for (std::size_t j = 0; j < w; ++j) sum += x_model(r, range.first + j) * eigen.value().vectors(j, k);
      d[r] = sum;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

Status check_linear_terms(const MatrixView& x, const std::vector<TermSpec>& terms) {
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto* linear = std::get_if<LinearTerm>(&terms[t]);
    if (linear == nullptr) continue;
    const VectorView column = x.column(linear->col);
    for (std::size_t r = 0; r < column.size; ++r) {
      if (!std::isfinite(column[r])) {
        return ZelvoError::invalid_parameter(linear_name(t, linear->col) + " needs finite values; got x=" +
                                             format_number(column[r]) + " at row " + num(r));
      }
    }
    // The duplicate test uses only s < t, so each pair is reported once, when the later term is
    // reached. The smooth-column test scans every term.
    for (std::size_t s = 0; s < terms.size(); ++s) {
      const auto* other = std::get_if<LinearTerm>(&terms[s]);
      if (s < t && other != nullptr && other->col == linear->col) {
        return ZelvoError::invalid_parameter("Additive terms " + num(s) + " and " + num(t) + " both enter column " +
                                             num(linear->col) +
                                             " linearly, so their coefficients cannot be told apart");
      }
      const std::vector<std::size_t> cols = smooth_columns(terms[s]);
      if (std::find(cols.begin(), cols.end(), linear->col) != cols.end()) {
        return ZelvoError::invalid_parameter(
            "Additive terms " + num(std::min(s, t)) + " and " + num(std::max(s, t)) +
            " both contain the unpenalised linear function of column " + num(linear->col) +
            "; the smooth term already includes the linear effect, so drop the linear term");
      }
    }
  }
  return Ok{};
}

Status check_linear_identifiable(const MatrixView& x_model, const std::vector<TermSpec>& terms,
                                 const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                                 const std::vector<std::vector<Matrix>>& term_penalties) {
  UnpenalisedSpan span;
  // Column 0 of the model matrix is taken to be the intercept.
  span.add(model_column(x_model, 0));  // the intercept
  // Smooth terms' null spaces first: a dependence among them alone is not a
  // linear term's fault and is skipped here.
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (std::holds_alternative<LinearTerm>(terms[t])) continue;
    // The result of add is ignored, so a direction already in the span is dropped without error.
    for (Vector& d : null_directions(x_model, ranges[t], term_penalties[t])) span.add(std::move(d));
  }
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto* linear = std::get_if<LinearTerm>(&terms[t]);
    if (linear == nullptr) continue;
    // A linear term's single column is the first column of its range.
    const Vector column = model_column(x_model, ranges[t].first);
    // A fresh span for each term separates the constant case. For example, a column of all 3s is 3
    // times the intercept and fails here.
    UnpenalisedSpan intercept_only;
    intercept_only.add(model_column(x_model, 0));
    if (!intercept_only.add(column)) {
      return ZelvoError::invalid_parameter(linear_name(t, linear->col) +
                                           " is constant on the data, so it cannot be told apart from the intercept");
    }
    // An accepted column stays in the span, so later linear terms are checked against it too.
    if (!span.add(column)) {
      return ZelvoError::invalid_parameter(
          linear_name(t, linear->col) +
          " is, on the data, a linear combination of the intercept, the other linear terms and the unpenalised "
          "parts of the smooth terms, so its coefficient cannot be identified");
    }
  }
  return Ok{};
}

}  // namespace zelvo
