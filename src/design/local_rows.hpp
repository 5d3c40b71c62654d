// The model matrix of a design in local form: every term's row is u' V[b],
// u a few coordinates of the row and V[b] a small matrix of the bin b the
// row falls in. A cubic regression spline row is a cubic on the knot
// interval that holds x: four coordinates (see CrBasisTable::local_row) on
// k + 1 bins, whatever the width of the term. A tensor of two such margins
// has the 16 products of their coordinates on the pairs of their bins; a
// parametric column has one coordinate, the column itself, on one bin.
// The coordinates of a spline row sum to 1, so the intercept is the
// all-ones column of the first spline term's V (it has no coordinates of
// its own).
//
// X'WX then sums, per term pair, w_i u_is u_it' into a table per pair of
// bins and multiplies by the V's once (inner/local_gram.hpp): a few dozen
// multiply-adds per row where the model-matrix route takes p(p + 1) / 2.
//
// The local form sits beside the model matrix, never instead of it:
// prediction, the saved frame and every pass that reads the model matrix
// are unchanged. An in-memory fit holds both; passes that build their rows
// from x per task (fit/block_passes.hpp) build either one the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "design/predictor.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

// One term's columns in local form.
struct LocalTerm {
  std::vector<std::size_t> columns;  // the model-matrix column of each column of V, ascending
  std::size_t dim = 1;               // coordinates per row: 1, 4 or 16
  std::size_t num_bins = 1;
  std::vector<std::uint32_t> bins;   // per row
  Vector coords;                     // n x dim, row-major
  Matrix bin_matrices;               // (num_bins * dim) x columns.size(): V[b] is rows [b * dim, (b + 1) * dim)
};

// Every column of an n x p model matrix, each in exactly one term.
struct LocalRows {
  std::size_t num_rows = 0;
  std::size_t num_coefs = 0;
  std::vector<LocalTerm> terms;
};

// The local form of the model matrix that predictor writes at the training
// x (n x d, the same x its design was built from): for a Cr or CrStable
// predictor (column 0 of x) and for an Additive one whose terms are all Cr,
// CrStable, Linear or two-margin cr Tensor terms, at least one of them a
// spline. Null for any other model, and for one with no rows. The bins and coordinates are computed from
// x as the basis would be; V[b] from the predictor's transforms.
std::shared_ptr<const LocalRows> build_local_rows(const Predictor& predictor, const MatrixView& x);

// Builds the local form of a predictor's rows in two steps: its structure
// (every term's columns, coordinate count, bins and V) once, then the
// coordinates of any rows of x. build_local_rows is the two at once; a pass
// that never holds all of x (fit/block_passes.hpp) builds each task's
// coordinates from its own rows, with the same per-row arithmetic, and
// drops them.
class LocalRowBuilder {
 public:
  // Null for a predictor with no local form (as build_local_rows).
  static std::shared_ptr<const LocalRowBuilder> make(const Predictor& predictor);

  // The structure, with num_rows 0 and no bins or coordinates.
  const LocalRows& form() const { return form_; }
  // The columns of x the terms read: x needs at least this many.
  std::size_t num_cols_read() const { return num_cols_read_; }

  // Sizes out for the x.rows rows of x (each term's dim and num_bins set,
  // its bins and coordinates sized; no columns or bin matrices, which stay
  // in form()) and writes them, serially. out's storage is reused.
  void build_rows(const MatrixView& x, LocalRows& out) const;
  // Writes the bins and coordinates of rows [begin, end) of x into the
  // same rows of out, whose terms are already sized for x.
  void fill(const MatrixView& x, std::size_t begin, std::size_t end, LocalRows& out) const;

  // One term's way from x to its coordinates.
  struct Source;
  LocalRowBuilder();
  ~LocalRowBuilder();

 private:
  LocalRows form_;
  std::vector<Source> sources_;  // per term of form_
  std::size_t num_cols_read_ = 0;
};

// Row i of the model matrix rebuilt from the local form (p values into
// out): the reference the tests compare with.
void local_model_row(const LocalRows& local, std::size_t i, double* out);

}  // namespace zelvo
