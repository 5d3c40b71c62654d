// The design of an additive model with one random-effect factor of many
// levels, built without its indicator columns: the other terms' model
// matrix F (intercept first) and penalties as an ordinary design of q
// columns, and each row's level. The coefficients of the whole model are
// those of build_additive_design for the same terms; this record says where
// each dense column and the level block sit among them.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "design/design.hpp"
#include "design/term_spec.hpp"
#include "inner/re_system.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// A random-effect term is given the structured route from this many levels;
// below it the dense route's cost is small anyway.
constexpr std::size_t kStructuredReMinLevels = 128;

struct StructuredReDesign {
  Predictor predictor;  // the whole additive predictor, every term in order
  Design dense;         // the other terms: F, their penalties (q x q), ranks, groups
  ReRows rows;          // F moved here from dense.model_matrix, with the levels
  std::size_t num_coefs = 0;      // p = q + L
  std::size_t level_start = 0;    // first column of the level block among the p
  std::size_t level_penalty = 0;  // index of the level ridge among all penalties
  std::vector<std::size_t> dense_columns;  // q, the column of each dense coefficient among the p
};

// The random-effect term with the most levels when it has at least
// min_levels of them (the first such term on ties), else nothing. Reads
// only the terms' own columns; x has passed the column checks.
std::optional<std::size_t> structured_re_term(const MatrixView& x, const std::vector<TermSpec>& terms,
                                              std::size_t min_levels = kStructuredReMinLevels);

// The design of terms with terms[re_index] (a ReTerm) kept as levels. The
// caller has run check_additive_terms. Errors as build_additive_design.
Result<StructuredReDesign> build_structured_re_design(const MatrixView& x, const std::vector<TermSpec>& terms,
                                                      std::size_t re_index);

// Coefficients in structured order (q dense, then L levels) rearranged into
// the model's column order, and back.
Vector to_model_order(const StructuredReDesign& design, const Vector& structured);
Matrix to_model_order(const StructuredReDesign& design, const Matrix& structured);

}  // namespace zelvo
