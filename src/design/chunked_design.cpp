/*
 * Builds designs whose data arrives in chunks, from per-term statistics rather than from rows.
 * accumulate_cr_stats adds one chunk's local-coordinate bin sums and basis norm to a
 * CrColumnStats, and merge_cr_stats combines the statistics of separate parts. The finished
 * TermData is then turned into a predictor and penalty, and the model matrix is left with zero
 * rows. Only cr, cr_stable and re terms are built. single_design_with_local_rows makes one pass
 * over an in-memory column and keeps each row's bin and coordinates as the design's local rows
 * when the predictor's layout matches them.
 */
#include "design/chunked_design.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "design/assemble.hpp"
#include "design/cr_term.hpp"
#include "design/stable.hpp"
#include "design/term_blocks.hpp"
#include "numerics/cancel.hpp"
#include "numerics/checked_size.hpp"
#include "numerics/format.hpp"
#include "transform/sum_to_zero.hpp"

namespace zelvo {

namespace {

// The spline steps after the data pass: penalty scaled to the basis,
// S_s = (f^2 / |S_raw|_inf) S_raw, and the centring from the column sums.
Result<CentredCr> finish_centred_cr(const TermData& data) {
  // The knots are checked before CrBasisTable is built from them.
  ZELVO_TRY(check_knots(data.values));
  const CrBasisTable table(data.values);
  const std::size_t expected = CrBasisTable::kLocalCoords * table.num_local_bins();
  // There must be kLocalCoords sums per local bin; any other count means the sums were taken
  // against different knots.
  if (data.stats.bin_sums.size() != expected) {
    return ZelvoError::invalid_parameter("chunked design: a spline term with " +
                                         format_number(std::uint64_t{data.values.size()}) + " knots has " +
                                         format_number(std::uint64_t{data.stats.bin_sums.size()}) +
                                         " local sums, not " + format_number(std::uint64_t{expected}));
  }
  // The column sums are recovered from the per-bin sums, and the centring comes from them without
  // any basis rows.
  const Vector col_sums = cr_col_sums_from_local(table, data.stats.bin_sums);
  return centred_cr_from_sums(data.values, col_sums, data.stats.basis_norm);
}

struct BuiltTerm {
  Predictor predictor;
  Matrix penalty;
};

Result<BuiltTerm> build_cr(const TermData& data) {
  ZELVO_TRY_ASSIGN(CentredCr cr, finish_centred_cr(data));
  // The penalty on the centred coefficients is the congruence of the scaled penalty by the
  // centring matrix.
  Matrix penalty = congruence(cr.centring, cr.scaled_penalty);
  return BuiltTerm{CrPredictor{std::move(cr.knots), std::move(cr.centring)}, std::move(penalty)};
}

Result<BuiltTerm> build_cr_stable(const TermData& data) {
  ZELVO_TRY_ASSIGN(CentredCr cr, finish_centred_cr(data));
  const Matrix inner = congruence(cr.centring, cr.scaled_penalty);
  // The predictor keeps reparam_v so new rows get the same transform, and the reparameterised
  // penalty replaces the inner one.
  ZELVO_TRY_ASSIGN(StableReparam reparam, StableReparam::compute(inner, cr.centring.cols()));
  return BuiltTerm{CrStablePredictor{std::move(cr.knots), std::move(cr.centring), std::move(reparam.reparam_v)},
                   std::move(reparam.penalty)};
}

Result<BuiltTerm> build_re(const TermData& data) {
  if (data.values.empty()) return ZelvoError::invalid_parameter("Re basis: x is empty");
  for (std::size_t l = 1; l < data.values.size(); ++l) {
    // The negated comparison rejects equal neighbours and also any NaN, since every comparison
    // with NaN is false.
    if (!(data.values[l - 1] < data.values[l])) {
      return ZelvoError::invalid_parameter("chunked design: random-effect levels must be strictly increasing");
    }
  }
  // One coefficient per level, with an identity ridge penalty.
  Matrix ridge = Matrix::identity(data.values.size());
  return BuiltTerm{RePredictor{data.values}, std::move(ridge)};
}

Result<BuiltTerm> build_term(const TermSpec& spec, const TermData& data) {
  if (std::holds_alternative<CrTerm>(spec)) return build_cr(data);
  if (std::holds_alternative<CrStableTerm>(spec)) return build_cr_stable(data);
  if (std::holds_alternative<ReTerm>(spec)) return build_re(data);
  return ZelvoError::invalid_parameter(
      "chunked fits support cr, cr_stable and re terms; tensor and linear terms need the in-memory fit");
}

}  // namespace

void accumulate_cr_stats(const CrBasisTable& table, const VectorView& column, CrColumnStats& stats) {
  const std::size_t k = table.num_knots();
  const std::size_t width = CrBasisTable::kLocalCoords * table.num_local_bins();
  // The sums are reset only when their size is wrong, so later calls on the same stats add to the
  // earlier chunks.
  if (stats.bin_sums.size() != width) stats.bin_sums.assign(width, 0.0);
  // A block of rows at a time, as the in-memory build takes the norm.
  constexpr std::size_t kBlock = 64;
  // Holds up to kBlock basis rows of k entries. The last block may be shorter, and the norm is
  // updated from only its count rows.
  Vector rows(kBlock * k);
  double u[CrBasisTable::kLocalCoords];
  for (std::size_t r0 = 0; r0 < column.size; r0 += kBlock) {
    const std::size_t count = std::min(kBlock, column.size - r0);
    for (std::size_t r = 0; r < count; ++r) {
      // eval_row_and_local fills the basis row and its local coordinates, and returns the bin
      // whose sums receive them.
      add_cr_local_row(stats.bin_sums.data(), table.eval_row_and_local(column[r0 + r], rows.data() + r * k, u), u);
    }
    add_cr_row_norm(rows.data(), count, k, k, stats.basis_norm);
  }
}

void merge_cr_stats(const CrColumnStats& part, CrColumnStats& total) {
  if (total.bin_sums.size() != part.bin_sums.size()) total.bin_sums.assign(part.bin_sums.size(), 0.0);
  for (std::size_t j = 0; j < part.bin_sums.size(); ++j) total.bin_sums[j] += part.bin_sums[j];
  // The sums add, but the norm keeps the larger of the two parts.
  if (part.basis_norm > total.basis_norm) total.basis_norm = part.basis_norm;
}

Result<Design> single_design_from_term_data(std::string_view design_name, const TermData& data) {
  TermSpec spec;
  // The basis dimension is the number of knots already placed, and the term reads column 0.
  if (design_name == "cr") spec = CrTerm{0, data.values.size()};
  else if (design_name == "cr_stable") spec = CrStableTerm{0, data.values.size()};
  else if (design_name == "re") spec = ReTerm{0};
  else return ZelvoError::invalid_parameter("design must be 'cr', 're', or 'cr_stable'; got " + quoted(design_name));
  ZELVO_TRY_ASSIGN(BuiltTerm term, build_term(spec, data));
  Design design;
  const std::size_t p = 1 + term_block_width(term.predictor);
  // The matrix has no rows; only its width p is fixed here.
  design.model_matrix = Matrix(0, p);
  design.penalties.push_back(embed_penalty(term.penalty, 1, p));
  const auto [rank, log_det] = term_penalty_rank_logdet(term.predictor, term.penalty);
  design.penalty_ranks.push_back(rank);
  design.penalty_log_dets.push_back(log_det);
  design.penalty_null_dim = p - rank;
  design.predictor = std::move(term.predictor);
  return design;
}

Result<Design> single_design_with_local_rows(std::string_view design_name, const MatrixView& x, std::size_t k) {
  const VectorView column = x.column(0);
  const std::size_t n = x.rows;
  TermData data;
  // The norm from the sort the knots make; the rows are then needed only
  // for their local coordinates, whose sums give the column sums.
  ZELVO_TRY_ASSIGN(CrKnotsAndNorm placed, cr_knots_and_basis_norm(column, k));
  data.values = std::move(placed.knots);
  data.stats.basis_norm = placed.basis_norm;
  const CrBasisTable table(data.values);
  constexpr std::size_t kDim = CrBasisTable::kLocalCoords;
  data.stats.bin_sums.assign(kDim * table.num_local_bins(), 0.0);
  std::vector<std::uint32_t> bins(n);
  Vector coords(checked_product(n, kDim, "the local rows of a term"));
  double* sums = data.stats.bin_sums.data();
  for (std::size_t i = 0; i < n; ++i) {
    double* u = coords.data() + i * kDim;
    const std::size_t bin = table.local_row(column[i], u);
    bins[i] = static_cast<std::uint32_t>(bin);
    add_cr_local_row(sums, bin, u);
  }
  // Cancellation is checked once the pass over the rows is done and before the design is built.
  ZELVO_TRY(check_cancelled());
  ZELVO_TRY_ASSIGN(Design design, single_design_from_term_data(design_name, data));
  // The structure (the term's columns and V per bin) from the predictor, the
  // rows from the pass above.
  const std::shared_ptr<const LocalRowBuilder> builder = LocalRowBuilder::make(design.predictor);
  // The bins and coordinates from the pass are kept only if the predictor's form has a single term
  // with the same dimension and bin count. Otherwise build_local_rows recomputes them from x.
  if (builder && builder->form().terms.size() == 1 && builder->form().terms[0].dim == kDim &&
      builder->form().terms[0].num_bins == table.num_local_bins()) {
    auto local = std::make_shared<LocalRows>(builder->form());
    local->num_rows = n;
    local->terms[0].bins = std::move(bins);
    local->terms[0].coords = std::move(coords);
    design.local_rows = std::move(local);
  } else {
    design.local_rows = build_local_rows(design.predictor, x);
  }
  return design;
}

Result<Design> additive_design_from_term_data(const std::vector<TermSpec>& terms, const std::vector<TermData>& data) {
  // An empty term list, or data that does not match the terms one for one, is refused.
  if (terms.empty() || data.size() != terms.size()) {
    return ZelvoError::invalid_parameter("chunked design: " + format_number(std::uint64_t{terms.size()}) +
                                         " terms but data for " + format_number(std::uint64_t{data.size()}));
  }
  AdditivePredictor additive;
  std::vector<std::vector<Matrix>> term_penalties;
  std::size_t p = 1;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    ZELVO_TRY_ASSIGN(BuiltTerm built, build_term(terms[t], data[t]));
    p += term_block_width(built.predictor);
    additive.term_predictors.push_back(std::move(built.predictor));
    additive.cols_used.push_back(term_columns(terms[t]));
    // Each term carries exactly one penalty, so add_additive_penalties adds its rank directly and
    // forms no penalty group.
    term_penalties.push_back({std::move(built.penalty)});
  }
  Design design;
  // The matrix has no rows; only its width p is fixed here.
  design.model_matrix = Matrix(0, p);
  add_additive_penalties(additive, term_penalties, p, design);
  design.predictor = Predictor(std::move(additive));
  return design;
}

}  // namespace zelvo
