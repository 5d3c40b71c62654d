#include "design/local_rows.hpp"

#include <cassert>
#include <optional>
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
  const std::size_t k = table.num_knots(), bins = table.num_local_bins();
  assert(transform.rows() == k);
  Matrix raw(bins * kCrCoords, k);
  for (std::size_t b = 0; b < bins; ++b) table.local_bin_matrix(b, raw.row(b * kCrCoords));
  return mat_mul(raw.view(), transform.view());
}

// Runs body(begin, end) over the rows in tasks on the thread pool.
template <class Body>
void for_row_tasks(std::size_t n, const Body& body) {
  const std::size_t tasks = (n + kBuildTaskRows - 1) / kBuildTaskRows;
  const Status status = parallel_for(tasks, [&](std::size_t t) -> Status {
    const std::size_t begin = t * kBuildTaskRows;
    body(begin, std::min(n, begin + kBuildTaskRows));
    return Ok{};
  });
  assert(status.ok());
  (void)status;
}

void fill_cr_rows(const CrBasisTable& table, const VectorView& column, LocalTerm& term) {
  const std::size_t n = column.size;
  term.bins.resize(n);
  term.coords.resize(checked_product(n, kCrCoords, "the local rows of a term"));
  for_row_tasks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      term.bins[i] = static_cast<std::uint32_t>(table.local_row(column[i], term.coords.data() + i * kCrCoords));
    }
  });
}

// Cr (transform = centring) and CrStable (centring * reparam_v).
LocalTerm cr_term(const Vector& knots, const Matrix& transform, const VectorView& column) {
  const CrBasisTable table(knots);
  LocalTerm term;
  term.dim = kCrCoords;
  term.num_bins = table.num_local_bins();
  term.bin_matrices = cr_bin_matrices(table, transform);
  fill_cr_rows(table, column, term);
  return term;
}

// u = u_a (x) u_b on the bin pairs (b_a, b_b) -> b_a * bins_b + b_b, and
// V = (V_a[b_a] xp_a (x) V_b[b_b] xp_b) centring.
LocalTerm tensor_term(const TensorPredictor& te, const MatrixView& x) {
  const CrBasisTable table_a(te.knots_a), table_b(te.knots_b);
  const Matrix pa = cr_bin_matrices(table_a, te.xp_a), pb = cr_bin_matrices(table_b, te.xp_b);
  const std::size_t bins_a = table_a.num_local_bins(), bins_b = table_b.num_local_bins();
  const std::size_t ma = pa.cols(), mb = pb.cols(), d = kCrCoords * kCrCoords;
  LocalTerm term;
  term.dim = d;
  term.num_bins = checked_product(bins_a, bins_b, "the bins of a tensor term");
  Matrix kron(term.num_bins * d, ma * mb);
  for (std::size_t ba = 0; ba < bins_a; ++ba) {
    for (std::size_t bb = 0; bb < bins_b; ++bb) {
      for (std::size_t alpha = 0; alpha < kCrCoords; ++alpha) {
        const double* ra = pa.row(ba * kCrCoords + alpha);
        for (std::size_t beta = 0; beta < kCrCoords; ++beta) {
          const double* rb = pb.row(bb * kCrCoords + beta);
          double* out = kron.row((ba * bins_b + bb) * d + alpha * kCrCoords + beta);
          for (std::size_t i = 0; i < ma; ++i)
            for (std::size_t j = 0; j < mb; ++j) out[i * mb + j] = ra[i] * rb[j];
        }
      }
    }
  }
  term.bin_matrices = mat_mul(kron.view(), te.centring.view());
  const VectorView ca = x.column(te.col_a), cb = x.column(te.col_b);
  const std::size_t n = x.rows;
  term.bins.resize(n);
  term.coords.resize(checked_product(n, d, "the local rows of a term"));
  for_row_tasks(n, [&](std::size_t begin, std::size_t end) {
    double ua[kCrCoords], ub[kCrCoords];
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t ba = table_a.local_row(ca[i], ua);
      const std::size_t bb = table_b.local_row(cb[i], ub);
      term.bins[i] = static_cast<std::uint32_t>(ba * bins_b + bb);
      double* u = term.coords.data() + i * d;
      for (std::size_t alpha = 0; alpha < kCrCoords; ++alpha)
        for (std::size_t beta = 0; beta < kCrCoords; ++beta) u[alpha * kCrCoords + beta] = ua[alpha] * ub[beta];
    }
  });
  return term;
}

// A parametric column: one coordinate, the column, on one bin.
LocalTerm linear_term(const VectorView& column) {
  LocalTerm term;
  term.bin_matrices = Matrix(1, 1, 1.0);
  term.coords = column.to_vector();
  term.bins.assign(column.size, 0);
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
  term.columns.insert(term.columns.begin(), 0);
}

// The local form of one term reading input (see term_input), or nothing.
std::optional<LocalTerm> local_term(const Predictor& term, const MatrixView& input) {
  if (const auto* cr = std::get_if<CrPredictor>(&term.value)) {
    return cr_term(cr->knots, cr->centring, input.column(0));
  }
  if (const auto* st = std::get_if<CrStablePredictor>(&term.value)) {
    return cr_term(st->knots, mat_mul(st->centring.view(), st->reparam_v.view()), input.column(0));
  }
  if (const auto* te = std::get_if<TensorPredictor>(&term.value)) {
    const bool two_cr = !te->has_third_margin() && te->bs_a == MarginBasis::Cr && te->bs_b == MarginBasis::Cr;
    if (!two_cr) return std::nullopt;
    return tensor_term(*te, input);
  }
  if (std::holds_alternative<LinearPredictor>(term.value)) return linear_term(input.column(0));
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const LocalRows> build_local_rows(const Predictor& predictor, const MatrixView& x) {
  if (x.rows == 0 || x.cols == 0) return nullptr;
  auto local = std::make_shared<LocalRows>();
  local->num_rows = x.rows;
  std::size_t col = 1;
  auto add = [&](const Predictor& term, const MatrixView& input) {
    std::optional<LocalTerm> built = local_term(term, input);
    if (!built) return false;
    for (std::size_t c = 0; c < built->bin_matrices.cols(); ++c) built->columns.push_back(col++);
    local->terms.push_back(std::move(*built));
    return true;
  };
  if (const auto* additive = std::get_if<AdditivePredictor>(&predictor.value)) {
    for (std::size_t t = 0; t < additive->term_predictors.size(); ++t) {
      const Predictor& term = additive->term_predictors[t];
      const std::vector<std::size_t>& cols = additive->cols_used[t];
      if (cols.empty() || !add(term, term_input(x, term, cols))) return nullptr;
    }
  } else if (!add(predictor, x)) {
    return nullptr;
  }
  local->num_coefs = col;
  for (LocalTerm& term : local->terms) {
    if (term.dim > 1) {
      absorb_intercept(term);
      return local;
    }
  }
  return nullptr;  // parametric columns only
}

void local_model_row(const LocalRows& local, std::size_t i, double* out) {
  for (const LocalTerm& term : local.terms) {
    const std::size_t bin = term.bins[i];
    for (std::size_t c = 0; c < term.columns.size(); ++c) {
      double v = 0.0;
      for (std::size_t a = 0; a < term.dim; ++a) v += term.coords[i * term.dim + a] * term.bin_matrices(bin * term.dim + a, c);
      out[term.columns[c]] = v;
    }
  }
}

}  // namespace zelvo
