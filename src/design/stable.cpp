/*
 * Builds the eigenvector rotation of a penalty and the CR-stable term on top of it. centre_cr
 * gives the knots, centring Z and scaled penalty, and congruence gives the inner penalty P on the
 * centred coefficients. compute reverses the eigenvector order so that V' P V has descending
 * diagonal entries.
 */
#include "design/stable.hpp"

#include "design/cr_term.hpp"
#include "design/assemble.hpp"
#include "design/term_blocks.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {

Result<StableReparam> StableReparam::compute(const Matrix& inner_penalty, std::size_t m) {
  if (inner_penalty.rows() != m || inner_penalty.cols() != m) {
    return ZelvoError::invalid_parameter("StableReparam: inner_penalty must be " + shape_text(m, m) + "; got " +
                                         shape_text(inner_penalty.rows(), inner_penalty.cols()));
  }
  auto eig = symmetric_eigen(inner_penalty);
  if (!eig.ok()) return ZelvoError::linalg("eigh failed in StableReparam: " + eig.error().text());
  const Matrix& vectors = eig.value().vectors;
  // Eigenvalues come ascending: column i of V is ascending column m-1-i.
  Matrix v(m, m);
  for (std::size_t r = 0; r < m; ++r) {
    for (std::size_t i = 0; i < m; ++i) v(r, i) = vectors(r, m - 1 - i);
  }
  Matrix penalty = mat_mul(mat_mul(transpose(v), inner_penalty), v);
  return StableReparam{std::move(v), std::move(penalty)};
}

Result<CrStableTermBlock> build_cr_stable_term(const MatrixView& x, std::size_t col, std::size_t k) {
  ZELVO_TRY_ASSIGN(CentredCr cr, centre_cr(x.column(col), k));
  const Matrix inner = congruence(cr.centring, cr.scaled_penalty);
  // m is Z's column count, which always matches the size of inner, so the shape check in compute
  // passes.
  ZELVO_TRY_ASSIGN(StableReparam reparam, StableReparam::compute(inner, cr.centring.cols()));
  return CrStableTermBlock{
      CrStablePredictor{std::move(cr.knots), std::move(cr.centring), std::move(reparam.reparam_v)},
      std::move(reparam.penalty)};
}

Result<Design> build_cr_stable_design(const MatrixView& x, std::size_t k) {
  ZELVO_TRY_ASSIGN(CrStableTermBlock term, build_cr_stable_term(x, 0, k));
  Design design = single_smooth_design(Predictor(std::move(term.predictor)), term.penalty, x);
  // local_rows is built from the finished predictor, which already holds V.
  design.local_rows = build_local_rows(design.predictor, x);
  return design;
}

}  // namespace zelvo
