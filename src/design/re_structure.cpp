/*
 * Splits a design around one random-effect term. structured_re_term picks the term with the most
 * levels (at least min_levels). build_structured_re_design builds the other terms as a dense
 * design, records each row's level index, and rebuilds the full additive predictor with the level
 * block in its place. to_model_order maps a coefficient vector or p x p matrix from the structured
 * order (dense columns, then levels) into model-matrix order.
 */
#include "design/re_structure.hpp"

#include <cassert>
#include <limits>
#include <utility>

#include "design/re_term.hpp"

namespace zelvo {
namespace {

// The term (index into its additive predictor) whose block holds the first
// non-zero row of an embedded penalty.
std::size_t penalty_term(const AdditivePredictor& additive, const Matrix& penalty) {
  // Finds the first row with any nonzero entry and returns the term whose column range holds it;
  // an all-zero penalty, or a row in no range, gives the term count.
  for (std::size_t r = 0; r < penalty.rows(); ++r) {
    bool nonzero = false;
    for (std::size_t c = 0; c < penalty.cols() && !nonzero; ++c) nonzero = penalty(r, c) != 0.0;
    if (!nonzero) continue;
    for (std::size_t t = 0; t < additive.term_col_ranges.size(); ++t) {
      if (r >= additive.term_col_ranges[t].first && r < additive.term_col_ranges[t].second) return t;
    }
  }
  return additive.term_col_ranges.size();
}

}  // namespace

std::optional<std::size_t> structured_re_term(const MatrixView& x, const std::vector<TermSpec>& terms,
                                              std::size_t min_levels) {
  std::optional<std::size_t> best;
  std::size_t best_levels = 0;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto* re = std::get_if<ReTerm>(&terms[t]);
    if (re == nullptr) continue;
    auto block = build_re_term(x, re->col);
    if (!block.ok()) continue;  // the build reports it
    const std::size_t count = block.value().predictor.levels.size();
    // Strictly greater, so on a tie the earlier term is kept.
    if (count >= min_levels && count > best_levels) {
      best = t;
      best_levels = count;
    }
  }
  return best;
}

Result<StructuredReDesign> build_structured_re_design(const MatrixView& x, const std::vector<TermSpec>& terms,
                                                      std::size_t re_index) {
  const auto& re = std::get<ReTerm>(terms[re_index]);
  ZELVO_TRY_ASSIGN(ReTermBlock block, build_re_term(x, re.col));
  std::vector<TermSpec> others;
  for (std::size_t t = 0; t < terms.size(); ++t)
    if (t != re_index) others.push_back(terms[t]);
  ZELVO_TRY_ASSIGN(Design dense, build_additive_design(x, others, false));

  StructuredReDesign out;
  const std::size_t num_levels = block.predictor.levels.size();
  // Level indices are stored as uint32.
  if (num_levels > std::numeric_limits<std::uint32_t>::max()) {
    return ZelvoError::invalid_parameter("a random-effect term has too many levels");
  }
  auto& dense_additive = std::get<AdditivePredictor>(dense.predictor.value);
  const std::size_t q = dense.model_matrix.cols();

  // Where each dense column and the level block go among the model's columns.
  out.level_start = re_index < dense_additive.term_col_ranges.size() ? dense_additive.term_col_ranges[re_index].first
                                                                     : q;
  out.num_coefs = q + num_levels;
  out.dense_columns.resize(q);
  // Dense columns from level_start on shift past the levels: q = 10, level_start = 5, 20 levels
  // sends column 7 to 27.
  for (std::size_t c = 0; c < q; ++c) out.dense_columns[c] = c < out.level_start ? c : c + num_levels;
  std::size_t before = 0;
  // Counts dense penalties of terms before the RE term: the index the level penalty takes.
  for (const Matrix& s : dense.penalties) before += penalty_term(dense_additive, s) < re_index ? 1 : 0;
  out.level_penalty = before;

  // The whole predictor: the level term back in its place, later blocks shifted.
  AdditivePredictor full;
  // d walks the dense terms, skipping the RE slot.
  for (std::size_t t = 0, d = 0; t < terms.size(); ++t) {
    if (t == re_index) {
      full.term_predictors.push_back(Predictor(block.predictor));
      full.cols_used.push_back({re.col});
      full.term_col_ranges.emplace_back(out.level_start, out.level_start + num_levels);
      continue;
    }
    full.term_predictors.push_back(std::move(dense_additive.term_predictors[d]));
    full.cols_used.push_back(std::move(dense_additive.cols_used[d]));
    auto range = dense_additive.term_col_ranges[d];
    if (t > re_index) {
      range.first += num_levels;
      range.second += num_levels;
    }
    full.term_col_ranges.push_back(range);
    ++d;
  }

  out.rows.num_levels = num_levels;
  out.rows.level.resize(x.rows);
  const VectorView column = x.column(re.col);
  for (std::size_t r = 0; r < x.rows; ++r) {
    out.rows.level[r] = static_cast<std::uint32_t>(re_level_index(block.predictor.levels, column[r]));
  }
  out.rows.dense = std::move(dense.model_matrix);
  out.predictor = Predictor(std::move(full));
  out.dense = std::move(dense);
  return out;
}

Vector to_model_order(const StructuredReDesign& design, const Vector& structured) {
  const std::size_t q = design.dense_columns.size();
  Vector out(design.num_coefs);
  // Structured order is the q dense coefficients first, then one per level.
  for (std::size_t c = 0; c < q; ++c) out[design.dense_columns[c]] = structured[c];
  for (std::size_t l = 0; l < design.rows.num_levels; ++l) out[design.level_start + l] = structured[q + l];
  return out;
}

Matrix to_model_order(const StructuredReDesign& design, const Matrix& structured) {
  const std::size_t q = design.dense_columns.size();
  const std::size_t p = design.num_coefs;
  std::vector<std::size_t> where(p);
  // where maps each structured index to its model column; rows and columns are permuted alike, so
  // out(where[a], where[b]) = structured(a, b).
  for (std::size_t c = 0; c < q; ++c) where[c] = design.dense_columns[c];
  for (std::size_t l = 0; l < design.rows.num_levels; ++l) where[q + l] = design.level_start + l;
  Matrix out(p, p);
  for (std::size_t a = 0; a < p; ++a) {
    const double* src = structured.row(a);
    double* dst = out.row(where[a]);
    for (std::size_t b = 0; b < p; ++b) dst[where[b]] = src[b];
  }
  return out;
}

}  // namespace zelvo
