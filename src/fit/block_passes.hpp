// BlockPasses: the data passes of a fit whose model matrix is never held,
// only its raw covariates (an array or a read-only file mapping, n x d).
// Each task of a pass builds its model-matrix rows, or the local form of
// them (design/local_rows.hpp), from its rows of x with the design's
// predictor, uses them and drops them: one read of x per pass, no n x p or
// n-long coordinate storage, and no call out of native code. The tasks,
// their arithmetic, the choice between the model matrix and the local form
// and the order the sums are added in are InMemoryPasses's, and the rows
// and coordinates are rebuilt exactly as the design built them, so a fit
// through these passes is the in-memory fit bit for bit, for any thread
// count.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "design/local_rows.hpp"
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
  // Passes over x whose local form is held whole (built once by
  // build_local_rows from the same predictor and x): the passes that take
  // the local form read it as an in-memory fit reads its design's, and only
  // the passes that need model-matrix rows build them per task. For a fit
  // that makes few passes, where holding the n x 4 coordinates is cheaper
  // than writing and reading an n x p model matrix.
  BlockPasses(Predictor predictor, std::size_t num_coefs, MatrixView x, PassRows data,
              std::shared_ptr<const LocalRows> local);

  std::size_t num_rows() const override { return x_.rows; }
  std::size_t num_coefs() const override { return num_coefs_; }

  // True when the predictor could not build some rows (every pass that met
  // them returned NaN for them).
  bool failed() const { return failed_.load(); }

 protected:
  PassRows rows() const override { return data_; }
  const LocalRows* local_rows() const override {
    if (held_local_) return held_local_.get();
    return local_builder_ ? &local_form_ : nullptr;
  }
  const LocalRows& task_local_rows(std::size_t begin, std::size_t end, LocalRows& scratch, std::size_t& first,
                                   bool rows_follow) const override;
  const double* task_rows(std::size_t begin, std::size_t end, Matrix& scratch) const override;

 private:
  MatrixView task_x(std::size_t begin, std::size_t end) const;
  // Gives back the pages of a task's rows the options allow (see the
  // constructor), once the task has read x.
  void release_task_pages(std::size_t begin, std::size_t end) const;

  Predictor predictor_;
  std::size_t num_coefs_;
  MatrixView x_;
  PassRows data_;
  bool drop_pages_;
  bool drop_row_pages_;
  mutable std::atomic<bool> failed_{false};
  // The local form's structure for the n rows of x; null builder when the
  // predictor has none.
  std::shared_ptr<const LocalRowBuilder> local_builder_;
  LocalRows local_form_;
  // The whole local form, when the passes hold it.
  std::shared_ptr<const LocalRows> held_local_;
};

}  // namespace zelvo
