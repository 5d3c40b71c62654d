/*
 * Builds owned row-major matrices: every constructor and factory gets its elements from
 * storage_for, which checks the element count for overflow and reports any failed allocation as
 * the library's allocation error.
 */
#include "numerics/matrix.hpp"

#include <cstring>
#include <stdexcept>

#include "numerics/format.hpp"

namespace zelvo {

MatrixStorage Matrix::storage_for(std::size_t rows, std::size_t cols, std::optional<double> fill) {
  const std::size_t count = checked_product(rows, cols, "a matrix");
  try {
    // Both bad_alloc and length_error fall through to the one report below.
    return fill ? MatrixStorage(count, *fill) : MatrixStorage(count);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw_allocation_error("a matrix of " + format_number(std::uint64_t{rows}) + " x " +
                             format_number(std::uint64_t{cols}) + " doubles",
                         count);
}

Matrix::Matrix(const MatrixView& view)
    : rows_(view.rows), cols_(view.cols), data_(storage_for(view.rows, view.cols, std::nullopt)) {
  // A packed view is copied as one block; the empty check keeps memcpy off a possibly null pointer
  // when a dimension is zero.
  if (view.is_row_major_contiguous() && !data_.empty()) {
    std::memcpy(data_.data(), view.data, data_.size() * sizeof(double));
    return;
  }
  // Any other strides are copied element by element.
  for (std::size_t i = 0; i < rows_; ++i) {
    double* out = row(i);
    for (std::size_t j = 0; j < cols_; ++j) out[j] = view(i, j);
  }
}

Matrix Matrix::uninitialised(std::size_t rows, std::size_t cols) {
  Matrix m;
  m.rows_ = rows;
  m.cols_ = cols;
  m.data_ = storage_for(rows, cols, std::nullopt);
  return m;
}

Matrix Matrix::identity(std::size_t n) {
  Matrix m(n, n, 0.0);
  for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
  return m;
}

}  // namespace zelvo
