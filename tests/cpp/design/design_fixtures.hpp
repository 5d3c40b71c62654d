// Shared inputs for the design tests: seeded x matrices and comparisons.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>

#include "numerics/matrix.hpp"

namespace zelvo::testing {

// n x d: column 0 uniform on [0, 10], column 1 integer levels 0..4 (as
// doubles), further columns uniform on [-1, 1]; seeded.
inline Matrix sample_x(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> wide(0.0, 10.0), unit(-1.0, 1.0);
  std::uniform_int_distribution<int> level(0, 4);
  Matrix x(n, d);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < d; ++c) x(r, c) = c == 0 ? wide(rng) : c == 1 ? level(rng) : unit(rng);
  return x;
}

// The same values stored column-major, viewed with row stride 1 and column stride n.
struct ColumnMajor {
  std::vector<double> storage;
  MatrixView view;
  explicit ColumnMajor(const Matrix& m) : storage(m.rows() * m.cols()) {
    for (std::size_t r = 0; r < m.rows(); ++r)
      for (std::size_t c = 0; c < m.cols(); ++c) storage[c * m.rows() + r] = m(r, c);
    view = MatrixView(storage.data(), m.rows(), m.cols(), 1, static_cast<std::ptrdiff_t>(m.rows()));
  }
};

inline double max_abs_diff(const MatrixView& a, const MatrixView& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) m = std::max(m, std::fabs(a(i, j) - b(i, j)));
  return m;
}

inline double inf_norm(const MatrixView& a) {
  double best = 0.0;
  for (std::size_t i = 0; i < a.rows; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < a.cols; ++j) s += std::fabs(a(i, j));
    best = std::max(best, s);
  }
  return best;
}

// Rows and columns [start, start + w) of a p x p matrix.
inline Matrix sub_block(const Matrix& m, std::size_t start, std::size_t w) {
  Matrix out(w, w);
  for (std::size_t i = 0; i < w; ++i)
    for (std::size_t j = 0; j < w; ++j) out(i, j) = m(start + i, start + j);
  return out;
}

// True when every entry outside rows and columns [start, start + w) is zero.
inline bool zero_outside(const Matrix& m, std::size_t start, std::size_t w) {
  for (std::size_t i = 0; i < m.rows(); ++i)
    for (std::size_t j = 0; j < m.cols(); ++j) {
      const bool inside = i >= start && i < start + w && j >= start && j < start + w;
      if (!inside && m(i, j) != 0.0) return false;
    }
  return true;
}

}  // namespace zelvo::testing
