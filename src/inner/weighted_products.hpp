// The n x p products of the inner solvers, through BLAS and without forming
// any n x p or p x n intermediate: the weighted Gram X' diag(w) X is
// accumulated with dsyrk over blocks of sqrt(|w|)-scaled rows, and the
// weighted cross-product X' diag(w) z with dgemv over the same blocks.
//
// A pass over n rows is split into tasks of kPassTaskRows rows (the last one
// shorter). Each task sums its own rows into a partial result, the tasks
// run on the thread pool, and the partials are added in task order: the
// partition depends on n alone, so every result is the same for any thread
// count.
#pragma once

#include <cstddef>

#include "numerics/matrix.hpp"

namespace zelvo {

// Rows of one task of a pass over the model matrix.
constexpr std::size_t kPassTaskRows = 8192;
// Rows per BLAS call within a task: a block of kBlockRows x p doubles stays
// in cache while every product of a fused pass reads it.
constexpr std::size_t kBlockRows = 512;

// Number of tasks of a pass over n rows, and the rows [begin, end) of task t.
std::size_t pass_task_count(std::size_t n);
inline std::size_t pass_task_begin(std::size_t t) { return t * kPassTaskRows; }
std::size_t pass_task_end(std::size_t t, std::size_t n);

// Partial X'WX (lower triangle) and X'Wz of the rows one task has seen.
// Holds p x p and p values only; the scaled rows go through a scratch
// buffer of the running thread.
class GramAccumulator {
 public:
  // Blocks of few columns take the register-tiled loop (small_gram.hpp).
  GramAccumulator(std::size_t p, bool with_cross);
  // Adds the rows [0, rows) of the row-major block x (p columns): w are their
  // weights (any sign; zero rows skipped, negative ones subtracted, a NaN
  // makes the result NaN) and wz, when with_cross, their w_i z_i.
  void add(const double* x, std::size_t rows, const double* w, const double* wz);
  Matrix& gram() { return gram_; }
  Vector& cross() { return cross_; }

 private:
  std::size_t p_;
  Matrix gram_;
  Vector cross_;
};

// Adds each accumulator's gram (and cross) into the first in order and
// fills the upper triangle: the one reduction of every blocked pass.
void reduce_in_order(std::vector<GramAccumulator>& parts, Matrix& gram, Vector* cross);

// X' diag(w) X (p x p, both triangles filled) for any sign of w: rows with
// negative weights are subtracted, rows with zero weight skipped, and a NaN
// weight makes the result NaN. When cross is non-null it receives
// X' diag(w) z (z must then be non-null too).
Matrix weighted_gram_cross(const Matrix& x, const Vector& w, const Vector* z, Vector* cross);

// out = X beta (out resized to n).
void model_times(const Matrix& x, const Vector& beta, Vector& out);

// out[0, rows) = X[begin, begin + rows) beta, for rows of a row-major block.
void block_times(const double* x, std::size_t rows, std::size_t p, const Vector& beta, double* out);

// X B for a row-major block of rows (p columns) and B p x q: rows x q.
Matrix block_product(const double* x, std::size_t rows, std::size_t p, const Matrix& b);

// X' v for a row-major block of rows (p columns) and v of its length.
Vector transposed_times(const double* x, std::size_t rows, std::size_t p, const double* v);

}  // namespace zelvo
