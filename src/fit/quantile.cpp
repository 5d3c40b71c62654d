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
#include "inner/armijo.hpp"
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
// Automatic sigma: kSigmaFactor sqrt(2 pi max(s^2, kVarianceFloor)) / ln 4,
// widened by 1 / (4 tau (1 - tau)) away from the median.
constexpr double kSigmaFactor = 0.05;
constexpr double kVarianceFloor = 1e-6;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kLog4 = 1.3862943611198906;
// Solver settings of every inner fit of a quantile fit.
constexpr ArmijoSettings kQuantileArmijo{50, 1e-7, 20};

Status check_tau(double tau) {
  if (!(tau > 0.0 && tau < 1.0)) {  // written so that NaN fails
    return ZelvoError::invalid_parameter("elf/quantile tau must be in (0, 1); got tau=" + format_number(tau));
  }
  return Ok{};
}

// The residual of the given zero-based rank in ascending order.
double residual_of_rank(Vector residuals, std::size_t rank) {
  std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(rank), residuals.end());
  return residuals[rank];
}

// The residual at the given zero-based rank of the list in which row i
// appears w_i times: the first row in ascending order whose cumulative
// weight exceeds the rank. Integer weights give exactly the rank of the
// list with duplicated rows; zero-weight rows are never chosen.
double weighted_residual_of_rank(const Vector& residuals, const Vector& weights, double rank) {
  std::vector<std::size_t> order(residuals.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return residuals[a] < residuals[b]; });
  double cumulative = 0.0;
  std::size_t last = order.back();
  for (const std::size_t i : order) {
    if (weights[i] <= 0.0) continue;
    last = i;
    cumulative += weights[i];
    if (cumulative > rank) return residuals[i];
  }
  return residuals[last];
}

// Zero-based rank of the tau-quantile among rows of total weight W:
// round((W - 1) tau), clamped to [0, W - 1].
double weighted_quantile_rank(double total_weight, double tau) {
  const double top = std::max(total_weight - 1.0, 0.0);
  return std::min(std::max(std::round(top * tau), 0.0), top);
}

double sum_of(const Vector& v) {
  double total = 0.0;
  for (const double x : v) total += x;
  return total;
}

// The family with sigma and lambda resolved: a caller's value when it is a
// positive finite number, otherwise the automatic choice (lambda = sigma).
ELF resolve_family(const QuantileRequest& request, double residual_variance) {
  const auto given = [](double v) { return v > 0.0 && std::isfinite(v); };
  ELF family;
  family.tau = request.tau;
  family.sigma = given(request.elf_sigma) ? request.elf_sigma : automatic_elf_sigma(residual_variance, request.tau);
  family.lambda = given(request.elf_lambda) ? request.elf_lambda : family.sigma;
  return family;
}

}  // namespace

std::size_t quantile_rank(std::size_t n, double tau) {
  if (n == 0) return 0;
  const double rank = std::round(static_cast<double>(n - 1) * tau);
  return std::min(static_cast<std::size_t>(std::max(rank, 0.0)), n - 1);
}

double automatic_elf_sigma(double residual_variance, double tau) {
  const double s2 = std::max(residual_variance, kVarianceFloor);
  return kSigmaFactor * std::sqrt(kTwoPi * s2) / kLog4 * std::max(1.0, 1.0 / (4.0 * tau * (1.0 - tau)));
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
  if (weights) {
    // Row i counts w_i times: in the variance, the quantile and the shift.
    const double total_weight = sum_of(w);
    start.residual_variance = sum_squares / total_weight;
    start.residual_quantile =
        weighted_residual_of_rank(residuals, w, weighted_quantile_rank(total_weight, tau));
  } else {
    start.residual_variance = sum_squares / static_cast<double>(std::max<std::size_t>(n, 1));
    start.residual_quantile = n == 0 ? 0.0 : residual_of_rank(std::move(residuals), quantile_rank(n, tau));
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
  explicit QuantileStrategy(const QuantileRequest& request) : request_(request) {}

  // tau, then the request checks (the loss has no response domain).
  Status validate(std::size_t n_rows, const VectorView& y, const std::optional<VectorView>& weights,
                  const FitOptions& options) const {
    ZELVO_TRY(check_tau(request_.tau));
    return check_request(n_rows, y, weights, options.offset, [](const VectorView&) -> Status { return Ok{}; });
  }

  Status prepare(FitContext ctx, const FitOptions&) {
    ctx_ = std::move(ctx);
    ZELVO_TRY_ASSIGN(ElfWarmStart start,
                     elf_warm_start(ctx_.model_matrix, ctx_.penalties, ctx_.y, request_.tau, ctx_.offset, ctx_.weights));
    ZELVO_TRY(check_elf_scales(request_.elf_sigma, request_.elf_lambda,
                               automatic_elf_sigma(start.residual_variance, request_.tau)));
    problem_.emplace(ElfProblem{resolve_family(request_, start.residual_variance), kQuantileArmijo,
                                std::move(start.beta)});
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

  // The posterior covariance is A^{-1} itself, A the (ridged) penalised
  // Hessian of the refit: the working weights already carry the 1/sigma of
  // the loss, so A^{-1} is in units of y squared. Multiplying by sigma once
  // more would shrink the bands by sqrt(sigma) and make them depend on the
  // units of y. `scale` still reports the loss scale sigma.
  Result<FittedGam> record(const OuterResult& outer) const {
    ZELVO_TRY_ASSIGN(InnerFit final_fit, armijo_fit(ctx_, *problem_, outer.rho));
    FittedGam gam = summarise_fit(ctx_, final_fit, outer.rho, ScaleRule::Fixed, 0.0);
    gam.scale = problem_->family.sigma;
    gam.converged = outer.converged && final_fit.converged;
    gam.link_kind = ELF::link_kind;
    gam.shape_params.clear();
    return gam;
  }

 private:
  QuantileRequest request_;
  FitContext ctx_;
  std::optional<ElfProblem> problem_;
};

}  // namespace

Result<FittedGam> fit_quantile(const QuantileRequest& request, Design design, std::size_t n_rows,
                               const VectorView& y, const std::optional<VectorView>& weights,
                               const FitOptions& options) {
  QuantileStrategy strategy(request);
  return drive_fit(strategy, std::move(design), n_rows, y, weights, options);
}

}  // namespace zelvo
