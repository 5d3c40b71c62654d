#include "inner/weighted_products.hpp"

#include "inner/small_gram.hpp"
#include "numerics/blas.hpp"
#include "numerics/cancel.hpp"
#include "numerics/hot_clones.hpp"
#include "numerics/parallel.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace zelvo {
namespace {

int as_int(std::size_t v) { return static_cast<int>(v); }

// Writes sqrt(w_i) for the rows [0, rows) to root and returns true when
// every weight there is > 0 (the usual case: PIRLS working weights); a
// branch-free loop, so the square roots vectorise. False (a zero, negative
// or NaN weight) sends the block through gather_scaled_rows.
bool has_zero(const double* w, std::size_t rows) {
  bool zero = false;
  for (std::size_t i = 0; i < rows; ++i) zero |= w[i] == 0.0;
  return zero;
}

ZELVO_HOT_CLONES bool all_positive_roots(const double* __restrict w, std::size_t rows, double* __restrict root) {
  std::size_t positive = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    positive += w[i] > 0.0 ? 1 : 0;
    root[i] = std::sqrt(std::fabs(w[i]));
  }
  return positive == rows;
}

// buf = diag(root) X: every row of the block, scaled.
ZELVO_HOT_CLONES void scale_rows(const double* x, std::size_t rows, std::size_t p, const double* root, double* buf) {
  for (std::size_t i = 0; i < rows; ++i) {
    const double s = root[i];
    for (std::size_t j = 0; j < p; ++j) buf[i * p + j] = x[i * p + j] * s;
  }
}

// Copies the rows whose weight has the requested sign into buf, each scaled
// by sqrt(|w_i|); returns the number of rows copied. NaN weights count as
// positive so that they reach the result.
std::size_t gather_scaled_rows(const double* x, std::size_t rows, std::size_t p, const double* w, bool negative,
                               double* buf) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const double wi = w[i];
    if (wi == 0.0 || (wi < 0.0) != negative) continue;
    const double s = std::sqrt(std::fabs(wi));
    const double* row = x + i * p;
    double* dst = buf + count * p;
    for (std::size_t j = 0; j < p; ++j) dst[j] = row[j] * s;
    ++count;
  }
  return count;
}

void symmetrise_from_lower(Matrix& a) {
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < i; ++j) a(j, i) = a(i, j);
}

}  // namespace

std::size_t pass_task_count(std::size_t n) { return (n + kPassTaskRows - 1) / kPassTaskRows; }

std::size_t pass_task_end(std::size_t t, std::size_t n) { return std::min(n, (t + 1) * kPassTaskRows); }

GramAccumulator::GramAccumulator(std::size_t p, bool with_cross)
    : p_(p), gram_(p, p, 0.0), cross_(with_cross ? p : 0, 0.0) {}

void GramAccumulator::add(const double* x, std::size_t rows, const double* w, const double* wz) {
  const std::size_t p = p_;
  if (p == 0) return;
  // Reused by every pass on this thread: a fresh buffer per task would be
  // megabytes of page faults per pass.
  thread_local std::vector<double> buf_, root_;
  if (buf_.size() < kBlockRows * p) buf_.resize(kBlockRows * p);
  if (root_.size() < kBlockRows) root_.resize(kBlockRows);
  for (std::size_t begin = 0; begin < rows; begin += kBlockRows) {
    // A block of a wide term is tens of milliseconds: a cancelled pass
    // stops here, its partial sums unused (the caller's next check ends
    // the fit).
    if (begin > 0 && cancellation_requested()) return;
    const std::size_t count = std::min(rows, begin + kBlockRows) - begin;
    const double* xb = x + begin * p;
    // Narrow blocks: one read of each row, no copy, no packing. A zero
    // weight must skip its row outright, which the BLAS route below does.
    if (p <= kSmallGramMaxCols && !has_zero(w + begin, count)) {
      small_gram_add(xb, count, p, w + begin, cross_.empty() ? nullptr : wz + begin, gram_.data(),
                     cross_.empty() ? nullptr : cross_.data());
      continue;
    }
    // Same rows, same scaled values, same dsyrk as the gather below: only
    // the per-row sign test and skip are gone.
    if (all_positive_roots(w + begin, count, root_.data())) {
      scale_rows(xb, count, p, root_.data(), buf_.data());
      cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, as_int(p), as_int(count), 1.0, buf_.data(), as_int(p), 1.0,
                  gram_.data(), as_int(p));
    } else {
      for (const bool negative : {false, true}) {
        const std::size_t kept = gather_scaled_rows(xb, count, p, w + begin, negative, buf_.data());
        if (kept == 0) continue;
        cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, as_int(p), as_int(kept), negative ? -1.0 : 1.0,
                    buf_.data(), as_int(p), 1.0, gram_.data(), as_int(p));
      }
    }
    if (!cross_.empty()) {
      cblas_dgemv(CblasRowMajor, CblasTrans, as_int(count), as_int(p), 1.0, xb, as_int(p), wz + begin, 1, 1.0,
                  cross_.data(), 1);
    }
  }
}

void reduce_in_order(std::vector<GramAccumulator>& parts, Matrix& gram, Vector* cross) {
  const std::size_t p = gram.rows();
  std::fill(gram.storage().begin(), gram.storage().end(), 0.0);
  if (cross) cross->assign(p, 0.0);
  for (GramAccumulator& part : parts) {
    const Matrix& g = part.gram();
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j <= i; ++j) gram(i, j) += g(i, j);
    if (cross)
      for (std::size_t j = 0; j < p; ++j) (*cross)[j] += part.cross()[j];
  }
  symmetrise_from_lower(gram);
}

Matrix weighted_gram_cross(const Matrix& x, const Vector& w, const Vector* z, Vector* cross) {
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  assert(w.size() == n);
  assert(cross == nullptr || (z != nullptr && z->size() == n));
  Matrix gram(p, p, 0.0);
  if (cross) cross->assign(p, 0.0);
  if (p == 0 || n == 0) return gram;
  const std::size_t tasks = pass_task_count(n);
  std::vector<GramAccumulator> parts(tasks, GramAccumulator(p, cross != nullptr));
  const Status status = parallel_for(tasks, [&](std::size_t t) -> Status {
    const std::size_t begin = pass_task_begin(t), end = pass_task_end(t, n);
    std::vector<double> wz;
    if (cross) {
      wz.resize(end - begin);
      for (std::size_t i = begin; i < end; ++i) wz[i - begin] = w[i] * (*z)[i];
    }
    parts[t].add(x.row(begin), end - begin, w.data() + begin, cross ? wz.data() : nullptr);
    return Ok{};
  });
  assert(status.ok());
  (void)status;
  reduce_in_order(parts, gram, cross);
  return gram;
}

void block_times(const double* x, std::size_t rows, std::size_t p, const Vector& beta, double* out) {
  if (rows == 0) return;
  if (p == 0) {
    std::fill(out, out + rows, 0.0);
    return;
  }
  cblas_dgemv(CblasRowMajor, CblasNoTrans, as_int(rows), as_int(p), 1.0, x, as_int(p), beta.data(), 1, 0.0, out, 1);
}

Matrix block_product(const double* x, std::size_t rows, std::size_t p, const Matrix& b) {
  Matrix out(rows, b.cols(), 0.0);
  if (rows == 0 || p == 0 || b.cols() == 0) return out;
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, as_int(rows), as_int(b.cols()), as_int(p), 1.0, x, as_int(p),
              b.data(), as_int(b.cols()), 0.0, out.data(), as_int(b.cols()));
  return out;
}

Vector transposed_times(const double* x, std::size_t rows, std::size_t p, const double* v) {
  Vector out(p, 0.0);
  if (rows == 0 || p == 0) return out;
  cblas_dgemv(CblasRowMajor, CblasTrans, as_int(rows), as_int(p), 1.0, x, as_int(p), v, 1, 0.0, out.data(), 1);
  return out;
}

void model_times(const Matrix& x, const Vector& beta, Vector& out) {
  assert(beta.size() == x.cols());
  const std::size_t n = x.rows();
  out.resize(n);
  const Status status = parallel_for(pass_task_count(n), [&](std::size_t t) -> Status {
    const std::size_t begin = pass_task_begin(t), end = pass_task_end(t, n);
    block_times(x.row(begin), end - begin, x.cols(), beta, out.data() + begin);
    return Ok{};
  });
  assert(status.ok());
  (void)status;
}

}  // namespace zelvo
