// Cyclic cubic regression spline basis. Knots x_0 < ... < x_m (k = m + 1
// of them) span one period P = x_m - x_0; x_m is the same point of the
// circle as x_0, so the basis has m functions, one per knot x_0 .. x_{m-1}.
// Basis function i is the periodic cubic spline that is 1 at knot i and 0 at
// the other knots, with value, slope and curvature continuous everywhere,
// across the period boundary included. A coefficient vector is therefore the
// vector of the smooth's values at the knots. Points outside one period are
// wrapped into it: the function is periodic with period P.
#pragma once

#include <cstddef>

#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// The fewest knots a cyclic cubic spline can have (three basis functions).
constexpr std::size_t kMinCyclicKnots = 4;

// InvalidParameter "cyclic spline needs k ≥ 4 knots (got {k})" for fewer than
// 4 knots, else "cyclic spline knots must be strictly increasing".
Status check_cc_knots(const VectorView& knots);

// k knots for the column: by default those cr_knots places (the period is the
// data range, from the smallest to the largest value); with a period
// [lo, hi] (both finite, lo < hi) the inner knots are cr_knots' and the end
// knots are lo and hi, and every value of the column must lie in [lo, hi].
// has_period false ignores lo and hi. InvalidParameter on failure, naming
// the offending value.
Result<Vector> cc_knots(const VectorView& column, std::size_t k, bool has_period, double lo, double hi);

// The coefficients of all m = k - 1 basis functions, built once (an m x m
// solve) and shared by every point evaluated with them. Knots must pass
// check_cc_knots.
class CcBasisTable {
 public:
  explicit CcBasisTable(const VectorView& knots);

  std::size_t num_knots() const { return knots_.size(); }
  std::size_t num_functions() const { return knots_.size() - 1; }
  // Writes the m basis values at x (wrapped into one period) to out[0 .. m).
  // NaN gives a NaN row.
  void eval_row(double x, double* out) const;
  // m x m matrix F with (second derivatives at knots 0 .. m-1) = F beta.
  const Matrix& curvature_map() const { return curvature_; }

 private:
  Vector knots_;
  Matrix curvature_;
};

// n x m basis matrix at the points x (any stride).
Matrix cc_basis(const VectorView& knots, const VectorView& x);

// m x m penalty S with b'Sb = integral over one period of f''^2 for
// f = sum_i b_i s_i; symmetric, positive semi-definite, rank m - 1 (only the
// constant function is unpenalised: a periodic spline has no linear part).
Matrix cc_penalty(const VectorView& knots);

// x mapped into [x_0, x_m] by whole periods; points already there are
// returned unchanged, so the training points are evaluated as given.
double wrap_into_period(double x, double first_knot, double last_knot);

}  // namespace zelvo
