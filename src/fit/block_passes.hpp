// BlockPasses: the data passes of a fit whose model matrix is never held,
// only its raw covariates (an array or a read-only file mapping, n x d).
// Each task of a pass builds its model-matrix rows from its rows of x with
// the design's predictor, uses them and drops them: one read of x per pass,
// no n x p storage, and no call out of native code. The tasks, their
// arithmetic and the order their sums are added in are those of
// InMemoryPasses over the model matrix, and the predictor rebuilds the
// training rows exactly, so a fit through these passes is bit for bit the
// in-memory fit that reads its model matrix, for any thread count (an
// in-memory fit that takes X'WX from its design's local form agrees to
// rounding).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "design/predictor.hpp"
#include "inner/data_passes.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

// Gives back to the system the pages wholly inside [data, data + bytes):
// only for a shared read-only file mapping (see BlockPasses).
void drop_buffer_pages(const void* data, std::size_t bytes);

class BlockPasses final : public TaskPasses {
 public:
  // x (n x d), y and the optional weights and offset (n each) are borrowed
  // and must outlive this object. With drop_pages, x's pages are given back
  // to the system after each task has read them (x must then be a shared
  // read-only file mapping, whose pages are re-read from the file on the
  // next touch; never anonymous or private memory, which they would zero).
  // With drop_row_pages the same holds for y, weights and offset: each task
  // gives back their pages of its rows. The fit keeps its own copy of the
  // per-row vectors, so a family whose passes never read them again holds
  // them once, not twice.
  BlockPasses(Predictor predictor, std::size_t num_coefs, MatrixView x, PassRows data, bool drop_pages,
              bool drop_row_pages = false);

  std::size_t num_rows() const override { return x_.rows; }
  std::size_t num_coefs() const override { return num_coefs_; }

  // True when the predictor could not build some rows (every pass that met
  // them returned NaN for them).
  bool failed() const { return failed_.load(); }

 protected:
  PassRows rows() const override { return data_; }
  const double* task_rows(std::size_t begin, std::size_t end, Matrix& scratch) const override;

 private:
  Predictor predictor_;
  std::size_t num_coefs_;
  MatrixView x_;
  PassRows data_;
  bool drop_pages_;
  bool drop_row_pages_;
  mutable std::atomic<bool> failed_{false};
};

}  // namespace zelvo
