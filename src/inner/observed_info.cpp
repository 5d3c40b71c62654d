#include "inner/observed_info.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "family/family.hpp"
#include "inner/data_passes.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

// Eigenvalues usable for a log-determinant or an inverse satisfy |lambda| >= kEigenFloor.
constexpr double kEigenFloor = 1e-300;
// a_i = 0 for observations with 1/mu* < kTinyInverseMean (huge means).
constexpr double kTinyInverseMean = 1e-12;

// Per-observation pieces of the observed information for V = mu^3, log link.
struct ObservedTerms {
  double mu_star, v_star, r, q, fisher;
};

ObservedTerms observed_terms(double y, double mu) {
  ObservedTerms t;
  t.mu_star = floor_mean(mu);
  t.v_star = std::max(mu * mu * mu, kMeanFloor);
  t.r = 3.0 * mu * mu / t.v_star - 1.0 / t.mu_star;  // V'/V + g''/g'
  t.q = 1.0 + (y - mu) * t.r;
  const double gp = 1.0 / t.mu_star;
  t.fisher = 1.0 / (t.v_star * (gp * gp));
  return t;
}

bool all_finite(const Vector& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Eigen-decomposition of X' diag(w) X + S_lambda, or nothing when it fails
// or an eigenvalue is unusable.
std::optional<SymmetricEigen> observed_hessian_eigen(const DataPasses& passes, const Vector& w,
                                                    const Matrix& s_lambda) {
  Matrix h = passes.weighted_gram(w, nullptr, nullptr);
  for (std::size_t i = 0; i < h.size(); ++i) h.data()[i] += s_lambda.data()[i];
  for (std::size_t i = 0; i < h.rows(); ++i)
    for (std::size_t j = 0; j < i; ++j) h(i, j) = h(j, i) = 0.5 * (h(i, j) + h(j, i));
  auto eig = symmetric_eigen(h);
  if (!eig.ok()) return std::nullopt;
  for (double v : eig.value().values) {
    if (!std::isfinite(v) || std::fabs(v) < kEigenFloor) return std::nullopt;
  }
  return std::move(eig).value();
}

// M = Q diag(1/lambda) Q'.
Matrix inverse_from_eigen(const SymmetricEigen& eig) {
  const std::size_t p = eig.values.size();
  Matrix m(p, p, 0.0);
  for (std::size_t k = 0; k < p; ++k) {
    const double inv = 1.0 / eig.values[k];
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < p; ++j) m(i, j) += eig.vectors(i, k) * inv * eig.vectors(j, k);
  }
  return m;
}

double weight_derivative(double y, double mu, double w, const ObservedTerms& t) {
  if (1.0 / t.mu_star < kTinyInverseMean) return 0.0;
  const double a = 3.0 * mu * mu / t.v_star;
  const double inv = 1.0 / t.mu_star;
  const double q_used = t.q <= 0.0 ? 1.0 : t.q;
  const double curvature = 6.0 * mu / t.v_star - a * a + 2.0 * inv * inv - inv * inv;
  return w * t.mu_star * ((curvature * (y - mu) - t.r) / q_used - a + 2.0 * inv);
}

// d_k = -M (lambda_k S_k beta) as column k of D, and tr(M lambda_k S_k),
// for every penalty. With one penalty lambda_1 S_1 is S_lambda itself, used
// as it stands.
Matrix penalty_directions(const FitContext& ctx, const VectorView& rho, const Matrix& s_lambda, const InnerFit& fit,
                          const Matrix& m, Vector& traces) {
  const std::size_t num_penalties = ctx.penalties.size();
  Matrix directions(m.rows(), num_penalties, 0.0);
  traces.assign(num_penalties, 0.0);
  for (std::size_t k = 0; k < num_penalties; ++k) {
    Vector d;
    if (num_penalties == 1) {
      d = mat_vec(m, mat_vec(s_lambda, fit.beta));
      traces[k] = trace_product(m, s_lambda);
    } else {
      const double lambda = std::exp(rho[k]);
      Vector s_beta = mat_vec(ctx.penalties[k], fit.beta);
      for (double& v : s_beta) v *= lambda;
      d = mat_vec(m, s_beta);
      traces[k] = lambda * trace_product(m, ctx.penalties[k]);
    }
    for (std::size_t j = 0; j < d.size(); ++j) directions(j, k) = -d[j];
  }
  return directions;
}

// The leverages b_i = x_i' M x_i and the c_k = X d_k come from one pass.
ObservedInfo build_block(const FitContext& ctx, const DataPasses& passes, const VectorView& rho,
                         const Matrix& s_lambda, const InnerFit& fit, const Vector& w, const SymmetricEigen& eig) {
  const Matrix m = inverse_from_eigen(eig);
  ObservedInfo block;
  const std::size_t n = fit.mu.size();
  block.weight_derivative.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    block.weight_derivative[i] = weight_derivative(ctx.y[i], fit.mu[i], w[i], observed_terms(ctx.y[i], fit.mu[i]));
  }
  const Matrix directions = penalty_directions(ctx, rho, s_lambda, fit, m, block.penalty_traces);
  passes.row_products(m, directions, block.leverage, block.eta_derivatives);
  return block;
}

}  // namespace

void add_inverse_gaussian_observed_info(const FitContext& ctx, const VectorView& rho, const Matrix& s_lambda,
                                        InnerFit& fit) {
  // One weight vector serves log|H| and the derivative of the weights: the
  // prior weight scales the observed information in both, so that the
  // gradient of a weighted fit is the derivative of its criterion.
  const std::size_t n = fit.mu.size();
  Vector w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ObservedTerms t = observed_terms(ctx.y[i], fit.mu[i]);
    const double prior = ctx.weights ? (*ctx.weights)[i] : 1.0;
    w[i] = prior * t.fisher * t.q;
  }
  if (!all_finite(w)) return;
  const ContextPasses passes(ctx);
  const std::optional<SymmetricEigen> eig = observed_hessian_eigen(*passes, w, s_lambda);
  if (!eig) return;
  double log_det = 0.0;
  for (double v : eig->values) log_det += std::log(std::fabs(v));
  fit.log_det_hessian = log_det;
  fit.observed_info = build_block(ctx, *passes, rho, s_lambda, fit, w, *eig);
}

}  // namespace zelvo
