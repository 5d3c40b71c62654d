#include "fit/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "family/elf.hpp"
#include "fit/fit_driver.hpp"
#include "fit/fit_summary.hpp"
#include "fit/fit_typed.hpp"
#include "fit/input_checks.hpp"
#include "fit/response_units.hpp"
#include "inner/armijo.hpp"
#include "inner/data_passes.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/format.hpp"
#include "numerics/linalg.hpp"
#include "outer/fixed_rho.hpp"
#include "outer/outer.hpp"
#include "score/centre_fit.hpp"
#include "score/envelope.hpp"

namespace zelvo {
namespace {

// Ridge of the warm-start system: 1e-7 max(1, max_i |A_ii|) on the diagonal.
constexpr double kWarmStartRidge = 1e-7;
// Sparsity step h = min(kSparsityStepFactor n^kSparsityStepPower, tau / 2,
// (1 - tau) / 2): wide enough that the difference quotient averages over many
// rows, narrow enough that its curvature bias stays small.
constexpr double kSparsityStepFactor = 0.5;
constexpr double kSparsityStepPower = -0.2;
// The sparsity is at least sqrt(2 pi kVarianceFloor), that of a normal of
// variance kVarianceFloor at its median (an interpolating warm start).
constexpr double kVarianceFloor = 1e-6;
constexpr double kTwoPi = 6.283185307179586;
// Automatic width lambda = sigma * n^kWidthPower.
constexpr double kWidthPower = -1.0 / 3.0;
// Solver settings of every inner fit of a quantile fit.
constexpr ArmijoSettings kQuantileArmijo{50, 1e-7, 20};

Status check_tau(double tau) {
  if (!(tau > 0.0 && tau < 1.0)) {  // written so that NaN fails
    return ZelvoError::invalid_parameter("elf/quantile tau must be in (0, 1); got tau=" + format_number(tau));
  }
  return Ok{};
}

// Residuals in ascending order, each row counted w_i times (once without
// weights): value_at(rank) is the element of that zero-based rank in the
// list with duplicated rows. Integer weights give exactly the rank of the
// list with duplicated rows; zero-weight rows are never chosen.
class RankedResiduals {
 public:
  RankedResiduals(const Vector& residuals, const Vector* weights) : residuals_(residuals), weights_(weights) {
    order_.resize(residuals.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return residuals[a] < residuals[b]; });
    if (weights_) {
      cumulative_.reserve(order_.size());
      double total = 0.0;
      for (const std::size_t i : order_) cumulative_.push_back(total += (*weights_)[i]);
    }
  }

  double value_at(double rank) const {
    if (!weights_) return residuals_[order_[static_cast<std::size_t>(rank)]];
    // The first row in order whose cumulative weight exceeds the rank.
    const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), rank);
    std::size_t pos = it == cumulative_.end() ? order_.size() - 1 : static_cast<std::size_t>(it - cumulative_.begin());
    while (pos > 0 && (*weights_)[order_[pos]] <= 0.0) --pos;  // the last row with weight
    return residuals_[order_[pos]];
  }

 private:
  const Vector& residuals_;
  const Vector* weights_;
  std::vector<std::size_t> order_;
  std::vector<double> cumulative_;
};

// Zero-based rank of level p among rows of total weight W:
// round((W - 1) p), halves away from zero, clamped to [0, W - 1].
double rank_of_level(double total_weight, double p) {
  const double top = std::max(total_weight - 1.0, 0.0);
  return std::min(std::max(std::round(top * p), 0.0), top);
}

double sum_of(const Vector& v) {
  double total = 0.0;
  for (const double x : v) total += x;
  return total;
}

// The family with sigma and lambda resolved: each is the caller's value when
// it is a positive finite number, otherwise the automatic one (the width does
// not follow a caller's sigma: it is set by the calibration of the curve).
// A caller's values are in the units of y; the fit runs on y / unit.
ELF resolve_family(const QuantileRequest& request, const ElfScales& automatic, double unit) {
  const auto given = [](double v) { return v > 0.0 && std::isfinite(v); };
  ELF family;
  family.tau = request.tau;
  family.sigma = given(request.elf_sigma) ? request.elf_sigma / unit : automatic.sigma;
  family.lambda = given(request.elf_lambda) ? request.elf_lambda / unit : automatic.lambda;
  return family;
}

}  // namespace

std::size_t quantile_rank(std::size_t n, double tau) {
  if (n == 0) return 0;
  const double rank = std::round(static_cast<double>(n - 1) * tau);
  return std::min(static_cast<std::size_t>(std::max(rank, 0.0)), n - 1);
}

double elf_sparsity_step(double n, double tau) {
  return std::min({kSparsityStepFactor * std::pow(std::max(n, 1.0), kSparsityStepPower), 0.5 * tau, 0.5 * (1.0 - tau)});
}

ElfScales automatic_elf_scales(const ElfWarmStart& start, double tau) {
  // Tied quantiles (a response with few distinct values): the sparsity of a
  // normal with the residuals' variance.
  double sparsity = start.sparsity > 0.0 ? start.sparsity : std::sqrt(kTwoPi * start.residual_variance);
  sparsity = std::max(sparsity, std::sqrt(kTwoPi * kVarianceFloor));
  const double sigma = tau * (1.0 - tau) * sparsity;
  return {sigma, sigma * std::pow(std::max(start.total_weight, 1.0), kWidthPower)};
}

Result<ElfWarmStart> elf_warm_start(const Matrix& x, const std::vector<Matrix>& penalties, const Vector& y_raw,
                                    double tau, const std::optional<Vector>& offset,
                                    const std::optional<Vector>& weights) {
  const std::size_t n = x.rows();
  // With an offset, X beta explains y - offset.
  Vector y = y_raw;
  if (offset) {
    for (std::size_t i = 0; i < n; ++i) y[i] -= (*offset)[i];
  }
  const Vector w = weights ? *weights : Vector(n, 1.0);
  Vector xty;
  Matrix a = weighted_gram_cross(x, w, &y, &xty);
  if (!penalties.empty()) {
    const Matrix s = penalty_sum(penalties, Vector(penalties.size(), 0.0));
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] += s.data()[i];
  }
  double largest = 1.0;
  for (std::size_t i = 0; i < a.rows(); ++i) largest = std::max(largest, std::fabs(a(i, i)));
  for (std::size_t i = 0; i < a.rows(); ++i) a(i, i) += kWarmStartRidge * largest;
  auto factor = cholesky_lower(a);
  if (!factor.ok()) return ZelvoError::singular_system("ELF warm-start Cholesky: " + factor.error().text());
  const Matrix& l = factor.value();

  ElfWarmStart start;
  start.beta = solve_lower_transposed(l, solve_lower(l, xty));
  Vector fitted;
  model_times(x, start.beta, fitted);
  Vector residuals(n);
  double sum_squares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    residuals[i] = y[i] - fitted[i];
    sum_squares += w[i] * residuals[i] * residuals[i];
  }
  // Row i counts w_i times: in the variance, the quantiles and the shift.
  start.total_weight = weights ? sum_of(w) : static_cast<double>(n);
  start.residual_variance =
      weights ? sum_squares / start.total_weight : sum_squares / static_cast<double>(std::max<std::size_t>(n, 1));
  start.residual_quantile = 0.0;
  start.sparsity = 0.0;
  if (n > 0) {
    const RankedResiduals ranked(residuals, weights ? &w : nullptr);
    const double total = start.total_weight;
    start.residual_quantile = ranked.value_at(rank_of_level(total, tau));
    const double h = elf_sparsity_step(total, tau);
    start.sparsity = (ranked.value_at(rank_of_level(total, tau + h)) - ranked.value_at(rank_of_level(total, tau - h))) /
                     (2.0 * h);
  }

  // delta = A^{-1} X'W(q 1); X'W1 holds the weighted column sums of X.
  Vector shifted(x.cols(), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = x.row(i);
    const double shift = weights ? start.residual_quantile * w[i] : start.residual_quantile;
    for (std::size_t j = 0; j < x.cols(); ++j) shifted[j] += shift * row[j];
  }
  const Vector delta = solve_lower_transposed(l, solve_lower(l, shifted));
  for (std::size_t j = 0; j < x.cols(); ++j) start.beta[j] += delta[j];
  return start;
}

namespace {

// The quantile family as a strategy of the fit driver: the extended log-F
// instance of the REML criterion, whose Armijo inner fits all start from the
// warm start of the context.
class QuantileStrategy {
 public:
  // unit: the fit runs on y / unit (fit/response_units.hpp).
  QuantileStrategy(const QuantileRequest& request, double unit) : request_(request), unit_(unit) {}

  // tau, then the request checks (the loss has no response domain).
  Status validate(std::size_t n_rows, const VectorView& y, const std::optional<VectorView>& weights,
                  const FitOptions& options) const {
    ZELVO_TRY(check_tau(request_.tau));
    return check_request(n_rows, y, weights, options.offset, [](const VectorView&) -> Status { return Ok{}; });
  }

  Status prepare(FitContext ctx, const FitOptions&) {
    ctx_ = std::move(ctx);
    // The Armijo solver reads the model matrix itself: the local form of
    // its rows would only hold memory.
    ctx_.local_rows.reset();
    ZELVO_TRY_ASSIGN(ElfWarmStart start,
                     elf_warm_start(ctx_.model_matrix, ctx_.penalties, ctx_.y, request_.tau, ctx_.offset, ctx_.weights));
    const ElfScales automatic = automatic_elf_scales(start, request_.tau);
    // In the caller's units, so that the message quotes the caller's values.
    ZELVO_TRY(check_elf_scales(request_.elf_sigma, request_.elf_lambda, automatic.sigma * unit_));
    problem_.emplace(ElfProblem{resolve_family(request_, automatic, unit_), kQuantileArmijo, std::move(start.beta)});
    return Ok{};
  }

  // Each evaluation's difference fits start from its centre fit.
  Result<OuterResult> minimise(const FixedRho& fixed) const {
    CentreFit centre;
    const ScoreFunction score = [&](const VectorView& rho) -> Result<RemlScore> {
      InnerFit fit;
      ZELVO_TRY_ASSIGN(RemlScore s, elf_reml_score(ctx_, *problem_, rho, nullptr, &fit));
      centre.keep(rho, fit);
      return s;
    };
    const ScoreFunction around_centre = [&](const VectorView& rho) {
      const std::optional<WarmStart> near = centre.start_near(rho);
      return elf_reml_score(ctx_, *problem_, rho, near ? &near->beta : nullptr);
    };
    return outer_newton_fixed(score, around_centre, Vector(ctx_.penalties.size(), 0.0), fixed);
  }

  // vcov = A^{-1} (X' diag(w g^2) X + S_lambda) A^{-1}: the posterior
  // covariance A^{-1} = (X'WX + S_lambda)^{-1} with the curvature X'WX of the
  // loss replaced by the observed variance of its gradient. Both are in units
  // of y squared (g carries 1/sigma, W 1/(sigma lambda)). When sigma matches
  // the data the two agree on average; when it does not (noise whose spread
  // varies with x, a caller's sigma) only the second gives bands that cover
  // the true quantile at their level. `scale` reports the loss scale sigma,
  // shape_params the quantile level and the width of the loss.
  Result<FittedGam> record(const OuterResult& outer) const {
    ZELVO_TRY_ASSIGN(InnerFit final_fit, armijo_fit(ctx_, *problem_, outer.rho));
    FittedGam gam = summarise_fit(ctx_, final_fit, outer.rho, ScaleRule::Fixed, 0.0);
    gam.vcov = robust_covariance(final_fit, gam.vcov, outer.rho);
    gam.scale = problem_->family.sigma;
    gam.converged = outer.converged && final_fit.converged;
    gam.link_kind = ELF::link_kind;
    gam.shape_params = {problem_->family.tau, problem_->family.lambda};
    return gam;
  }

 private:
  Matrix robust_covariance(const InnerFit& fit, const Matrix& a_inv, const Vector& rho) const {
    const std::size_t n = fit.eta.size();
    Vector gradient_variance(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double g = problem_->family.derivatives(ctx_.y[i], fit.eta[i]).half_gradient;
      gradient_variance[i] = (ctx_.weights ? (*ctx_.weights)[i] : 1.0) * g * g;
    }
    Matrix middle = ContextPasses(ctx_)->weighted_gram(gradient_variance, nullptr, nullptr);
    const Matrix s_lambda = penalty_sum(ctx_.penalties, rho, a_inv.rows());
    for (std::size_t e = 0; e < middle.size(); ++e) middle.data()[e] += s_lambda.data()[e];
    Matrix v = mat_mul(mat_mul(a_inv, middle), a_inv);
    for (std::size_t i = 0; i < v.rows(); ++i) {
      for (std::size_t j = 0; j < i; ++j) v(i, j) = v(j, i) = 0.5 * (v(i, j) + v(j, i));
    }
    return v;
  }

  QuantileRequest request_;
  double unit_ = 1.0;
  FitContext ctx_;
  std::optional<ElfProblem> problem_;
};

}  // namespace

Result<FittedGam> fit_quantile(const QuantileRequest& request, Design design, std::size_t n_rows,
                               const VectorView& y, const std::optional<VectorView>& weights,
                               const FitOptions& options) {
  // The checks run on the caller's y so that messages quote its values.
  ZELVO_TRY(check_tau(request.tau));
  ZELVO_TRY(check_request(n_rows, y, weights, options.offset, [](const VectorView&) -> Status { return Ok{}; }));
  const double c = response_unit(y, weights, options);
  if (c == 1.0) {
    QuantileStrategy strategy(request, 1.0);
    return drive_fit(strategy, std::move(design), n_rows, y, weights, options);
  }
  const ScaledResponse scaled(y, options, c);
  const double n_minus_null_dim = static_cast<double>(n_rows) - static_cast<double>(design.penalty_null_dim);
  QuantileStrategy strategy(request, c);
  ZELVO_TRY_ASSIGN(FittedGam gam, drive_fit(strategy, std::move(design), n_rows, VectorView(scaled.y), weights,
                                            scaled.options));
  coefficients_to_data_units(gam, c, n_minus_null_dim);
  gam.scale *= c;            // sigma
  gam.shape_params[1] *= c;  // the loss's width; shape_params[0] is tau
  return gam;
}

}  // namespace zelvo
