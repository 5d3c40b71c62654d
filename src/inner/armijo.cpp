#include "inner/armijo.hpp"

#include "numerics/blas.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "design/design.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/cancel.hpp"
#include "numerics/format.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Ridge added to the diagonal of every Newton system:
// delta = kRidgeFactor * max(1, max_i |H_ii|).
constexpr double kRidgeFactor = 1e-7;
// A trial is accepted when F_t is finite and F_t <= F + kAcceptSlack.
constexpr double kAcceptSlack = 1e-10;

Status check_parameters(const ELF& family) {
  if (!(family.tau > 0.0 && family.tau < 1.0)) {
    return ZelvoError::invalid_parameter("ELF \u03c4 must be in (0, 1); got " + format_number(family.tau));
  }
  // Written so that NaN and infinite values fail as well: the loss is
  // meaningless for them.
  const auto usable = [](double v) { return v > 0.0 && std::isfinite(v); };
  if (!usable(family.sigma) || !usable(family.lambda)) {
    return ZelvoError::invalid_parameter("ELF \u03c3 and \u03bb must be > 0; got \u03c3=" +
                                         format_number(family.sigma) + " \u03bb=" + format_number(family.lambda));
  }
  return Ok{};
}

// X' v (p), through BLAS.
Vector transpose_times(const Matrix& x, const Vector& v) {
  Vector out(x.cols(), 0.0);
  if (x.rows() == 0 || x.cols() == 0) return out;
  cblas_dgemv(CblasRowMajor, CblasTrans, static_cast<int>(x.rows()), static_cast<int>(x.cols()), 1.0, x.data(),
              static_cast<int>(x.cols()), v.data(), 1, 0.0, out.data(), 1);
  return out;
}

// A prior weight w_i multiplies row i's loss, so its half gradient factor
// and working weight as well: a weight of 2 counts the row twice.
void scale_by_prior_weights(const Vector& prior, Vector& g, Vector& w) {
  for (std::size_t i = 0; i < g.size(); ++i) {
    g[i] *= prior[i];
    w[i] *= prior[i];
  }
}

// w_i l_i, with a zero-weight row contributing nothing even where its loss
// overflows (it is not part of the fit).
double weighted_loss(const FitContext& ctx, const ELF& family, std::size_t i, double eta) {
  if (!ctx.weights) return family.loss(ctx.y[i], eta);
  const double w = (*ctx.weights)[i];
  return w == 0.0 ? 0.0 : w * family.loss(ctx.y[i], eta);
}

// Half gradient factors g and working weights W at eta (prior weights included).
void family_derivatives(const FitContext& ctx, const ELF& family, const Vector& eta, Vector& g, Vector& w) {
  const std::size_t n = eta.size();
  g.resize(n);
  w.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ElfDerivatives d = family.derivatives(ctx.y[i], eta[i]);
    g[i] = d.half_gradient;
    w[i] = d.weight;
  }
  if (ctx.weights) scale_by_prior_weights(*ctx.weights, g, w);
}

// X'WX + S_lambda + delta I, delta = 1e-7 max(1, max_i |H_ii|) taken before
// the ridge is added (a NaN diagonal entry never raises the maximum).
Matrix ridged_hessian(const Matrix& x, const Vector& w, const Matrix& s_lambda) {
  Matrix h = weighted_gram_cross(x, w, nullptr, nullptr);
  for (std::size_t i = 0; i < h.size(); ++i) h.data()[i] += s_lambda.data()[i];
  double largest = 1.0;
  for (std::size_t i = 0; i < h.rows(); ++i) {
    if (std::fabs(h(i, i)) > largest) largest = std::fabs(h(i, i));
  }
  const double delta = kRidgeFactor * largest;
  for (std::size_t i = 0; i < h.rows(); ++i) h(i, i) += delta;
  return h;
}

// The Newton direction d = H^{-1} (X'g - S_lambda beta), H the ridged
// Hessian: F's gradient and Hessian both halved. Without the ridge the
// target beta + d equals H^{-1} X'(W eta + g); written this way the ridge
// only damps the step and never moves the point where d vanishes away from
// the minimiser of F.
Result<Vector> newton_direction(const FitContext& ctx, const ELF& family, const Matrix& s_lambda,
                                const Vector& beta, const Vector& eta) {
  Vector g, w;
  family_derivatives(ctx, family, eta, g, w);
  const Matrix h = ridged_hessian(ctx.model_matrix, w, s_lambda);
  auto factor = cholesky_lower(h);
  if (!factor.ok()) {
    return ZelvoError::singular_system(std::string(ELF::display_name) + " Cholesky: " + factor.error().text());
  }
  const Vector rhs = subtract(transpose_times(ctx.model_matrix, g), mat_vec(s_lambda, beta));
  return solve_lower_transposed(factor.value(), solve_lower(factor.value(), rhs));
}

struct Point {
  Vector beta;
  double objective = 0.0;
};

// Trials beta + t d for t = 1, 1/2, ... (max_trials of them); the first
// with a finite objective no larger than F(beta) + 1e-10 is returned.
std::optional<Point> line_search(const FitContext& ctx, const ELF& family, const Matrix& s_lambda,
                                 const ArmijoSettings& settings, const Point& cur, const Vector& direction) {
  Point trial;
  trial.beta.resize(cur.beta.size());
  double t = 1.0;
  for (std::size_t k = 0; k < settings.max_trials; ++k, t *= 0.5) {
    for (std::size_t j = 0; j < cur.beta.size(); ++j) trial.beta[j] = cur.beta[j] + t * direction[j];
    trial.objective = elf_objective(ctx, family, s_lambda, trial.beta);
    if (std::isfinite(trial.objective) && trial.objective <= cur.objective + kAcceptSlack) return trial;
  }
  return std::nullopt;
}

double max_abs_change(const Vector& a, const Vector& b) {
  double largest = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) largest = std::max(largest, std::fabs(a[j] - b[j]));
  return largest;
}

// The InnerFit at the final beta: eta, W, z, D and the factor of the ridged
// penalised Hessian there.
Result<InnerFit> final_quantities(const FitContext& ctx, const ELF& family, const Matrix& s_lambda, Point cur,
                                  std::size_t iterations, bool converged) {
  InnerFit fit;
  model_times(ctx.model_matrix, cur.beta, fit.eta);
  add_offset(ctx, fit.eta);
  Vector g;
  family_derivatives(ctx, family, fit.eta, g, fit.working_weights);
  const std::size_t n = fit.eta.size();
  fit.working_response.resize(n);
  double deviance = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    fit.working_response[i] = ELF::working_response(fit.eta[i], {g[i], fit.working_weights[i]});
    deviance += weighted_loss(ctx, family, i, fit.eta[i]);
  }
  auto factor = cholesky_lower(ridged_hessian(ctx.model_matrix, fit.working_weights, s_lambda));
  if (!factor.ok()) return ZelvoError::singular_system("Cholesky failed: " + factor.error().text());
  fit.hessian_chol = std::move(factor).value();
  fit.mu = fit.eta;
  fit.beta = std::move(cur.beta);
  fit.deviance = deviance;
  fit.working_rss = deviance;
  fit.n = n;
  fit.p = ctx.model_matrix.cols();
  fit.iterations = iterations;
  // A point whose objective is not finite (every trial from a start with
  // an overflowing loss was rejected) is no minimum.
  fit.converged = converged && std::isfinite(cur.objective);
  return fit;
}

}  // namespace

double elf_objective(const FitContext& ctx, const ELF& family, const Matrix& s_lambda, const Vector& beta) {
  Vector eta;
  model_times(ctx.model_matrix, beta, eta);
  add_offset(ctx, eta);
  double total = 0.0;
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double l = weighted_loss(ctx, family, i, eta[i]);
    if (!std::isfinite(l)) return kInfinity;
    total += l;
  }
  return total + quadratic_form(s_lambda, beta);
}

Result<InnerFit> armijo_fit(const FitContext& ctx, const ELF& family, const ArmijoSettings& settings,
                            const std::optional<Vector>& warm_start, const VectorView& rho) {
  ZELVO_TRY(check_parameters(family));
  const std::size_t p = ctx.model_matrix.cols();
  // Without penalties (an unpenalised model) S_lambda is zero.
  const Matrix s_lambda = ctx.penalties.empty() ? Matrix(p, p, 0.0) : penalty_sum(ctx.penalties, rho);
  Point cur;
  cur.beta = warm_start ? *warm_start : Vector(p, 0.0);
  cur.objective = elf_objective(ctx, family, s_lambda, cur.beta);

  bool converged = false;
  std::size_t iterations = 0;
  Vector eta;
  for (std::size_t k = 1; k <= settings.max_iterations; ++k) {
    ZELVO_TRY(check_cancelled());
    iterations = k;
    model_times(ctx.model_matrix, cur.beta, eta);
    add_offset(ctx, eta);
    ZELVO_TRY_ASSIGN(const Vector direction, newton_direction(ctx, family, s_lambda, cur.beta, eta));
    std::optional<Point> accepted = line_search(ctx, family, s_lambda, settings, cur, direction);
    if (!accepted) {
      converged = true;
      break;
    }
    const double change = max_abs_change(accepted->beta, cur.beta);
    cur = std::move(*accepted);
    if (change < settings.tolerance) {
      converged = true;
      break;
    }
  }
  return final_quantities(ctx, family, s_lambda, std::move(cur), iterations, converged);
}

}  // namespace zelvo
