// The ML criterion: the Gaussian value against the exact marginal
// likelihood of y written with its n x n covariance (the penalised
// coefficients integrated out as normal effects, the unpenalised ones
// estimated by generalised least squares and the scale profiled), and the
// envelope gradient against finite differences of that likelihood.
#include <gtest/gtest.h>

#include <cmath>

#include "inner/engine_support.hpp"
#include "numerics/linalg.hpp"
#include "score/envelope.hpp"
#include "score/marginal_ml.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

// -log L with y ~ N(X_F a, phi (I + X_R (U'S_lambda U)^{-1} X_R')), a and phi
// at their maxima; U and N the range and null eigenvectors of sum_j S_j.
double dense_marginal_ml(const FitContext& ctx, const Vector& rho) {
  const std::size_t n = ctx.y.size();
  const std::size_t p = ctx.model_matrix.cols();
  auto eig = symmetric_eigen(dense_penalty(ctx, Vector(rho.size(), 0.0)));
  if (!eig.ok()) throw std::runtime_error("eigen failed");
  const std::size_t null_dim = ctx.penalty_null_dim;
  const std::size_t rank = p - null_dim;
  Matrix u(p, rank, 0.0), nb(p, null_dim, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t c = 0; c < null_dim; ++c) nb(i, c) = eig.value().vectors(i, c);
    for (std::size_t c = 0; c < rank; ++c) u(i, c) = eig.value().vectors(i, null_dim + c);
  }
  const Matrix xr = mat_mul(ctx.model_matrix, u);
  const Matrix xf = mat_mul(ctx.model_matrix, nb);
  const Matrix prior = dense_spd(mat_mul(transpose(u), mat_mul(dense_penalty(ctx, rho), u))).inverse;
  Matrix sigma = mat_mul(xr, mat_mul(prior, transpose(xr)));
  for (std::size_t i = 0; i < n; ++i) sigma(i, i) += 1.0;
  const DenseSpd s = dense_spd(sigma);
  // a = (X_F' S^-1 X_F)^-1 X_F' S^-1 y
  const Matrix si_xf = mat_mul(s.inverse, xf);
  const Vector a = dense_solve(mat_mul(transpose(xf), si_xf), mat_vec(transpose(si_xf), ctx.y));
  const Vector r = subtract(ctx.y, mat_vec(xf, a));
  const double quad = dot(r, mat_vec(s.inverse, r));
  const double phi = quad / static_cast<double>(n);
  return 0.5 * static_cast<double>(n) * (std::log(2.0 * M_PI * phi) + 1.0) + 0.5 * s.log_det;
}

TEST(MarginalMl, GaussianValueIsTheExactMarginalLikelihoodAndGradientItsDerivative) {
  const std::size_t n = 60;
  const Vector x = uniform_x(n, 11);
  Vector eta(n);
  for (std::size_t i = 0; i < n; ++i) eta[i] = 0.3 + smooth_truth(x[i], 0);
  FitContext ctx = make_context(cr_design(x, 8), simulate_response(StandardFamily::Gaussian, eta, 12),
                                std::nullopt, /*gaussian=*/true);
  auto basis = make_ml_basis(ctx.penalties, ctx.model_matrix.cols(), ctx.penalty_null_dim);
  ASSERT_TRUE(basis.ok());
  ctx.ml_basis = std::move(basis).value();
  for (const double r : {-3.0, 0.0, 2.0, 6.0}) {
    auto score = reml_score(ctx, Gaussian{}, Vector{r});
    ASSERT_TRUE(score.ok());
    const double dense = dense_marginal_ml(ctx, {r});
    EXPECT_NEAR(score.value().value, dense, 1e-9 * std::fabs(dense)) << "rho=" << r;
    const double h = 1e-4;
    const double fd = (dense_marginal_ml(ctx, {r + h}) - dense_marginal_ml(ctx, {r - h})) / (2 * h);
    EXPECT_NEAR(score.value().gradient[0], fd, 1e-6 * (1 + std::fabs(fd))) << "rho=" << r;
  }
}

TEST(MarginalMl, RangeBasisIsOrthonormalAndSpansEveryPenalty) {
  const Vector x = uniform_x(80, 3);
  const Design design = cr_design(x, 9);
  auto basis = make_ml_basis(design.penalties, design.model_matrix.cols(), design.penalty_null_dim);
  ASSERT_TRUE(basis.ok());
  const Matrix& u = basis.value().range;
  ASSERT_EQ(u.cols(), design.model_matrix.cols() - design.penalty_null_dim);
  const Matrix utu = mat_mul(transpose(u), u);
  for (std::size_t i = 0; i < utu.rows(); ++i)
    for (std::size_t j = 0; j < utu.cols(); ++j) EXPECT_NEAR(utu(i, j), i == j ? 1.0 : 0.0, 1e-12);
  // S = U (U'SU) U': nothing of the penalty lies outside the range.
  const Matrix& s = design.penalties[0];
  const Matrix back = mat_mul(u, mat_mul(basis.value().range_penalties[0], transpose(u)));
  EXPECT_LT(max_abs_diff(back, s), 1e-10 * (1.0 + max_abs_diff(s, Matrix(s.rows(), s.cols(), 0.0))));
}

}  // namespace
}  // namespace zelvo
