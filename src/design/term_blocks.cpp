#include "design/term_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cassert>
#include <variant>

#include "basis/cr_spline.hpp"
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
void gemm_rows_portable(std::size_t rows, std::size_t n, std::size_t k, const double* a, std::size_t lda, const double* b,
               std::size_t ldb, double* c, std::size_t ldc) {
  for (std::size_t r = 0; r < rows; ++r) {
    const double* a_row = a + r * lda;
    double* __restrict c_row = c + r * ldc;
    for (std::size_t col = 0; col < n; ++col) c_row[col] = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double a_rj = a_row[j];
      const double* __restrict b_row = b + j * ldb;
      for (std::size_t col = 0; col < n; ++col) c_row[col] = std::fma(a_rj, b_row[col], c_row[col]);
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loop compiled for CPUs with the FMA instruction set, where std::fma
// becomes one vector instruction instead of a library call.
__attribute__((target("avx2,fma"))) void gemm_rows_fma(std::size_t rows, std::size_t n, std::size_t k,
                                                        const double* a, std::size_t lda, const double* b,
                                                        std::size_t ldb, double* c, std::size_t ldc) {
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
  gemm_rows_portable(rows, n, k, a, lda, b, ldb, c, ldc);
}

void fill_basis_rows(const CrBasisTable& table, const VectorView& x, std::size_t r0, std::size_t rows,
                     double* out) {
  const std::size_t k = table.num_knots();
  for (std::size_t r = 0; r < rows; ++r) table.eval_row(x[r0 + r], out + r * k);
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

// block = row_kron(basis_a * xp_a, basis_b * xp_b) * centring.
void write_tensor_rows(const TensorPredictor& t, const MatrixView& x, double* out, std::size_t ld) {
  const CrBasisTable table_a(t.knots_a), table_b(t.knots_b);
  const std::size_t ka = table_a.num_knots(), kb = table_b.num_knots();
  const std::size_t w = t.centring.cols();
  const VectorView xa = x.column(t.col_a), xb = x.column(t.col_b);
  const std::size_t chunk = std::min(kChunkRows, x.rows);
  const std::size_t kron_width = checked_product(ka, kb, "a tensor basis row");
  Vector basis_a(checked_product(chunk, ka, "a basis chunk")), basis_b(checked_product(chunk, kb, "a basis chunk"));
  Vector marg_a(basis_a.size()), marg_b(basis_b.size()), kron(checked_product(chunk, kron_width, "a basis chunk"));
  for (std::size_t r0 = 0; r0 < x.rows; r0 += chunk) {
    const std::size_t rows = std::min(chunk, x.rows - r0);
    fill_basis_rows(table_a, xa, r0, rows, basis_a.data());
    fill_basis_rows(table_b, xb, r0, rows, basis_b.data());
    gemm(rows, ka, ka, basis_a.data(), ka, t.xp_a.data(), ka, marg_a.data(), ka);
    gemm(rows, kb, kb, basis_b.data(), kb, t.xp_b.data(), kb, marg_b.data(), kb);
    row_kron_rows(marg_a.data(), ka, marg_b.data(), kb, rows, kron.data());
    gemm(rows, w, ka * kb, kron.data(), ka * kb, t.centring.data(), w, out + r0 * ld, ld);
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

Status validate_cr(const char* owner, const Vector& knots, const Matrix& centring, const MatrixView& x) {
  ZELVO_TRY(check_knots(knots));
  ZELVO_TRY(check_shape(owner, "centring", centring, knots.size(), knots.size() - 1));
  return check_has_column(owner, x);
}

Status validate_tensor(const TensorPredictor& t, const MatrixView& x) {
  if (t.col_a >= x.cols || t.col_b >= x.cols) {
    return ZelvoError::invalid_parameter("TensorPredictor: term reads columns (" + num(t.col_a) + ", " +
                                         num(t.col_b) + ") but x has only " + num(x.cols) + " columns");
  }
  if (!check_knots(t.knots_a).ok()) return ZelvoError::invalid_parameter("invalid stored knots_a");
  if (!check_knots(t.knots_b).ok()) return ZelvoError::invalid_parameter("invalid stored knots_b");
  const std::size_t ka = t.knots_a.size(), kb = t.knots_b.size();
  ZELVO_TRY(check_shape("TensorPredictor", "xp_a", t.xp_a, ka, ka));
  ZELVO_TRY(check_shape("TensorPredictor", "xp_b", t.xp_b, kb, kb));
  const std::size_t width = checked_product(ka, kb, "a tensor basis row");
  return check_shape("TensorPredictor", "centring", t.centring, width, width - 1);
}

}  // namespace

void centre_raw_cr_rows(const Matrix& centring, std::size_t num_rows, double* rows, std::size_t ld) {
  const std::size_t k = centring.rows();
  const std::size_t chunk = std::min(kChunkRows, num_rows);
  Vector basis(checked_product(chunk, k, "a basis chunk"));
  for (std::size_t r0 = 0; r0 < num_rows; r0 += chunk) {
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

Status validate_term_predictor(const Predictor& term, const MatrixView& x) {
  if (const auto* cr = std::get_if<CrPredictor>(&term.value)) {
    return validate_cr("CrPredictor", cr->knots, cr->centring, x);
  }
  if (std::holds_alternative<RePredictor>(term.value)) return check_has_column("RePredictor", x);
  if (const auto* st = std::get_if<CrStablePredictor>(&term.value)) {
    ZELVO_TRY(validate_cr("CrStablePredictor", st->knots, st->centring, x));
    const std::size_t m = st->knots.size() - 1;
    return check_shape("CrStablePredictor", "reparam_v", st->reparam_v, m, m);
  }
  if (const auto* te = std::get_if<TensorPredictor>(&term.value)) return validate_tensor(*te, x);
  if (std::holds_alternative<LinearPredictor>(term.value)) return check_has_column("LinearPredictor", x);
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
        else return 0;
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
  } else {
    assert(false && "an additive predictor is not a term");
  }
}

}  // namespace zelvo
