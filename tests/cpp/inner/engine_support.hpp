// Shared fixtures of the engine tests: simulated data with known truth, fit
// contexts built from real designs, and dense reference algebra that does
// not go through the solvers under test.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "design/design.hpp"
#include "fit/fit_typed.hpp"
#include "inner/closed_form.hpp"
#include "inner/fit_context.hpp"
#include "numerics/linalg.hpp"
#include "numerics/matrix.hpp"

namespace zelvo::testing {

// The true linear predictor used by the simulations, on [0, 1].
inline double smooth_truth(double x, int which) {
  switch (which % 3) {
    case 0: return std::sin(2.0 * M_PI * x);
    case 1: return 0.8 * std::exp(-8.0 * (x - 0.4) * (x - 0.4)) - 0.3;
    default: return 1.2 * x * x - 0.9 * x;
  }
}

inline Vector uniform_x(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vector x(n);
  for (double& v : x) v = u(gen);
  return x;
}

// A response drawn around the linear predictor eta: Gaussian sd 0.3,
// Poisson, Bernoulli, Gamma with shape 3, inverse Gaussian with dispersion
// 0.05 (the quasi families draw like their parents).
inline Vector simulate_response(StandardFamily family, const Vector& eta, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  Vector y(eta.size());
  for (std::size_t i = 0; i < eta.size(); ++i) {
    switch (family) {
      case StandardFamily::Gaussian: y[i] = eta[i] + 0.3 * normal(gen); break;
      case StandardFamily::Poisson:
      case StandardFamily::QuasiPoisson: y[i] = std::poisson_distribution<int>(std::exp(eta[i]))(gen); break;
      case StandardFamily::Bernoulli:
      case StandardFamily::QuasiBinomial: y[i] = unit(gen) < 1.0 / (1.0 + std::exp(-eta[i])) ? 1.0 : 0.0; break;
      case StandardFamily::Gamma: y[i] = std::gamma_distribution<double>(3.0, std::exp(eta[i]) / 3.0)(gen); break;
      case StandardFamily::InverseGaussian: {
        // Michael, Schucany and Haas: mean mu, shape 1 / (phi mu^0) with phi = 0.05.
        const double mu = std::exp(eta[i]), shape = 1.0 / 0.05;
        const double v = normal(gen);
        const double yy = v * v;
        const double root = mu + mu * mu * yy / (2 * shape) -
                            mu / (2 * shape) * std::sqrt(4 * mu * shape * yy + mu * mu * yy * yy);
        y[i] = unit(gen) <= mu / (mu + root) ? root : mu * mu / root;
        break;
      }
    }
  }
  return y;
}

inline Matrix column(const Vector& v) {
  Matrix m(v.size(), 1);
  for (std::size_t i = 0; i < v.size(); ++i) m(i, 0) = v[i];
  return m;
}

inline Design cr_design(const Vector& x, std::size_t k) {
  auto d = build_cr_design(column(x), k);
  if (!d.ok()) throw std::runtime_error("cr design failed: " + d.error().display());
  return std::move(d).value();
}

// A context holding copies of the design's parts, as the driver builds it.
inline FitContext make_context(const Design& d, const Vector& y, std::optional<Vector> w = std::nullopt,
                               bool gaussian = false) {
  FitContext ctx;
  ctx.model_matrix = d.model_matrix;
  ctx.local_rows = d.local_rows;
  ctx.y = y;
  ctx.weights = std::move(w);
  ctx.penalties = d.penalties;
  ctx.penalty_ranks = d.penalty_ranks;
  ctx.penalty_log_dets = d.penalty_log_dets;
  ctx.penalty_null_dim = d.penalty_null_dim;
  ctx.penalty_groups = d.penalty_groups;
  if (gaussian) prepare_gaussian_context(ctx);
  return ctx;
}

// X' diag(w) X by a plain triple loop.
inline Matrix dense_xtwx(const Matrix& x, const Vector& w) {
  Matrix out(x.cols(), x.cols(), 0.0);
  for (std::size_t i = 0; i < x.rows(); ++i)
    for (std::size_t a = 0; a < x.cols(); ++a)
      for (std::size_t b = 0; b < x.cols(); ++b) out(a, b) += x(i, a) * w[i] * x(i, b);
  return out;
}

inline Matrix dense_penalty(const FitContext& ctx, const Vector& rho) {
  const std::size_t p = ctx.model_matrix.cols();
  Matrix s(p, p, 0.0);
  for (std::size_t j = 0; j < ctx.penalties.size(); ++j)
    for (std::size_t e = 0; e < s.size(); ++e) s.data()[e] += std::exp(rho[j]) * ctx.penalties[j].data()[e];
  return s;
}

// log|A| and A^{-1} of a symmetric positive definite A through its eigenvalues.
struct DenseSpd {
  double log_det = 0.0;
  Matrix inverse;
};
inline DenseSpd dense_spd(const Matrix& a) {
  auto eig = symmetric_eigen(a);
  if (!eig.ok()) throw std::runtime_error("eigen failed");
  const auto& e = eig.value();
  const std::size_t p = a.rows();
  DenseSpd out;
  out.inverse = Matrix(p, p, 0.0);
  for (std::size_t k = 0; k < p; ++k) {
    out.log_det += std::log(e.values[k]);
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < p; ++j) out.inverse(i, j) += e.vectors(i, k) * e.vectors(j, k) / e.values[k];
  }
  return out;
}

inline Vector dense_solve(const Matrix& a, const Vector& b) {
  const DenseSpd s = dense_spd(a);
  Vector x(b.size(), 0.0);
  for (std::size_t i = 0; i < b.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) x[i] += s.inverse(i, j) * b[j];
  return x;
}

inline double max_abs_diff(const Matrix& a, const Matrix& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a.data()[i] - b.data()[i]));
  return m;
}

// Rank of sum_j S_j (eigenvalues above 1e-10 of the largest) and half the
// log pseudo-determinant of S_lambda over that many of its largest
// eigenvalues, both from the dense p x p matrices.
struct DensePenaltyLogDet {
  std::size_t rank = 0;
  double log_pseudo_det = 0.0;
};
inline DensePenaltyLogDet dense_penalty_log_det(const FitContext& ctx, const Vector& rho) {
  const auto unit = symmetric_eigen(dense_penalty(ctx, Vector(rho.size(), 0.0)));
  const auto weighted = symmetric_eigen(dense_penalty(ctx, rho));
  if (!unit.ok() || !weighted.ok()) throw std::runtime_error("eigen failed");
  DensePenaltyLogDet out;
  const Vector& u = unit.value().values;
  for (double v : u) out.rank += v > 1e-10 * u.back() ? 1 : 0;
  const Vector& w = weighted.value().values;  // ascending
  for (std::size_t k = w.size() - out.rank; k < w.size(); ++k) out.log_pseudo_det += std::log(w[k]);
  return out;
}

// The profiled Gaussian REML criterion from scratch: beta by a dense solve,
// log|A| and log|S_lambda|_+ from eigenvalues, phi = D_p / (n - M_p) with
// M_p = p - rank(sum_j S_j).
inline double dense_gaussian_reml(const FitContext& ctx, const Vector& rho) {
  const std::size_t n = ctx.y.size();
  const Vector w = ctx.weights ? *ctx.weights : Vector(n, 1.0);
  Matrix a = dense_xtwx(ctx.model_matrix, w);
  const Matrix s = dense_penalty(ctx, rho);
  for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += s.data()[e];
  Vector rhs(a.rows(), 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < a.rows(); ++j) rhs[j] += ctx.model_matrix(i, j) * w[i] * ctx.y[i];
  const Vector beta = dense_solve(a, rhs);
  double dp = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double fitted = 0.0;
    for (std::size_t j = 0; j < beta.size(); ++j) fitted += ctx.model_matrix(i, j) * beta[j];
    dp += w[i] * (ctx.y[i] - fitted) * (ctx.y[i] - fitted);
  }
  for (std::size_t i = 0; i < beta.size(); ++i)
    for (std::size_t j = 0; j < beta.size(); ++j) dp += beta[i] * s(i, j) * beta[j];
  const DensePenaltyLogDet pen = dense_penalty_log_det(ctx, rho);
  const double resid_df = static_cast<double>(n - (beta.size() - pen.rank));
  const double phi = dp / resid_df;
  return dp / (2 * phi) + resid_df / 2 * std::log(2 * M_PI * phi) + 0.5 * dense_spd(a).log_det -
         0.5 * pen.log_pseudo_det;
}

}  // namespace zelvo::testing
