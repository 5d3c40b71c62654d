#include "numerics/matrix.hpp"

#include <cstring>

namespace zelvo {

Matrix::Matrix(const MatrixView& view) : rows_(view.rows), cols_(view.cols), data_(view.rows * view.cols) {
  if (view.is_row_major_contiguous() && !data_.empty()) {
    std::memcpy(data_.data(), view.data, data_.size() * sizeof(double));
    return;
  }
  for (std::size_t i = 0; i < rows_; ++i) {
    double* out = row(i);
    for (std::size_t j = 0; j < cols_; ++j) out[j] = view(i, j);
  }
}

Matrix Matrix::identity(std::size_t n) {
  Matrix m(n, n, 0.0);
  for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
  return m;
}

}  // namespace zelvo
