// Dense row-major matrices and strided read-only views.
//
// Matrix owns its storage (row-major, contiguous). VectorView and MatrixView
// borrow caller memory with arbitrary element strides (NumPy arrays arrive
// like that); they never own and never write.
#pragma once

#include <cassert>
#include <cstddef>
#include <optional>
#include <vector>

#include "numerics/bulk_allocator.hpp"
#include "numerics/checked_size.hpp"

namespace zelvo {

using Vector = std::vector<double>;
// A matrix's elements (see bulk_allocator.hpp).
using MatrixStorage = std::vector<double, BulkAllocator<double>>;

struct VectorView {
  const double* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;  // in elements

  VectorView() = default;
  VectorView(const double* d, std::size_t n, std::ptrdiff_t s = 1) : data(d), size(n), stride(s) {}
  VectorView(const Vector& v) : data(v.data()), size(v.size()), stride(1) {}  // NOLINT: implicit

  double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
  Vector to_vector() const {
    Vector out = allocate_doubles(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = (*this)[i];
    return out;
  }
};

class Matrix;

struct MatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;  // in elements
  std::ptrdiff_t col_stride = 1;  // in elements

  MatrixView() = default;
  MatrixView(const double* d, std::size_t r, std::size_t c, std::ptrdiff_t rs, std::ptrdiff_t cs)
      : data(d), rows(r), cols(c), row_stride(rs), col_stride(cs) {}
  MatrixView(const Matrix& m);  // NOLINT: implicit

  double operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  VectorView column(std::size_t j) const {
    return VectorView(data + static_cast<std::ptrdiff_t>(j) * col_stride, rows, row_stride);
  }
  VectorView row(std::size_t i) const {
    return VectorView(data + static_cast<std::ptrdiff_t>(i) * row_stride, cols, col_stride);
  }
  // True when the rows are packed one after the other (a plain row-major block).
  bool is_row_major_contiguous() const {
    return col_stride == 1 && (row_stride == static_cast<std::ptrdiff_t>(cols) || rows <= 1);
  }
};

class Matrix {
 public:
  Matrix() = default;
  // AllocationError when rows x cols doubles cannot be allocated (or the
  // count overflows); never a matrix smaller than its shape.
  Matrix(std::size_t rows, std::size_t cols, double fill = 0.0)
      : rows_(rows), cols_(cols), data_(storage_for(rows, cols, fill)) {}
  // Copies any view into fresh row-major storage.
  explicit Matrix(const MatrixView& view);

  // rows x cols with every element left for the caller to write (a model
  // matrix whose every entry its builder sets): no pass clears it first.
  static Matrix uninitialised(std::size_t rows, std::size_t cols);
  static Matrix identity(std::size_t n);
  static Matrix zeros(std::size_t rows, std::size_t cols) { return Matrix(rows, cols, 0.0); }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  double& operator()(std::size_t i, std::size_t j) {
    assert(i < rows_ && j < cols_);
    return data_[i * cols_ + j];
  }
  double operator()(std::size_t i, std::size_t j) const {
    assert(i < rows_ && j < cols_);
    return data_[i * cols_ + j];
  }
  double* row(std::size_t i) { return data_.data() + i * cols_; }
  const double* row(std::size_t i) const { return data_.data() + i * cols_; }
  double* data() { return data_.data(); }
  const double* data() const { return data_.data(); }
  const MatrixStorage& storage() const { return data_; }
  MatrixStorage& storage() { return data_; }

  MatrixView view() const { return MatrixView(data_.data(), rows_, cols_, static_cast<std::ptrdiff_t>(cols_), 1); }

  bool operator==(const Matrix& other) const = default;

 private:
  // fill absent: elements uninitialised.
  static MatrixStorage storage_for(std::size_t rows, std::size_t cols, std::optional<double> fill);

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  MatrixStorage data_;
};

inline MatrixView::MatrixView(const Matrix& m)
    : data(m.data()), rows(m.rows()), cols(m.cols()), row_stride(static_cast<std::ptrdiff_t>(m.cols())), col_stride(1) {}

}  // namespace zelvo
