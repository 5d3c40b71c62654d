// Hand-built FittedGam records for prediction and persistence tests: each
// is internally consistent (matrix shapes agree with knot counts, beta and
// vcov with the predictor width) but holds awkward numbers (negative zero,
// subnormals, huge and tiny magnitudes) so that number round trips are
// exercised by every frame.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "fit/fitted_gam.hpp"

namespace zelvo::testing {

// A k x (k-1) sum-to-zero contrast: column j is e_{j+1} - e_0, scaled.
inline Matrix contrast_centring(std::size_t k, double scale = 1.0) {
  Matrix z(k, k - 1, 0.0);
  for (std::size_t j = 0; j + 1 < k; ++j) {
    z(0, j) = -scale;
    z(j + 1, j) = scale;
  }
  return z;
}

// Knots 0, 1/(k-1), ..., 1 times `span`, plus `shift`.
inline Vector even_knots(std::size_t k, double span = 1.0, double shift = 0.0) {
  Vector knots(k);
  for (std::size_t i = 0; i < k; ++i) knots[i] = shift + span * static_cast<double>(i) / static_cast<double>(k - 1);
  return knots;
}

// A symmetric positive definite p x p matrix with decaying off-diagonals.
inline Matrix spd_matrix(std::size_t p, double diag = 0.5) {
  Matrix v(p, p, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      const double dist = std::fabs(static_cast<double>(i) - static_cast<double>(j));
      v(i, j) = (i == j ? diag : 0.1 / (1.0 + dist)) / 3.0;
    }
  }
  return v;
}

inline Vector ramp(std::size_t n, double start, double step) {
  Vector v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
  return v;
}

// Fills the fields that do not depend on the predictor; p coefficients, m
// smoothing parameters.
inline FittedGam fit_shell(std::size_t p, std::size_t m, LinkKind link) {
  FittedGam fit;
  fit.beta = ramp(p, 0.3, -0.17);
  fit.rho = ramp(m, -1.25, 0.7);
  fit.lambda.resize(m);
  for (std::size_t i = 0; i < m; ++i) fit.lambda[i] = std::exp(fit.rho[i]);
  fit.edf_per_term = ramp(m, 3.0 / 7.0, 1.1);
  fit.scale = 1.0 / 3.0;
  fit.edf_total = 7.123456789012345;
  fit.n = 200;
  fit.n_iters = 7;
  fit.converged = true;
  fit.reml_value = -1234.5678e10;
  fit.vcov = spd_matrix(p);
  fit.link_kind = link;
  return fit;
}

// Single cr smooth, k = 6 knots: p = 6, m = 1.
inline FittedGam cr_fit(LinkKind link = LinkKind::Identity) {
  FittedGam fit = fit_shell(6, 1, link);
  fit.predictor = CrPredictor{even_knots(6, 10.0, -2.5), contrast_centring(6, 1.0 / 3.0)};
  fit.beta[2] = -0.0;
  fit.beta[3] = 4.9406564584124654e-324;  // smallest subnormal
  return fit;
}

// Single cr_stable smooth, k = 5: p = 5, m = 1, with shape parameters.
inline FittedGam cr_stable_fit() {
  FittedGam fit = fit_shell(5, 1, LinkKind::Log);
  Matrix v = spd_matrix(4, 2.0);
  v(1, 2) = 1e300;
  v(2, 1) = -2.2250738585072014e-308;
  fit.predictor = CrStablePredictor{even_knots(5, 4e3, 1e16), contrast_centring(5), v};
  fit.shape_params = {1.5, 1e-6, 123456789012345678.0};
  fit.converged = false;
  return fit;
}

// Single random-effect term with levels 1, 2, 3: p = 4, m = 1.
inline FittedGam re_fit(LinkKind link = LinkKind::Identity) {
  FittedGam fit = fit_shell(4, 1, link);
  fit.predictor = RePredictor{{1.0, 2.0, 3.0}};
  return fit;
}

// Additive: cr (k = 4) on column 0, re (3 levels) on column 1, tensor
// (k_a = 3, k_b = 3) on columns 0 and 2. Widths 3, 3 and 8: p = 15, m = 4.
inline FittedGam additive_fit(LinkKind link = LinkKind::Logit) {
  FittedGam fit = fit_shell(15, 4, link);
  TensorPredictor te;
  te.col_a = 0;
  te.col_b = 2;
  te.knots_a = even_knots(3, 2.0);
  te.knots_b = even_knots(3, 1.0, -0.5);
  te.xp_a = Matrix::identity(3);
  te.xp_b = Matrix::identity(3);
  te.centring = contrast_centring(9, 0.125);
  AdditivePredictor add;
  add.term_predictors = {CrPredictor{even_knots(4, 2.0), contrast_centring(4)}, RePredictor{{-1.0, 0.5, 7.0}}, te};
  add.cols_used = {{0}, {1}, {0, 2}};
  add.term_col_ranges = {{1, 4}, {4, 7}, {7, 15}};
  fit.predictor = std::move(add);
  return fit;
}

// Bitwise equality of two vectors / matrices (tells -0.0 from 0.0).
inline bool same_bits(const Vector& a, const Vector& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
inline bool same_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         same_bits(Vector(a.storage().begin(), a.storage().end()), Vector(b.storage().begin(), b.storage().end()));
}

}  // namespace zelvo::testing
