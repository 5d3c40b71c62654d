/*
 * Builds the local form of a predictor's model matrix. local_term turns each supported term into
 * its structure (V per bin, from the predictor's transforms) and a Source telling where its input
 * sits in x. make numbers the terms' columns from 1 and folds the intercept into the first spline
 * term. fill writes each row's bin and coordinates from x; build_local_rows runs it over all rows
 * in parallel tasks, build_rows serially into reusable storage. local_model_row rebuilds one dense
 * row as u' V[bin].
 */
#include "design/local_rows.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "basis/cr_spline.hpp"
#include "design/term_blocks.hpp"
#include "numerics/checked_size.hpp"
#include "numerics/linalg.hpp"
#include "numerics/parallel.hpp"

namespace zelvo {
namespace {

constexpr std::size_t kCrCoords = CrBasisTable::kLocalCoords;
// Rows per task while the coordinates are computed (rows are independent).
constexpr std::size_t kBuildTaskRows = 16384;

// A margin's bin matrices times a transform: (bins * 4) x t.cols().
Matrix cr_bin_matrices(const CrBasisTable& table, const Matrix& transform) {
  // local_bin_matrix writes bin b's kCrCoords x k block at row b * kCrCoords, so raw stacks every
  // bin. Times the k x m transform, each 4-row block becomes that bin's V.
  const std::size_t k = table.num_knots(), bins = table.num_local_bins();
  assert(transform.rows() == k);
  Matrix raw(bins * kCrCoords, k);
  for (std::size_t b = 0; b < bins; ++b) table.local_bin_matrix(b, raw.row(b * kCrCoords));
  return mat_mul(raw.view(), transform.view());
}

// Runs body(begin, end) over the rows in tasks on the thread pool.
template <class Body>
void for_row_tasks(std::size_t n, const Body& body) {
  // Ceiling division: n = 40000 gives 3 tasks, the last covering [32768, 40000); n = 0 gives none.
  // Tasks write disjoint row ranges.
  const std::size_t tasks = (n + kBuildTaskRows - 1) / kBuildTaskRows;
  const Status status = parallel_for(tasks, [&](std::size_t t) -> Status {
    const std::size_t begin = t * kBuildTaskRows;
    body(begin, std::min(n, begin + kBuildTaskRows));
    return Ok{};
  });
  // The body always returns Ok, so the status is only checked in debug builds.
  assert(status.ok());
  (void)status;
}

// The structure of a tensor term: u = u_a (x) u_b on the bin pairs
// (b_a, b_b) -> b_a * bins_b + b_b, and V = (V_a[b_a] xp_a (x) V_b[b_b] xp_b)
// centring.
LocalTerm tensor_form(const TensorPredictor& te, const CrBasisTable& table_a, const CrBasisTable& table_b) {
  const Matrix pa = cr_bin_matrices(table_a, te.xp_a), pb = cr_bin_matrices(table_b, te.xp_b);
  const std::size_t bins_a = table_a.num_local_bins(), bins_b = table_b.num_local_bins();
  const std::size_t ma = pa.cols(), mb = pb.cols(), d = kCrCoords * kCrCoords;
  LocalTerm term;
  term.dim = d;
  term.num_bins = checked_product(bins_a, bins_b, "the bins of a tensor term");
  // Row order (bin pair, alpha, beta) must match fill_tensor_rows, which sets bin = b_a * bins_b +
  // b_b and u[alpha * 4 + beta] = ua[alpha] * ub[beta]. With bins_b = 5, pair (2, 3) is bin 13,
  // rows [208, 224).
  Matrix kron(term.num_bins * d, ma * mb);
  for (std::size_t ba = 0; ba < bins_a; ++ba) {
    for (std::size_t bb = 0; bb < bins_b; ++bb) {
      for (std::size_t alpha = 0; alpha < kCrCoords; ++alpha) {
        const double* ra = pa.row(ba * kCrCoords + alpha);
        for (std::size_t beta = 0; beta < kCrCoords; ++beta) {
          const double* rb = pb.row(bb * kCrCoords + beta);
          double* out = kron.row((ba * bins_b + bb) * d + alpha * kCrCoords + beta);
          // Column i * mb + j is the Kronecker order of xp_a's and xp_b's columns, the order the
          // term's centring expects.
          for (std::size_t i = 0; i < ma; ++i)
            for (std::size_t j = 0; j < mb; ++j) out[i * mb + j] = ra[i] * rb[j];
        }
      }
    }
  }
  // Centring is (ma mb) x w, so each bin's V ends up 16 x w.
  term.bin_matrices = mat_mul(kron.view(), te.centring.view());
  return term;
}

// Cr (transform = centring) and CrStable (centring * reparam_v).
LocalTerm cr_form(const CrBasisTable& table, const Matrix& transform) {
  LocalTerm term;
  term.dim = kCrCoords;
  term.num_bins = table.num_local_bins();
  term.bin_matrices = cr_bin_matrices(table, transform);
  return term;
}

// A parametric column: one coordinate, the column, on one bin.
LocalTerm linear_form() {
  LocalTerm term;
  // With dim 1 and one bin, V = [1] and the row value is the input column itself.
  term.bin_matrices = Matrix(1, 1, 1.0);
  return term;
}

// Puts the intercept (column 0) in front of a spline term's columns: its V
// column is all ones, since the coordinates of every row sum to 1.
void absorb_intercept(LocalTerm& term) {
  const Matrix& v = term.bin_matrices;
  Matrix with(v.rows(), v.cols() + 1);
  for (std::size_t r = 0; r < v.rows(); ++r) {
    with(r, 0) = 1.0;
    for (std::size_t c = 0; c < v.cols(); ++c) with(r, c + 1) = v(r, c);
  }
  term.bin_matrices = std::move(with);
  // The other columns were numbered from 1 in make, so putting 0 first keeps columns ascending.
  term.columns.insert(term.columns.begin(), 0);
}

}  // namespace

// Where a term's input sits in x (col_a, and col_b for a tensor's second
// margin) and the basis tables that turn it into coordinates.
struct LocalRowBuilder::Source {
  // Kind defaults to Linear; table_b is set only for Tensor.
  enum class Kind { Cr, Tensor, Linear } kind = Kind::Linear;
  std::optional<CrBasisTable> table_a, table_b;
  std::size_t col_a = 0, col_b = 0;
};

LocalRowBuilder::LocalRowBuilder() = default;
LocalRowBuilder::~LocalRowBuilder() = default;

namespace {

using Source = LocalRowBuilder::Source;

// The structure and source of one term whose input columns are cols (empty:
// column 0 of x), or nothing.
std::optional<std::pair<LocalTerm, Source>> local_term(const Predictor& term, const std::vector<std::size_t>& cols) {
  Source source;
  // With no column list (a lone, non-additive predictor), the term reads column 0.
  source.col_a = cols.empty() ? 0 : cols[0];
  if (const auto* cr = std::get_if<CrPredictor>(&term.value)) {
    source.kind = Source::Kind::Cr;
    source.table_a.emplace(cr->knots);
    return std::make_pair(cr_form(*source.table_a, cr->centring), std::move(source));
  }
  if (const auto* st = std::get_if<CrStablePredictor>(&term.value)) {
    source.kind = Source::Kind::Cr;
    source.table_a.emplace(st->knots);
    LocalTerm form = cr_form(*source.table_a, mat_mul(st->centring.view(), st->reparam_v.view()));
    return std::make_pair(std::move(form), std::move(source));
  }
  if (const auto* te = std::get_if<TensorPredictor>(&term.value)) {
    // Only two-margin tensors with cr margins on both sides have a local form; a cyclic or third
    // margin makes the whole builder null.
    const bool two_cr = !te->has_third_margin() && te->bs_a == MarginBasis::Cr && te->bs_b == MarginBasis::Cr;
    if (!two_cr) return std::nullopt;
    // A tensor reads x whole (see term_input): its margins name x's columns.
    source.kind = Source::Kind::Tensor;
    source.col_a = te->col_a;
    source.col_b = te->col_b;
    source.table_a.emplace(te->knots_a);
    source.table_b.emplace(te->knots_b);
    LocalTerm form = tensor_form(*te, *source.table_a, *source.table_b);
    return std::make_pair(std::move(form), std::move(source));
  }
  // Linear keeps the default kind and reads col_a; no table is needed.
  if (std::holds_alternative<LinearPredictor>(term.value)) return std::make_pair(linear_form(), std::move(source));
  // Re, Cc, By, Tp and nested Additive terms have no local form.
  return std::nullopt;
}

void fill_cr_rows(const CrBasisTable& table, const VectorView& column, std::size_t begin, std::size_t end,
                  LocalTerm& term) {
  for (std::size_t i = begin; i < end; ++i) {
    // local_row writes the row's four coordinates at i * 4 and returns its bin.
    term.bins[i] = static_cast<std::uint32_t>(table.local_row(column[i], term.coords.data() + i * kCrCoords));
  }
}

void fill_tensor_rows(const Source& source, const MatrixView& x, std::size_t begin, std::size_t end,
                      LocalTerm& term) {
  const CrBasisTable &table_a = *source.table_a, &table_b = *source.table_b;
  const std::size_t bins_b = table_b.num_local_bins(), d = kCrCoords * kCrCoords;
  const VectorView ca = x.column(source.col_a), cb = x.column(source.col_b);
  double ua[kCrCoords], ub[kCrCoords];
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t ba = table_a.local_row(ca[i], ua);
    const std::size_t bb = table_b.local_row(cb[i], ub);
    term.bins[i] = static_cast<std::uint32_t>(ba * bins_b + bb);
    double* u = term.coords.data() + i * d;
    for (std::size_t alpha = 0; alpha < kCrCoords; ++alpha)
      for (std::size_t beta = 0; beta < kCrCoords; ++beta) u[alpha * kCrCoords + beta] = ua[alpha] * ub[beta];
  }
}

}  // namespace

// Column 0 is reserved for the intercept, so numbering starts at 1.
std::shared_ptr<const LocalRowBuilder> LocalRowBuilder::make(const Predictor& predictor) {
  auto builder = std::make_shared<LocalRowBuilder>();
  std::size_t col = 1;
  auto add = [&](const Predictor& term, const std::vector<std::size_t>& cols) {
    std::optional<std::pair<LocalTerm, Source>> built = local_term(term, cols);
    if (!built) return false;
    LocalTerm& form = built->first;
    // Each term takes V's width in consecutive columns: a Cr term with 10 knots (10 x 9 centring)
    // after the intercept takes 1..9, the next term starts at 10.
    for (std::size_t c = 0; c < form.bin_matrices.cols(); ++c) form.columns.push_back(col++);
    const Source& source = built->second;
    // num_cols_read_ is one past the highest column of x any term reads.
    const std::size_t last = source.kind == Source::Kind::Tensor ? std::max(source.col_a, source.col_b) : source.col_a;
    builder->num_cols_read_ = std::max(builder->num_cols_read_, last + 1);
    builder->form_.terms.push_back(std::move(form));
    builder->sources_.push_back(std::move(built->second));
    return true;
  };
  if (const auto* additive = std::get_if<AdditivePredictor>(&predictor.value)) {
    for (std::size_t t = 0; t < additive->term_predictors.size(); ++t) {
      const std::vector<std::size_t>& cols = additive->cols_used[t];
      // An empty column list or an unsupported term makes the whole predictor unsupported.
      if (cols.empty() || !add(additive->term_predictors[t], cols)) return nullptr;
    }
  } else if (!add(predictor, {})) {
    return nullptr;
  }
  // col is now 1 plus the summed term widths: the model's p.
  builder->form_.num_coefs = col;
  for (LocalTerm& term : builder->form_.terms) {
    // Only the first term with more than one coordinate, a spline, gets the intercept column.
    if (term.dim > 1) {
      absorb_intercept(term);
      return builder;
    }
  }
  return nullptr;  // parametric columns only
}

// out.terms must be in sources_' order and sized for x; calls on disjoint [begin, end) ranges
// write disjoint rows, which is what lets for_row_tasks run them concurrently.
void LocalRowBuilder::fill(const MatrixView& x, std::size_t begin, std::size_t end, LocalRows& out) const {
  for (std::size_t s = 0; s < sources_.size(); ++s) {
    const Source& source = sources_[s];
    LocalTerm& term = out.terms[s];
    switch (source.kind) {
      case Source::Kind::Cr:
        fill_cr_rows(*source.table_a, x.column(source.col_a), begin, end, term);
        break;
      case Source::Kind::Tensor:
        fill_tensor_rows(source, x, begin, end, term);
        break;
      case Source::Kind::Linear: {
        const VectorView column = x.column(source.col_a);
        for (std::size_t i = begin; i < end; ++i) {
          // A parametric row is one coordinate, the raw value, always in bin 0.
          term.coords[i] = column[i];
          term.bins[i] = 0;
        }
        break;
      }
    }
  }
}

void LocalRowBuilder::build_rows(const MatrixView& x, LocalRows& out) const {
  const std::size_t n = x.rows;
  out.num_rows = n;
  out.num_coefs = form_.num_coefs;
  out.terms.resize(form_.terms.size());
  for (std::size_t s = 0; s < form_.terms.size(); ++s) {
    LocalTerm& term = out.terms[s];
    term.dim = form_.terms[s].dim;
    term.num_bins = form_.terms[s].num_bins;
    term.bins.resize(n);
    term.coords.resize(checked_product(n, term.dim, "the local rows of a term"));
  }
  // Serial: the whole range in one call.
  fill(x, 0, n, out);
}

std::shared_ptr<const LocalRows> build_local_rows(const Predictor& predictor, const MatrixView& x) {
  // No rows or no columns gives null, as does any predictor make rejects.
  if (x.rows == 0 || x.cols == 0) return nullptr;
  const std::shared_ptr<const LocalRowBuilder> builder = LocalRowBuilder::make(predictor);
  if (!builder) return nullptr;
  // Copies the structure (columns, dims, V) so only bins and coordinates remain to fill.
  auto local = std::make_shared<LocalRows>(builder->form());
  const std::size_t n = x.rows;
  local->num_rows = n;
  for (LocalTerm& term : local->terms) {
    term.bins.resize(n);
    term.coords.resize(checked_product(n, term.dim, "the local rows of a term"));
  }
  for_row_tasks(n, [&](std::size_t begin, std::size_t end) { builder->fill(x, begin, end, *local); });
  return local;
}

// out needs num_coefs slots; each term writes only its own columns, and together the terms cover
// each column once.
void local_model_row(const LocalRows& local, std::size_t i, double* out) {
  for (const LocalTerm& term : local.terms) {
    const std::size_t bin = term.bins[i];
    for (std::size_t c = 0; c < term.columns.size(); ++c) {
      double v = 0.0;
      // Coordinate a pairs with row bin * dim + a of V: for a Linear term, value * 1.
      for (std::size_t a = 0; a < term.dim; ++a) v += term.coords[i * term.dim + a] * term.bin_matrices(bin * term.dim + a, c);
      out[term.columns[c]] = v;
    }
  }
}

}  // namespace zelvo
