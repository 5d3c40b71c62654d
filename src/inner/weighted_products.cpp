#include "inner/weighted_products.hpp"

#include "numerics/blas.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace zelvo {
namespace {

// Rows per block: a block of kBlockRows x p doubles stays in cache while
// dsyrk and dgemv read it.
constexpr std::size_t kBlockRows = 512;

int as_int(std::size_t v) { return static_cast<int>(v); }

// Writes sqrt(w_i) for the rows in [begin, end) to root and returns true
// when every weight there is > 0 (the usual case: PIRLS working weights);
// a branch-free loop, so the square roots vectorise. False (a zero,
// negative or NaN weight) sends the block through gather_scaled_rows.
bool all_positive_roots(const Vector& w, std::size_t begin, std::size_t end, double* root) {
  bool positive = true;
  for (std::size_t i = begin; i < end; ++i) {
    positive &= w[i] > 0.0;
    root[i - begin] = std::sqrt(std::fabs(w[i]));
  }
  return positive;
}

// buf = diag(root) X[begin:end): every row of the block, scaled.
void scale_rows(const Matrix& x, const double* root, std::size_t begin, std::size_t end, double* buf) {
  const std::size_t p = x.cols();
  const double* src = x.row(begin);
  for (std::size_t i = 0; i < end - begin; ++i) {
    const double s = root[i];
    for (std::size_t j = 0; j < p; ++j) buf[i * p + j] = src[i * p + j] * s;
  }
}

// Copies the rows of X in [begin, end) whose weight has the requested sign
// into buf, each scaled by sqrt(|w_i|); returns the number of rows copied.
// NaN weights count as positive so that they reach the result.
std::size_t gather_scaled_rows(const Matrix& x, const Vector& w, std::size_t begin, std::size_t end,
                               bool negative, double* buf) {
  const std::size_t p = x.cols();
  std::size_t count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const double wi = w[i];
    if (wi == 0.0 || (wi < 0.0) != negative) continue;
    const double s = std::sqrt(std::fabs(wi));
    const double* row = x.row(i);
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

Matrix weighted_gram_cross(const Matrix& x, const Vector& w, const Vector* z, Vector* cross) {
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  assert(w.size() == n);
  assert(cross == nullptr || (z != nullptr && z->size() == n));
  Matrix gram(p, p, 0.0);
  if (cross) cross->assign(p, 0.0);
  if (p == 0) return gram;
  std::vector<double> buf(std::min(n, kBlockRows) * p);
  std::vector<double> wz(std::min(n, kBlockRows));
  std::vector<double> root(std::min(n, kBlockRows));
  for (std::size_t begin = 0; begin < n; begin += kBlockRows) {
    const std::size_t end = std::min(n, begin + kBlockRows);
    // Same rows, same scaled values, same dsyrk as the gather below: only
    // the per-row sign test and skip are gone.
    if (all_positive_roots(w, begin, end, root.data())) {
      scale_rows(x, root.data(), begin, end, buf.data());
      cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, as_int(p), as_int(end - begin), 1.0, buf.data(),
                  as_int(p), 1.0, gram.data(), as_int(p));
    } else {
      for (const bool negative : {false, true}) {
        const std::size_t rows = gather_scaled_rows(x, w, begin, end, negative, buf.data());
        if (rows == 0) continue;
        cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, as_int(p), as_int(rows), negative ? -1.0 : 1.0,
                    buf.data(), as_int(p), 1.0, gram.data(), as_int(p));
      }
    }
    if (cross) {
      for (std::size_t i = begin; i < end; ++i) wz[i - begin] = w[i] * (*z)[i];
      cblas_dgemv(CblasRowMajor, CblasTrans, as_int(end - begin), as_int(p), 1.0, x.row(begin), as_int(p),
                  wz.data(), 1, 1.0, cross->data(), 1);
    }
  }
  symmetrise_from_lower(gram);
  return gram;
}

void model_times(const Matrix& x, const Vector& beta, Vector& out) {
  assert(beta.size() == x.cols());
  out.resize(x.rows());
  if (x.rows() == 0) return;
  if (x.cols() == 0) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  cblas_dgemv(CblasRowMajor, CblasNoTrans, as_int(x.rows()), as_int(x.cols()), 1.0, x.data(), as_int(x.cols()),
              beta.data(), 1, 0.0, out.data(), 1);
}

}  // namespace zelvo
