#include "fit/block_passes.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define ZELVO_HAVE_MADVISE 1
#endif

namespace zelvo {

namespace {

// The pages wholly inside rows [begin, end) of a contiguous vector.
void drop_rows(const VectorView& v, std::size_t begin, std::size_t end) {
  if (v.stride == 1) drop_buffer_pages(v.data + begin, (end - begin) * sizeof(double));
}

}  // namespace

BlockPasses::BlockPasses(Predictor predictor, std::size_t num_coefs, MatrixView x, PassRows data, bool drop_pages,
                         bool drop_row_pages)
    : predictor_(std::move(predictor)),
      num_coefs_(num_coefs),
      x_(x),
      data_(data),
      drop_pages_(drop_pages),
      drop_row_pages_(drop_row_pages) {
  // The same decision as the design's (build_local_rows), so the passes take
  // the local form exactly when the in-memory fit's do.
  std::shared_ptr<const LocalRowBuilder> builder = LocalRowBuilder::make(predictor_);
  const bool fits = builder && x_.rows > 0 && x_.cols >= builder->num_cols_read() &&
                    builder->form().num_coefs == num_coefs_;
  if (!fits) return;
  local_builder_ = std::move(builder);
  local_form_ = local_builder_->form();
  local_form_.num_rows = x_.rows;
}

BlockPasses::BlockPasses(Predictor predictor, std::size_t num_coefs, MatrixView x, PassRows data,
                         std::shared_ptr<const LocalRows> local)
    : predictor_(std::move(predictor)),
      num_coefs_(num_coefs),
      x_(x),
      data_(data),
      drop_pages_(false),
      drop_row_pages_(false) {
  if (local && local->num_rows == x_.rows && local->num_coefs == num_coefs_) held_local_ = std::move(local);
}

MatrixView BlockPasses::task_x(std::size_t begin, std::size_t end) const {
  return MatrixView(x_.data + static_cast<std::ptrdiff_t>(begin) * x_.row_stride, end - begin, x_.cols,
                    x_.row_stride, x_.col_stride);
}

const LocalRows& BlockPasses::task_local_rows(std::size_t begin, std::size_t end, LocalRows& scratch,
                                              std::size_t& first, bool rows_follow) const {
  if (held_local_) {
    first = begin;
    return *held_local_;
  }
  local_builder_->build_rows(task_x(begin, end), scratch);
  first = 0;
  if (!rows_follow) release_task_pages(begin, end);
  return scratch;
}

const double* BlockPasses::task_rows(std::size_t begin, std::size_t end, Matrix& scratch) const {
  Result<Matrix> built = evaluate_predictor(predictor_, task_x(begin, end));
  if (built.ok() && built.value().cols() == num_coefs_) {
    scratch = std::move(built).value();
  } else {
    failed_.store(true);
    scratch = Matrix(end - begin, num_coefs_, std::numeric_limits<double>::quiet_NaN());
  }
  release_task_pages(begin, end);
  return scratch.data();
}

void BlockPasses::release_task_pages(std::size_t begin, std::size_t end) const {
  // Only rows laid out one after another are one byte range; a page shared
  // with a neighbouring task stays (the neighbour gives it back).
  if (drop_pages_ && x_.col_stride == 1 && x_.row_stride == static_cast<std::ptrdiff_t>(x_.cols)) {
    drop_buffer_pages(x_.data + begin * x_.cols, (end - begin) * x_.cols * sizeof(double));
  }
  // Before the task reads them, if it does: a pass that reads y (the
  // Gaussian ones) faults its pages in again from the file.
  if (drop_row_pages_) {
    drop_rows(data_.y, begin, end);
    if (data_.weights) drop_rows(*data_.weights, begin, end);
    if (data_.offset) drop_rows(*data_.offset, begin, end);
  }
}

void drop_buffer_pages(const void* data, std::size_t bytes) {
#if defined(ZELVO_HAVE_MADVISE)
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t from = (first + page - 1) / page * page, to = (first + bytes) / page * page;
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace zelvo
