// Cubic regression spline basis: k knots, basis function i is the natural
// cubic spline that is 1 at knot i and 0 at every other knot, continued
// linearly beyond the end knots. A coefficient vector is therefore the vector
// of the smooth's values at the knots.
//
// Only cr_knots and check_knots fail; evaluation and the penalty have no
// failure path for knots that passed check_knots.
#pragma once

#include <cstddef>

#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// k knots placed along the distinct values of column (values within 1e-12 of
// the last kept one count as one): at the distinct values themselves when
// there are at least k of them, else equally spaced from min to max ([0, 1]
// for an empty column). The column is not modified. The result has passed
// check_knots; its errors are returned unchanged.
Result<Vector> cr_knots(const VectorView& column, std::size_t k);

// The steps of cr_knots, for callers that see the data in pieces: knots
// depend on the column only through its sorted values, so values sorted and
// merged from several blocks give the same knots as the whole column.
//
// The column's values in ascending order, -0.0 before 0.0 (a stable order
// whatever the row order). The column must hold no NaN.
Vector sorted_values(const VectorView& column);
// Ascending values with near-duplicates collapsed: a value is kept when it
// is more than 1e-12 from the last kept one.
Vector distinct_sorted(const VectorView& sorted);
// Knots from the collapsed distinct values (ascending), then check_knots.
Result<Vector> cr_knots_from_distinct(const VectorView& distinct, std::size_t k);

// cr_knots together with the basis norm max_r sum_i |s_i(x_r)| over the
// column (0 for an empty one), from the one sort the knots need: the norm is
// that of eval_row's rows, bit for bit, found by bounding the row sums of
// whole runs of sorted values and evaluating only the runs that may hold
// the largest.
struct CrKnotsAndNorm {
  Vector knots;
  double basis_norm = 0.0;
};
Result<CrKnotsAndNorm> cr_knots_and_basis_norm(const VectorView& column, std::size_t k);

// InvalidParameter "CR spline needs k ≥ 3 (got {k})" for fewer than 3 knots,
// else "CR spline knots must be strictly increasing" when some knot is not
// greater than its predecessor (NaN included).
Status check_knots(const VectorView& knots);

// Piecewise-cubic coefficients of all k basis functions, built once (O(k^2))
// and shared by every point evaluated with them. Knots must pass check_knots.
class CrBasisTable {
 public:
  explicit CrBasisTable(const VectorView& knots);

  std::size_t num_knots() const { return knots_.size(); }
  // Writes (s_0(x), ..., s_{k-1}(x)) to out[0 .. k): one bisection and k cubic
  // (or linear, outside the knot range) evaluations. NaN gives a NaN row.
  void eval_row(double x, double* out) const;

  // The same row in local form: u' V[bin], with kLocalCoords coordinates u
  // per point and a kLocalCoords x k matrix V per bin. Bin 0 lies left of
  // the first knot, bin 1 + j is piece j (knot_j <= x <= knot_{j+1}, the
  // piece eval_row picks), bin k right of the last knot. On a piece u is the
  // cubic Bernstein basis at s = (x - knot_j) / h_j, all four coordinates in
  // [0, 1]; outside the knots u = (1 - s, s, 0, 0) with s the distance from
  // the end knot in units of the end piece's width. Either way the
  // coordinates of a finite x sum to 1.
  static constexpr std::size_t kLocalCoords = 4;
  std::size_t num_local_bins() const { return knots_.size() + 1; }
  // Writes u to u[0 .. 4) and returns the bin. NaN gives a NaN u.
  std::size_t local_row(double x, double* u) const;
  // Writes V[bin] (4 x k, row-major) to v.
  void local_bin_matrix(std::size_t bin, double* v) const;
  // eval_row(x, out) and local_row(x, u) at once, with one bisection: the
  // same values both give. Returns the bin.
  std::size_t eval_row_and_local(double x, double* out, double* u) const;

  // sum_i |s_i(x)| of eval_row's row, added in the order of i (out is
  // scratch of k values).
  double abs_row_sum(double x, double* out) const;
  // An upper bound of sum_i |s_i(x)| over knot_j <= lo <= x <= hi <=
  // knot_{j+1}: each function's largest Bernstein coefficient on [lo, hi]
  // in absolute value. It tends to the largest row sum as hi - lo shrinks.
  double abs_row_sum_bound(std::size_t piece, double lo, double hi) const;
  // The piece j <= k - 2 of a point inside the knots (the last one for the
  // last knot and for NaN).
  std::size_t piece_of(double x) const;
  double knot(std::size_t j) const { return knots_[j]; }

 private:
  // eval_row and local_row inside the knots (or at NaN), on piece j.
  void eval_on_piece(double x, std::size_t j, double* out) const;
  std::size_t local_on_piece(double x, std::size_t j, double* u) const;

  Vector knots_;
  // Coefficients of piece j (knot_j <= x <= knot_{j+1}) of function i at
  // [j * k + i]: value a + b t + c t^2 + d t^3 with t = x - knot_j.
  Vector a_, b_, c_, d_;
  Vector left_slope_, right_slope_;  // per function, for the linear continuation
};

// n x k basis matrix at the points x (any stride), row r = basis at x[r].
// Knots must pass check_knots.
Matrix cr_basis(const VectorView& knots, const VectorView& x);

// k x k penalty S with b'Sb = integral of f''^2 over [knot_0, knot_{k-1}] for
// f = sum_i b_i s_i; symmetric, positive semi-definite, rank k - 2.
// Knots must pass check_knots.
Matrix cr_penalty(const VectorView& knots);

// The column sums sum_r B(x_r) of a basis held as local sums: bin_sums[4 b
// + c] = sum of u_c over the rows in bin b (u and b from local_row), so that
// the sums are sum_b sum_c bin_sums[4 b + c] V[b](c, .). bin_sums has
// 4 (k + 1) entries.
Vector cr_col_sums_from_local(const CrBasisTable& table, const VectorView& bin_sums);
// Adds one row's local coordinates u (bin and u from local_row) to
// bin_sums; rows added in row order give every build the same sums.
inline void add_cr_local_row(double* bin_sums, std::size_t bin, const double* u) {
  double* into = bin_sums + CrBasisTable::kLocalCoords * bin;
  for (std::size_t c = 0; c < CrBasisTable::kLocalCoords; ++c) into[c] += u[c];
}

}  // namespace zelvo
