/*
 * Builds the shared pieces of a cubic regression spline term: knots from the column, the raw
 * penalty scaled to the size of the basis, and the sum-to-zero centring. centre_cr takes the
 * knots, then centre_cr_at_knots evaluates the basis rows in blocks of 64, adding each row's local
 * coordinates into bin sums and raising the largest absolute row sum. centred_cr_from_sums turns
 * the column sums and that norm into the scaled penalty and centring, and build_cr_term projects
 * the penalty into the centred space.
 */
#include "design/cr_term.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "basis/cr_spline.hpp"
#include "numerics/linalg.hpp"
#include "transform/sum_to_zero.hpp"

namespace zelvo {

namespace {

// Largest absolute row sum (0 for no rows; NaN rows never win).
double inf_norm(const Matrix& m) {
  double best = 0.0;
  for (std::size_t r = 0; r < m.rows(); ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < m.cols(); ++c) s += std::fabs(m(r, c));
    if (s > best) best = s;
  }
  return best;
}

}  // namespace

Matrix congruence(const Matrix& z, const Matrix& s) { return mat_mul(mat_mul(transpose(z), s), z); }

Result<CentredCr> centre_cr(const VectorView& column, std::size_t k) {
  ZELVO_TRY_ASSIGN(Vector knots, cr_knots(column, k));
  // A null raw_rows sends the rows to a reused scratch block, so ld is not used.
  return centre_cr_at_knots(std::move(knots), column, nullptr, 0);
}

void add_cr_row_norm(const double* rows, std::size_t count, std::size_t ld, std::size_t k, double& basis_norm) {
  constexpr std::size_t kRows = 8;
  // The block transposed, so that each column's values of the block sit
  // side by side.
  std::vector<double> block(k * kRows);
  // Full blocks of 8 rows take the transposed path; a final partial block is summed row by row and
  // ends the loop. For count 20, rows 0 to 7 and 8 to 15 go through the block, and rows 16 to 19
  // through the plain loop.
  for (std::size_t r0 = 0; r0 < count; r0 += kRows) {
    const std::size_t m = std::min(kRows, count - r0);
    if (m < kRows) {
      for (std::size_t r = r0; r < count; ++r) {
        const double* row = rows + r * ld;
        double abs_sum = 0.0;
        for (std::size_t j = 0; j < k; ++j) abs_sum += std::fabs(row[j]);
        if (abs_sum > basis_norm) basis_norm = abs_sum;
      }
      break;
    }
    for (std::size_t r = 0; r < kRows; ++r) {
      const double* row = rows + (r0 + r) * ld;
      for (std::size_t j = 0; j < k; ++j) block[j * kRows + r] = row[j];
    }
    // Reset for each block, so each row's sum starts at 0 and adds its k values in column order.
    double abs_sum[kRows] = {};
    for (std::size_t j = 0; j < k; ++j) {
      const double* values = block.data() + j * kRows;
      for (std::size_t r = 0; r < kRows; ++r) abs_sum[r] += std::fabs(values[r]);
    }
    for (std::size_t r = 0; r < kRows; ++r)
      if (abs_sum[r] > basis_norm) basis_norm = abs_sum[r];
  }
}

CentredCr centre_cr_at_knots(Vector knots, const VectorView& column, double* raw_rows, std::size_t ld) {
  const std::size_t k = knots.size();
  const CrBasisTable table(knots);
  // One pass over the basis rows, a block at a time, for the largest
  // absolute row sum f; the column sums from the local sums of the rows.
  constexpr std::size_t kBlock = 64;
  // Allocated only when the caller supplies no destination: 64 rows of k values, overwritten by
  // each block.
  Vector scratch(raw_rows == nullptr ? kBlock * k : 0);
  Vector bin_sums(CrBasisTable::kLocalCoords * table.num_local_bins(), 0.0);
  double basis_norm = 0.0;
  double u[CrBasisTable::kLocalCoords];
  for (std::size_t r0 = 0; r0 < column.size; r0 += kBlock) {
    const std::size_t count = std::min(kBlock, column.size - r0);
    // With raw_rows, row r0 + r is written at its final place with stride ld. Otherwise the
    // scratch rows use stride k, and only their sums outlive the block.
    double* rows = raw_rows == nullptr ? scratch.data() : raw_rows + r0 * ld;
    const std::size_t stride = raw_rows == nullptr ? k : ld;
    for (std::size_t r = 0; r < count; ++r) {
      // Writes the basis row and its local coordinates u. The value it returns and u are then
      // added into bin_sums.
      add_cr_local_row(bin_sums.data(), table.eval_row_and_local(column[r0 + r], rows + r * stride, u), u);
    }
    add_cr_row_norm(rows, count, stride, k, basis_norm);
  }
  const Vector col_sums = cr_col_sums_from_local(table, bin_sums);
  return centred_cr_from_sums(std::move(knots), col_sums, basis_norm);
}

CentredCr centred_cr_from_sums(Vector knots, const Vector& col_sums, double basis_norm) {
  Matrix penalty = cr_penalty(knots);
  const double penalty_norm = inf_norm(penalty);
  // The penalty is scaled so its largest row sum matches the square of the basis norm. For
  // example, basis_norm 2 and penalty_norm 8 give factor 0.5.
  const double factor = penalty_norm > 0.0 ? basis_norm * basis_norm / penalty_norm : 1.0;
  for (double& v : penalty.storage()) v *= factor;
  return CentredCr{std::move(knots), std::move(penalty), sum_to_zero_transform(col_sums)};
}

Result<CrTermBlock> build_cr_term(const MatrixView& x, std::size_t col, std::size_t k) {
  ZELVO_TRY_ASSIGN(CentredCr cr, centre_cr(x.column(col), k));
  // Z' S_s Z, the (k-1) x (k-1) penalty of the centred block.
  Matrix penalty = congruence(cr.centring, cr.scaled_penalty);
  return CrTermBlock{CrPredictor{std::move(cr.knots), std::move(cr.centring)}, std::move(penalty)};
}

}  // namespace zelvo
