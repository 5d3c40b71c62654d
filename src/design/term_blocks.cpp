#include "design/term_blocks.hpp"

#include "numerics/blas.hpp"
#include "numerics/cancel.hpp"

#include <algorithm>
#include <cmath>
#include <cassert>
#include <variant>

#include "basis/cc_spline.hpp"
#include "basis/cr_spline.hpp"
#include "basis/tp_spline.hpp"
#include "design/margin_basis.hpp"
#include "design/re_term.hpp"
#include "design/tensor.hpp"
#include "numerics/checked_size.hpp"
#include "numerics/format.hpp"

namespace zelvo {

namespace {

// Rows evaluated per step: bounds the basis scratch to kChunkRows x k
// whatever n is, and keeps every product a BLAS call. The chunking is part of
// the shared path, so builder and predictor split the rows identically.
constexpr std::size_t kChunkRows = 1024;
// Above this basis width the raw rows are centred kCancelCheckRows at a time.
constexpr std::size_t kCancelCheckWidth = 256;
constexpr std::size_t kCancelCheckRows = 64;
// Rows per step of a thin-plate block, whose scratch holds a kernel row to
// every point (up to kTpMaxPoints values) per row.
constexpr std::size_t kTpChunkRows = 256;

std::string num(std::size_t v) { return format_number(std::uint64_t{v}); }

// C (rows x n, row stride ldc) = A (rows x k, lda) * B (k x n, ldb).
//
// Deliberately not a BLAS call: each output element is accumulated over
// j = 0..k-1 in that order with fused multiply-adds, from its own input row
// alone, so a row's bits do not depend on how many rows share the call nor on
// the CPU. A BLAS kernel picks its blocking and edge kernels by the row count
// and by the CPU it detects, which made a model matrix rebuilt a few rows at a
// time (chunked fits, prediction at a subset of rows) differ in the last bits
// from the one the fit used. A fused multiply-add is correctly rounded
// wherever it runs, in hardware or in the C library, so the bits are the same
// on every machine; they are also those of the usual register-blocked BLAS
// kernels, which accumulate each element over k in order with the same
// instruction. The inner loop runs along the output row and vectorises.
// Always inlined, so each caller compiles the loop for its own target: a
// call of fma in the portable build, one vector instruction in the FMA one.
[[gnu::always_inline]] inline void gemm_rows(std::size_t rows, std::size_t n, std::size_t k, const double* a,
                                             std::size_t lda, const double* b, std::size_t ldb, double* c,
                                             std::size_t ldc) {
  for (std::size_t r = 0; r < rows; ++r) {
    const double* a_row = a + r * lda;
    double* __restrict c_row = c + r * ldc;
    for (std::size_t col = 0; col < n; ++col) c_row[col] = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double a_rj = a_row[j];
      const double* __restrict b_row = b + j * ldb;
      for (std::size_t col = 0; col < n; ++col) c_row[col] = __builtin_fma(a_rj, b_row[col], c_row[col]);
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2,fma"))) void gemm_rows_fma(std::size_t rows, std::size_t n, std::size_t k,
                                                        const double* a, std::size_t lda, const double* b,
                                                        std::size_t ldb, double* c, std::size_t ldc) {
  gemm_rows(rows, n, k, a, lda, b, ldb, c, ldc);
}

bool cpu_has_fma() {
  static const bool has = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  return has;
}
#endif

void gemm(std::size_t rows, std::size_t n, std::size_t k, const double* a, std::size_t lda, const double* b,
          std::size_t ldb, double* c, std::size_t ldc) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (cpu_has_fma()) {
    gemm_rows_fma(rows, n, k, a, lda, b, ldb, c, ldc);
    return;
  }
#endif
  gemm_rows(rows, n, k, a, lda, b, ldb, c, ldc);
}

template <class Table>
void fill_basis_rows(const Table& table, std::size_t k, const VectorView& x, std::size_t r0, std::size_t rows,
                     double* out) {
  for (std::size_t r = 0; r < rows; ++r) table.eval_row(x[r0 + r], out + r * k);
}

void fill_basis_rows(const CrBasisTable& table, const VectorView& x, std::size_t r0, std::size_t rows,
                     double* out) {
  fill_basis_rows(table, table.num_knots(), x, r0, rows, out);
}

// Basis rows times the centring, one chunk of rows per product: the one
// place where cr model-matrix rows are centred, whether the raw rows were
// just evaluated or were left in the model matrix by the builder.
void centre_chunk(std::size_t rows, const double* basis, const Matrix& centring, double* out, std::size_t ld) {
  gemm(rows, centring.cols(), centring.rows(), basis, centring.rows(), centring.data(), centring.cols(), out, ld);
}

// Cr: basis * centring; CrStable: (basis * centring) * reparam_v.
void write_cr_rows(const Vector& knots, const Matrix& centring, const Matrix* reparam_v, const VectorView& x,
                   double* out, std::size_t ld) {
  const CrBasisTable table(knots);
  const std::size_t k = table.num_knots();
  const std::size_t m = centring.cols();
  const std::size_t chunk = std::min(kChunkRows, x.size);
  Vector basis(checked_product(chunk, k, "a basis chunk"));
  Vector centred(reparam_v != nullptr ? checked_product(chunk, m, "a basis chunk") : 0);
  for (std::size_t r0 = 0; r0 < x.size; r0 += chunk) {
    const std::size_t rows = std::min(chunk, x.size - r0);
    fill_basis_rows(table, x, r0, rows, basis.data());
    if (reparam_v == nullptr) {
      centre_chunk(rows, basis.data(), centring, out + r0 * ld, ld);
    } else {
      gemm(rows, m, k, basis.data(), k, centring.data(), m, centred.data(), m);
      gemm(rows, reparam_v->cols(), m, centred.data(), m, reparam_v->data(), reparam_v->cols(), out + r0 * ld, ld);
    }
  }
}

void write_re_rows(const Vector& levels, const VectorView& x, double* out, std::size_t ld) {
  const std::size_t num_levels = levels.size();
  for (std::size_t r = 0; r < x.size; ++r) {
    double* row = out + r * ld;
    std::fill(row, row + num_levels, 0.0);
    const std::size_t at = re_level_index(levels, x[r]);
    if (at < num_levels) row[at] = 1.0;
  }
}

// Cc: cyclic basis * centring (an identity centring leaves the smooth uncentred).
void write_cc_rows(const CcPredictor& cc, const VectorView& x, double* out, std::size_t ld) {
  const CcBasisTable table(cc.knots);
  const std::size_t m = table.num_functions();
  const std::size_t chunk = std::min(kChunkRows, x.size);
  Vector basis(checked_product(chunk, m, "a basis chunk"));
  for (std::size_t r0 = 0; r0 < x.size; r0 += chunk) {
    const std::size_t rows = std::min(chunk, x.size - r0);
    fill_basis_rows(table, m, x, r0, rows, basis.data());
    centre_chunk(rows, basis.data(), cc.centring, out + r0 * ld, ld);
  }
}

// One margin of a tensor: its table, its column of x and its transform.
struct MarginRows {
  MarginTable table;
  VectorView column;
  const Matrix* xp;
  Vector basis, transformed;
};

// block = row_kron(basis_a * xp_a, basis_b * xp_b [, basis_c * xp_c]) * centring.
void write_tensor_rows(const TensorPredictor& t, const MatrixView& x, double* out, std::size_t ld) {
  const std::size_t chunk = std::min(kChunkRows, x.rows);
  std::vector<MarginRows> margins;
  margins.push_back({MarginTable(t.bs_a, t.knots_a), x.column(t.col_a), &t.xp_a, {}, {}});
  margins.push_back({MarginTable(t.bs_b, t.knots_b), x.column(t.col_b), &t.xp_b, {}, {}});
  if (t.has_third_margin()) margins.push_back({MarginTable(t.bs_c, t.knots_c), x.column(t.col_c), &t.xp_c, {}, {}});
  for (MarginRows& m : margins) {
    m.basis.resize(checked_product(chunk, m.table.num_functions(), "a basis chunk"));
    m.transformed.resize(checked_product(chunk, m.xp->cols(), "a basis chunk"));
  }
  const std::size_t w = t.centring.cols();
  const std::size_t ma = t.xp_a.cols(), mb = t.xp_b.cols();
  const std::size_t ab_width = checked_product(ma, mb, "a tensor basis row");
  const std::size_t kron_width = t.centring.rows();
  Vector kron_ab(checked_product(chunk, ab_width, "a basis chunk"));
  Vector kron_abc(t.has_third_margin() ? checked_product(chunk, kron_width, "a basis chunk") : 0);
  for (std::size_t r0 = 0; r0 < x.rows; r0 += chunk) {
    // A wide tensor costs O(chunk k_a k_b w) a chunk: a cancelled build
    // stops here, and its caller checks and drops the rows.
    if (cancellation_requested()) return;
    const std::size_t rows = std::min(chunk, x.rows - r0);
    for (MarginRows& m : margins) {
      const std::size_t k = m.table.num_functions(), cols = m.xp->cols();
      fill_basis_rows(m.table, k, m.column, r0, rows, m.basis.data());
      gemm(rows, cols, k, m.basis.data(), k, m.xp->data(), cols, m.transformed.data(), cols);
    }
    row_kron_rows(margins[0].transformed.data(), ma, margins[1].transformed.data(), mb, rows, kron_ab.data());
    const double* kron = kron_ab.data();
    if (t.has_third_margin()) {
      row_kron_rows(kron_ab.data(), ab_width, margins[2].transformed.data(), t.xp_c.cols(), rows, kron_abc.data());
      kron = kron_abc.data();
    }
    gemm(rows, w, kron_width, kron, kron_width, t.centring.data(), w, out + r0 * ld, ld);
  }
}

// Tp: [1, a, b, kernel rows * radial] * centring, a and b the two columns of x.
void write_tp_rows(const TpPredictor& tp, const MatrixView& x, double* out, std::size_t ld) {
  const VectorView a = x.column(0), b = x.column(1);
  const std::size_t u = tp.points.rows(), m = tp.radial.cols(), k = m + kTpNullDim, w = tp.centring.cols();
  const std::size_t chunk = std::min(kTpChunkRows, x.rows);
  Vector kernel(checked_product(chunk, u, "a basis chunk"));
  Vector raw(checked_product(chunk, k, "a basis chunk"));
  for (std::size_t r0 = 0; r0 < x.rows; r0 += chunk) {
    const std::size_t rows = std::min(chunk, x.rows - r0);
    tp_kernel_rows(tp.points, a, b, r0, rows, kernel.data());
    gemm(rows, m, u, kernel.data(), u, tp.radial.data(), m, raw.data() + kTpNullDim, k);
    for (std::size_t r = 0; r < rows; ++r) {
      double* row = raw.data() + r * k;
      row[0] = 1.0;
      row[1] = a[r0 + r];
      row[2] = b[r0 + r];
    }
    gemm(rows, w, k, raw.data(), k, tp.centring.data(), w, out + r0 * ld, ld);
  }
}

Status check_shape(const char* owner, const char* field, const Matrix& m, std::size_t rows, std::size_t cols) {
  if (m.rows() == rows && m.cols() == cols && m.size() == rows * cols) return Ok{};
  return ZelvoError::invalid_parameter(std::string(owner) + ": " + field + " must be " + shape_text(rows, cols) +
                                       "; got " + shape_text(m.rows(), m.cols()));
}

Status check_has_column(const char* owner, const MatrixView& x) {
  if (x.cols > 0) return Ok{};
  return ZelvoError::invalid_parameter(std::string(owner) + ": x has no columns");
}

// A transform with `rows` rows and between 1 and `rows` columns (a smooth
// inside a by term may be left uncentred: an identity transform).
Status check_transform(const char* owner, const char* field, const Matrix& m, std::size_t rows) {
  if (m.rows() == rows && m.cols() >= 1 && m.cols() <= rows && m.size() == rows * m.cols()) return Ok{};
  return ZelvoError::invalid_parameter(std::string(owner) + ": " + field + " must have " + num(rows) +
                                       " rows and at most as many columns; got " + shape_text(m.rows(), m.cols()));
}

Status validate_cr(const char* owner, const Vector& knots, const Matrix& centring, const MatrixView& x,
                   bool may_be_uncentred) {
  ZELVO_TRY(check_knots(knots));
  if (may_be_uncentred) ZELVO_TRY(check_transform(owner, "centring", centring, knots.size()));
  else ZELVO_TRY(check_shape(owner, "centring", centring, knots.size(), knots.size() - 1));
  return check_has_column(owner, x);
}

Status validate_cc(const CcPredictor& cc, const MatrixView& x, bool may_be_uncentred) {
  ZELVO_TRY(check_cc_knots(cc.knots));
  const std::size_t m = cc.knots.size() - 1;
  if (may_be_uncentred) ZELVO_TRY(check_transform("CcPredictor", "centring", cc.centring, m));
  else ZELVO_TRY(check_shape("CcPredictor", "centring", cc.centring, m, m - 1));
  return check_has_column("CcPredictor", x);
}

Status validate_tensor(const TensorPredictor& t, const MatrixView& x) {
  if (t.col_a >= x.cols || t.col_b >= x.cols || (t.has_third_margin() && t.col_c >= x.cols)) {
    return ZelvoError::invalid_parameter("TensorPredictor: term reads columns (" + num(t.col_a) + ", " +
                                         num(t.col_b) + (t.has_third_margin() ? ", " + num(t.col_c) : "") +
                                         ") but x has only " + num(x.cols) + " columns");
  }
  if (!check_margin_knots(t.bs_a, t.knots_a).ok()) return ZelvoError::invalid_parameter("invalid stored knots_a");
  if (!check_margin_knots(t.bs_b, t.knots_b).ok()) return ZelvoError::invalid_parameter("invalid stored knots_b");
  if (t.has_third_margin() && !check_margin_knots(t.bs_c, t.knots_c).ok()) {
    return ZelvoError::invalid_parameter("invalid stored knots_c");
  }
  ZELVO_TRY(check_transform("TensorPredictor", "xp_a", t.xp_a, margin_functions(t.bs_a, t.knots_a.size())));
  ZELVO_TRY(check_transform("TensorPredictor", "xp_b", t.xp_b, margin_functions(t.bs_b, t.knots_b.size())));
  std::size_t width = checked_product(t.xp_a.cols(), t.xp_b.cols(), "a tensor basis row");
  if (t.has_third_margin()) {
    ZELVO_TRY(check_transform("TensorPredictor", "xp_c", t.xp_c, margin_functions(t.bs_c, t.knots_c.size())));
    width = checked_product(width, t.xp_c.cols(), "a tensor basis row");
  }
  return check_transform("TensorPredictor", "centring", t.centring, width);
}

Status validate_tp(const TpPredictor& tp, const MatrixView& x) {
  if (x.cols < 2) return ZelvoError::invalid_parameter("TpPredictor: needs two columns");
  const std::size_t u = tp.points.rows();
  if (u == 0) return ZelvoError::invalid_parameter("TpPredictor: points is empty");
  ZELVO_TRY(check_shape("TpPredictor", "points", tp.points, u, 2));
  if (tp.radial.cols() == 0) return ZelvoError::invalid_parameter("TpPredictor: radial has no columns");
  ZELVO_TRY(check_shape("TpPredictor", "radial", tp.radial, u, tp.radial.cols()));
  return check_transform("TpPredictor", "centring", tp.centring, tp.radial.cols() + kTpNullDim);
}

Status validate_by(const ByPredictor& by, const MatrixView& x) {
  if (x.cols < 2) return ZelvoError::invalid_parameter("ByPredictor: needs a smooth column and a by column");
  if (by.smooths.empty() || (!by.levels.empty() && by.smooths.size() != by.levels.size()) ||
      (by.levels.empty() && by.smooths.size() != 1)) {
    return ZelvoError::invalid_parameter("ByPredictor: " + num(by.smooths.size()) + " smooths for " +
                                         num(by.levels.size()) + " levels");
  }
  const MatrixView column = column_view(x, 0);
  for (const Predictor& smooth : by.smooths) {
    if (const auto* cr = std::get_if<CrPredictor>(&smooth.value)) {
      ZELVO_TRY(validate_cr("CrPredictor", cr->knots, cr->centring, column, true));
    } else if (const auto* cc = std::get_if<CcPredictor>(&smooth.value)) {
      ZELVO_TRY(validate_cc(*cc, column, true));
    } else if (!std::holds_alternative<RePredictor>(smooth.value)) {
      return ZelvoError::invalid_parameter("ByPredictor: its smooths must be cr, cc or re");
    }
  }
  return Ok{};
}

// The by variable's column multiplies (numeric by) or selects (factor by)
// the rows of each smooth's block.
void write_by_rows(const ByPredictor& by, const MatrixView& x, double* out, std::size_t ld) {
  const MatrixView column = column_view(x, 0);
  const VectorView z = x.column(1);
  std::size_t offset = 0;
  for (std::size_t l = 0; l < by.smooths.size(); ++l) {
    const Predictor& smooth = by.smooths[l];
    const std::size_t w = term_block_width(smooth);
    double* block = out + offset;
    write_term_block(smooth, column, block, ld);
    for (std::size_t r = 0; r < x.rows; ++r) {
      double* row = block + r * ld;
      if (by.levels.empty()) {
        for (std::size_t j = 0; j < w; ++j) row[j] *= z[r];
      } else if (re_level_index(by.levels, z[r]) != l) {
        std::fill(row, row + w, 0.0);
      }
    }
    offset += w;
  }
}

}  // namespace

void centre_raw_cr_rows(const Matrix& centring, std::size_t num_rows, double* rows, std::size_t ld) {
  const std::size_t k = centring.rows();
  // A row's bits do not depend on how many rows a chunk holds, so the
  // chunks can be as small as a Ctrl-C check needs for a large basis.
  const std::size_t chunk = std::min(k > kCancelCheckWidth ? kCancelCheckRows : kChunkRows, num_rows);
  Vector basis(checked_product(chunk, k, "a basis chunk"));
  for (std::size_t r0 = 0; r0 < num_rows; r0 += chunk) {
    // A cancelled build stops here; its caller checks and drops the rows.
    if (cancellation_requested()) return;
    const std::size_t count = std::min(chunk, num_rows - r0);
    for (std::size_t r = 0; r < count; ++r) {
      const double* raw = rows + (r0 + r) * ld;
      std::copy(raw, raw + k, basis.data() + r * k);
    }
    centre_chunk(count, basis.data(), centring, rows + r0 * ld + 1, ld);
  }
}

std::string shape_text(std::size_t rows, std::size_t cols) { return "(" + num(rows) + ", " + num(cols) + ")"; }

MatrixView column_view(const MatrixView& x, std::size_t col) {
  assert(col < x.cols);
  return MatrixView(x.data + static_cast<std::ptrdiff_t>(col) * x.col_stride, x.rows, 1, x.row_stride, x.col_stride);
}

MatrixView term_input(const MatrixView& x, const Predictor& term, const std::vector<std::size_t>& cols) {
  if (std::holds_alternative<TensorPredictor>(term.value)) return x;
  const bool two_columns = std::holds_alternative<ByPredictor>(term.value) || std::holds_alternative<TpPredictor>(term.value);
  if (two_columns && cols.size() >= 2) {
    assert(cols[0] < x.cols && cols[1] < x.cols);
    const std::ptrdiff_t step = (static_cast<std::ptrdiff_t>(cols[1]) - static_cast<std::ptrdiff_t>(cols[0])) * x.col_stride;
    return MatrixView(x.data + static_cast<std::ptrdiff_t>(cols[0]) * x.col_stride, x.rows, 2, x.row_stride, step);
  }
  return column_view(x, cols[0]);
}

Status validate_term_predictor(const Predictor& term, const MatrixView& x) {
  if (const auto* cr = std::get_if<CrPredictor>(&term.value)) {
    return validate_cr("CrPredictor", cr->knots, cr->centring, x, false);
  }
  if (const auto* cc = std::get_if<CcPredictor>(&term.value)) return validate_cc(*cc, x, false);
  if (const auto* by = std::get_if<ByPredictor>(&term.value)) return validate_by(*by, x);
  if (std::holds_alternative<RePredictor>(term.value)) return check_has_column("RePredictor", x);
  if (const auto* st = std::get_if<CrStablePredictor>(&term.value)) {
    ZELVO_TRY(validate_cr("CrStablePredictor", st->knots, st->centring, x, false));
    const std::size_t m = st->knots.size() - 1;
    return check_shape("CrStablePredictor", "reparam_v", st->reparam_v, m, m);
  }
  if (const auto* te = std::get_if<TensorPredictor>(&term.value)) return validate_tensor(*te, x);
  if (std::holds_alternative<LinearPredictor>(term.value)) return check_has_column("LinearPredictor", x);
  if (const auto* tp = std::get_if<TpPredictor>(&term.value)) return validate_tp(*tp, x);
  return ZelvoError::invalid_parameter("an additive predictor cannot be a term of another predictor");
}

std::size_t term_block_width(const Predictor& term) {
  return std::visit(
      [](const auto& p) -> std::size_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, CrPredictor>) return p.centring.cols();
        else if constexpr (std::is_same_v<T, RePredictor>) return p.levels.size();
        else if constexpr (std::is_same_v<T, CrStablePredictor>) return p.reparam_v.cols();
        else if constexpr (std::is_same_v<T, TensorPredictor>) return p.centring.cols();
        else if constexpr (std::is_same_v<T, LinearPredictor>) return 1;
        else if constexpr (std::is_same_v<T, CcPredictor>) return p.centring.cols();
        else if constexpr (std::is_same_v<T, TpPredictor>) return p.centring.cols();
        else if constexpr (std::is_same_v<T, ByPredictor>) {
          std::size_t total = 0;
          for (const Predictor& smooth : p.smooths) total += term_block_width(smooth);
          return total;
        } else return 0;
      },
      term.value);
}

void write_term_block(const Predictor& term, const MatrixView& x, double* out, std::size_t ld) {
  if (const auto* cr = std::get_if<CrPredictor>(&term.value)) {
    write_cr_rows(cr->knots, cr->centring, nullptr, x.column(0), out, ld);
  } else if (const auto* re = std::get_if<RePredictor>(&term.value)) {
    write_re_rows(re->levels, x.column(0), out, ld);
  } else if (const auto* st = std::get_if<CrStablePredictor>(&term.value)) {
    write_cr_rows(st->knots, st->centring, &st->reparam_v, x.column(0), out, ld);
  } else if (const auto* te = std::get_if<TensorPredictor>(&term.value)) {
    write_tensor_rows(*te, x, out, ld);
  } else if (std::holds_alternative<LinearPredictor>(term.value)) {
    const VectorView column = x.column(0);
    for (std::size_t r = 0; r < column.size; ++r) out[r * ld] = column[r];
  } else if (const auto* cc = std::get_if<CcPredictor>(&term.value)) {
    write_cc_rows(*cc, x.column(0), out, ld);
  } else if (const auto* by = std::get_if<ByPredictor>(&term.value)) {
    write_by_rows(*by, x, out, ld);
  } else if (const auto* tp = std::get_if<TpPredictor>(&term.value)) {
    write_tp_rows(*tp, x, out, ld);
  } else {
    assert(false && "an additive predictor is not a term");
  }
}

}  // namespace zelvo
