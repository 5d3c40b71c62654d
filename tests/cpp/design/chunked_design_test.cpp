/*
 * Checks that designs assembled from per-chunk summaries of x match the in-memory builders bit for
 * bit. The helpers cut x into row blocks as views. They merge each block's sorted distinct values
 * with set_union, derive knots or levels from the merged set, and accumulate spline statistics
 * block by block in row order. The resulting TermData goes to additive_design_from_term_data or
 * single_design_from_term_data. expect_same_design then compares the stored parts, and
 * expect_same_rows evaluates the predictor one block at a time against the in-memory model matrix.
 * Chunk sizes 1000, 64, 7 and 1 cover a single block, several blocks and one row per block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "design/chunked_design.hpp"
#include "design/design_fixtures.hpp"
#include "design/term_spec.hpp"

namespace zelvo {
namespace {

using testing::sample_x;

// Rows [start, start + count) of x as a view.
MatrixView rows_of(const Matrix& x, std::size_t start, std::size_t count) {
  // A row stride equal to the column count and a column stride of 1 describe row-major rows
  // starting at x.row(start).
  return MatrixView(x.row(start), count, x.cols(), static_cast<std::ptrdiff_t>(x.cols()), 1);
}

// For n = 10 and chunk = 4 this yields 0, 4, 8. The last block then holds only 2 rows, which
// callers get from min(chunk, n - s). n = 0 yields no starts.
std::vector<std::size_t> chunk_starts(std::size_t n, std::size_t chunk) {
  std::vector<std::size_t> starts;
  for (std::size_t s = 0; s < n; s += chunk) starts.push_back(s);
  return starts;
}

// Sorted distinct values of column col, merged chunk by chunk.
Vector merged_distinct(const Matrix& x, std::size_t col, std::size_t chunk) {
  Vector merged;
  for (std::size_t s : chunk_starts(x.rows(), chunk)) {
    const std::size_t count = std::min(chunk, x.rows() - s);
    Vector part = rows_of(x, s, count).column(col).to_vector();
    std::sort(part.begin(), part.end());
    // Sorting then unique leaves each chunk's values duplicate-free. set_union of two sorted
    // duplicate-free ranges stays duplicate-free, so a value repeated across chunks, such as the
    // 0.25 ties, appears once.
    part.erase(std::unique(part.begin(), part.end()), part.end());
    Vector out;
    // The union is written to a fresh vector because set_union cannot write into a range it is
    // still reading.
    std::set_union(merged.begin(), merged.end(), part.begin(), part.end(), std::back_inserter(out));
    merged = std::move(out);
  }
  return merged;
}

// What a chunked reader learns about one term: the knots (or levels) from the
// merged distinct values, and for splines the row statistics, carried from
// chunk to chunk in row order.
TermData term_data(const Matrix& x, const TermSpec& spec, std::size_t chunk) {
  // Only a term's first column is read, which is enough for the single-column cr, cr_stable and re
  // kinds handled here.
  const std::size_t col = term_columns(spec)[0];
  const Vector distinct = merged_distinct(x, col, chunk);
  // Random-effect terms use the merged distinct values as their levels and carry no statistics.
  if (std::holds_alternative<ReTerm>(spec)) return TermData{distinct, {}};
  // Any spec that is not ReTerm is taken as CrTerm or CrStableTerm. Any other alternative would
  // make std::get throw std::bad_variant_access.
  const std::size_t k = std::holds_alternative<CrTerm>(spec) ? std::get<CrTerm>(spec).k : std::get<CrStableTerm>(spec).k;
  TermData data{cr_knots(distinct, k).value(), {}};
  // The basis table is built once from the final knots, so the statistics of every chunk refer to
  // the same basis and add into data.stats in row order.
  const CrBasisTable table(data.values);
  for (std::size_t s : chunk_starts(x.rows(), chunk)) {
    accumulate_cr_stats(table, rows_of(x, s, std::min(chunk, x.rows() - s)).column(col), data.stats);
  }
  return data;
}

// The predictor rebuilds, chunk by chunk, exactly the rows of the in-memory model matrix.
void expect_same_rows(const Design& chunked, const Matrix& model_matrix, const Matrix& x, std::size_t chunk) {
  for (std::size_t s : chunk_starts(x.rows(), chunk)) {
    const std::size_t count = std::min(chunk, x.rows() - s);
    // Each chunk is evaluated on its own; row r of the chunk must equal row s + r of the full
    // matrix.
    const Matrix rows = evaluate_predictor(chunked.predictor, rows_of(x, s, count)).value();
    ASSERT_EQ(rows.cols(), model_matrix.cols());
    for (std::size_t r = 0; r < count; ++r) {
      // ASSERT_EQ compares doubles exactly, so any rounding difference between the routes fails.
      for (std::size_t c = 0; c < rows.cols(); ++c) ASSERT_EQ(rows(r, c), model_matrix(s + r, c)) << s + r << "," << c;
    }
  }
}

void expect_same_design(const Design& chunked, const Design& in_memory) {
  EXPECT_TRUE(chunked.predictor == in_memory.predictor);
  EXPECT_EQ(chunked.penalties, in_memory.penalties);
  EXPECT_EQ(chunked.penalty_ranks, in_memory.penalty_ranks);
  EXPECT_EQ(chunked.penalty_log_dets, in_memory.penalty_log_dets);
  EXPECT_EQ(chunked.penalty_null_dim, in_memory.penalty_null_dim);
  EXPECT_EQ(chunked.model_matrix.cols(), in_memory.model_matrix.cols());
  // The chunked route keeps the column count but stores no rows; rows come only from evaluating
  // the predictor.
  EXPECT_EQ(chunked.model_matrix.rows(), 0u);
}

class ChunkedDesign : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ChunkedDesign, AdditiveDesignIsBitForBitTheInMemoryOne) {
  const std::size_t chunk = GetParam();
  Matrix x = sample_x(301, 4, 17);
  // Rows 0, 7, …, 273 share the value 0.25 in column 2. With chunk 64 the ties fall in several
  // chunks, and with chunk 7 each chunk starts with one.
  for (std::size_t r = 0; r < 40; ++r) x(r * 7, 2) = 0.25;  // ties across chunks
  // sample_x puts integer levels 0..4 in column 1, which is why the random-effect term reads that
  // column.
  const std::vector<TermSpec> terms{CrTerm{0, 10}, ReTerm{1}, CrStableTerm{2, 7}, CrTerm{3, 5}};
  std::vector<TermData> data;
  for (const TermSpec& t : terms) data.push_back(term_data(x, t, chunk));
  const Design chunked = additive_design_from_term_data(terms, data).value();
  const Design in_memory = build_additive_design(x, terms).value();
  expect_same_design(chunked, in_memory);
  expect_same_rows(chunked, in_memory.model_matrix, x, chunk);
}

TEST_P(ChunkedDesign, SingleDesignsAreBitForBitTheInMemoryOnes) {
  const std::size_t chunk = GetParam();
  const Matrix x = sample_x(180, 2, 5);
  // build_re_design reads column 0, so the level column is copied into a one-column matrix for the
  // re case.
  const Matrix levels = [&] {  // column 1 (levels) as column 0
    Matrix m(x.rows(), 1);
    for (std::size_t r = 0; r < x.rows(); ++r) m(r, 0) = x(r, 1);
    return m;
  }();
  struct Case { std::string name; const Matrix* x; TermSpec spec; Design in_memory; };
  const Case cases[] = {
      {"cr", &x, CrTerm{0, 8}, build_cr_design(x, 8).value()},
      {"cr_stable", &x, CrStableTerm{0, 6}, build_cr_stable_design(x, 6).value()},
      {"re", &levels, ReTerm{0}, build_re_design(levels).value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the design kind given to single_design_from_term_data; "te" is
    // refused at the end of this file.
    const Design chunked = single_design_from_term_data(c.name, term_data(*c.x, c.spec, chunk)).value();
    expect_same_design(chunked, c.in_memory);
    expect_same_rows(chunked, c.in_memory.model_matrix, *c.x, chunk);
  }
}

// 1000 exceeds the row counts 301 and 180, giving one chunk; 1 gives one row per chunk.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, ChunkedDesign, ::testing::Values(1000, 64, 7, 1),
                         [](const auto& info) { return "rows_" + std::to_string(info.param); });

TEST(ChunkedDesign, PartialStatisticsMergeToTheRowOrderSums) {
  // Partitions summed separately and added in partition order agree with the
  // row-order sums up to rounding (and the norm, a maximum, exactly).
  const Matrix x = sample_x(500, 1, 3);
  // Knots come from all 500 rows as one chunk, so both accumulations below share the same basis
  // table.
  const Vector knots = cr_knots(merged_distinct(x, 0, 500), 9).value();
  const CrBasisTable table(knots);
  CrColumnStats whole, merged;
  accumulate_cr_stats(table, MatrixView(x).column(0), whole);
  // Starts 0, 77, …, 462 give six parts of 77 rows and a last part of 38.
  for (std::size_t s : chunk_starts(500, 77)) {
    CrColumnStats part;
    accumulate_cr_stats(table, rows_of(x, s, std::min<std::size_t>(77, 500 - s)).column(0), part);
    merge_cr_stats(part, merged);
  }
  // basis_norm is a maximum and does not depend on order, so exact equality holds. bin_sums are
  // added in a different order and may differ by rounding, allowed up to 1e-12 · 500 = 5e-10.
  EXPECT_EQ(merged.basis_norm, whole.basis_norm);
  ASSERT_EQ(merged.bin_sums.size(), whole.bin_sums.size());
  for (std::size_t j = 0; j < whole.bin_sums.size(); ++j) EXPECT_NEAR(merged.bin_sums[j], whole.bin_sums[j], 1e-12 * 500);
}

TEST(ChunkedDesign, RefusesWhatTheRouteCannotBuild) {
  // Four knots paired with 20 local sums are accepted as stats here; the case with 3 sums shows 20
  // is the expected count for four knots.
  const TermData knots{Vector{0.0, 1.0, 2.0, 3.0}, CrColumnStats{Vector(20, 1.0), 1.0}};
  struct Case { std::vector<TermSpec> terms; std::vector<TermData> data; std::string message; };
  const Case cases[] = {
      {{TensorTerm{0, 1, 4, 4}}, {knots}, "tensor and linear terms need the in-memory fit"},
      {{LinearTerm{0}}, {knots}, "tensor and linear terms need the in-memory fit"},
      {{CrTerm{0, 4}}, {}, "1 terms but data for 0"},
      {{CrTerm{0, 4}}, {TermData{Vector{0.0, 1.0, 2.0, 3.0}, CrColumnStats{Vector(3, 1.0), 1.0}}}, "has 3 local sums, not 20"},
      {{ReTerm{0}}, {TermData{Vector{1.0, 1.0}, {}}}, "levels must be strictly increasing"},
  };
  for (const Case& c : cases) {
    const auto result = additive_design_from_term_data(c.terms, c.data);
    ASSERT_FALSE(result.ok());
    // Only a substring of the message is matched, so surrounding wording such as term indices may
    // vary.
    EXPECT_NE(result.error().message().find(c.message), std::string::npos) << result.error().message();
  }
  // single_design_from_term_data is refused for the "te" kind.
  EXPECT_FALSE(single_design_from_term_data("te", knots).ok());
}

}  // namespace
}  // namespace zelvo
