// Inner fits, passes over the rows and wall time of one fit of each shape
// family against a Poisson fit of the same design ("cr", k = 10), one thread,
// with the shape gradient exact (the criterion as fits run it) and by
// central differences of the criterion (the scheme it replaced: 2k more
// inner fits per gradient, nested in the Hessian's differences).
//
// A shape fit here is what the fit driver runs: the outer iteration on the
// joint criterion from the family's start (for negbin and t, estimated on a
// pilot fit, as without shape arguments), then one final inner fit.
//
//   zelvo_shape_pass_bench [N ...]     default N = 100000 1000000
//
// Run with ZELVO_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1. Data: x ~ U(0, 1),
// eta = 0.5 + sin(2 pi x); Poisson and negative binomial (theta 3) counts,
// eta + 0.5 t5 errors, Tweedie p 1.5 phi 1, four ordered categories
// (cut points -1, 0, 1 around 0.5 eta + logistic noise).
//
// The rows are reached through a counting wrapper set as the fit's data
// passes: a pass is any call that reads the model matrix once. An inner fit
// is counted at its first pass (a PIRLS or full-Newton pass from a given eta
// into a fresh state, which no later pass of a fit is).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "design/design.hpp"
#include "family/negbin.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "fit/fit_typed.hpp"
#include "family/ocat.hpp"
#include "inner/inner_solver.hpp"
#include "outer/outer.hpp"
#include "score/shape_aware.hpp"
#include "inner/data_passes.hpp"
#include "inner/fit_context.hpp"
#include "numerics/parallel.hpp"

namespace {

using namespace zelvo;
using Clock = std::chrono::steady_clock;

class CountingPasses final : public DataPasses {
 public:
  explicit CountingPasses(const FitContext& ctx) : inner_(ctx) {}
  std::size_t num_rows() const override { return inner_.num_rows(); }
  std::size_t num_coefs() const override { return inner_.num_coefs(); }
  GaussianStatistics gaussian_statistics() const override {
    ++passes;
    return inner_.gaussian_statistics();
  }
  double residual_pass(const Vector& beta, Vector* eta, Vector* cross) const override {
    ++passes;
    return inner_.residual_pass(beta, eta, cross);
  }
  void linear_predictor(const Vector& beta, Vector& eta) const override {
    ++passes;
    inner_.linear_predictor(beta, eta);
  }
  Matrix weighted_gram(const Vector& w, const Vector* z, Vector* cross) const override {
    ++passes;
    return inner_.weighted_gram(w, z, cross);
  }
  void row_products(const Matrix& m, const Matrix& d, Vector& quad, std::vector<Vector>& lin) const override {
    ++passes;
    inner_.row_products(m, d, quad, lin);
  }
  std::vector<Vector> transposed_products(const std::vector<Vector>& v) const override {
    ++passes;
    return inner_.transposed_products(v);
  }
  void pirls_pass(const Vector* beta, const RowKernel& kernel, bool with_gram, PirlsPassState& state) const override {
    ++passes;
    if (beta == nullptr && state.gram.size() == 0 && state.totals.deviance == 0.0) ++inner_fits;
    inner_.pirls_pass(beta, kernel, with_gram, state);
  }

  mutable long passes = 0;
  mutable long inner_fits = 0;

 private:
  InMemoryPasses inner_;
};

struct Data {
  Matrix x;
  Vector eta;
};

Data simulate_x(std::size_t n, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Data d{Matrix(n, 1), Vector(n)};
  for (std::size_t i = 0; i < n; ++i) {
    d.x(i, 0) = unit(gen);
    d.eta[i] = 0.5 + std::sin(2.0 * M_PI * d.x(i, 0));
  }
  return d;
}

Vector simulate_y(const std::string& family, const Vector& eta, std::mt19937_64& gen) {
  Vector y(eta.size());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::student_t_distribution<double> t5(5.0);
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double mu = std::exp(eta[i]);
    if (family == "poisson") {
      y[i] = static_cast<double>(std::poisson_distribution<long>(mu)(gen));
    } else if (family == "negbin") {
      y[i] = static_cast<double>(std::poisson_distribution<long>(std::gamma_distribution<double>(3.0, mu / 3.0)(gen))(gen));
    } else if (family == "tdist") {
      y[i] = eta[i] + 0.5 * t5(gen);
    } else if (family == "tweedie") {
      const long count = std::poisson_distribution<long>(std::sqrt(mu) / 0.5)(gen);
      double total = 0.0;
      std::gamma_distribution<double> jump(1.0, 0.5 * std::sqrt(mu));
      for (long c = 0; c < count; ++c) total += jump(gen);
      y[i] = total;
    } else {  // ocat
      const double u = unit(gen);
      const double latent = 0.5 * eta[i] + std::log(u / (1.0 - u));
      y[i] = latent <= -1.0 ? 1.0 : latent <= 0.0 ? 2.0 : latent <= 1.0 ? 3.0 : 4.0;
    }
  }
  return y;
}

struct Row {
  double seconds = 0.0;
  long passes = 0, inner_fits = 0;
  std::uint64_t outer_iterations = 0;
};

FitContext context_of(const Design& design, const Vector& y, std::shared_ptr<const DataPasses> passes) {
  FitContext ctx;
  ctx.y = y;
  ctx.penalties = design.penalties;
  ctx.penalty_ranks = design.penalty_ranks;
  ctx.penalty_log_dets = design.penalty_log_dets;
  ctx.penalty_null_dim = design.penalty_null_dim;
  ctx.penalty_groups = design.penalty_groups;
  ctx.passes = std::move(passes);
  return ctx;
}

template <class F>
Result<std::uint64_t> fit_shape(FitContext ctx, const F& family, bool by_differences) {
  const F start = prepared_for(family, VectorView(ctx.y));
  ShapeAwareScore<F> score(std::move(ctx), start);
  score.start_from_pilot();  // as the driver does: shapes the caller left out start from a pilot fit
  // The exact route is the driver's own (score/shape_aware.hpp's staged
  // criterion, with its warm starts); the differences route scores every
  // point from the family's start.
  StagedCriterion staged = score.staged();
  if (by_differences) staged.score = [&](const VectorView& w) { return score.value_and_gradient(w, true); };
  staged.hessian = [&](const VectorView& w) -> Result<Matrix> {
    Matrix h(w.size, w.size, 0.0);
    std::vector<std::size_t> columns(w.size);
    for (std::size_t j = 0; j < w.size; ++j) columns[j] = j;
    if (!by_differences) return score.hessian(w);
    ZELVO_TRY(gradient_difference_columns(w, columns, kShapeGradientStep, h, [&](const Vector& v) {
      return score.value_and_gradient(VectorView(v), true);
    }));
    symmetrise(h);
    return h;
  };
  ZELVO_TRY_ASSIGN(const OuterResult outer, outer_newton(staged, score.initial_vector()));
  const VectorView w(outer.rho);
  if (!score.take_fit_at(w)) {
    ZELVO_TRY_ASSIGN(const InnerFit final_fit, run_final_inner_fit(score.context(), score.family_at(w), score.rho_of(w)));
    (void)final_fit;
  }
  return outer.iterations;
}

Row run(const std::string& family, const Data& data, const Vector& y, bool by_differences) {
  auto built = build_cr_design(data.x, 10);
  if (!built.ok()) std::abort();
  Design design = std::move(built).value();
  FitContext rows;
  rows.model_matrix = design.model_matrix;
  rows.y = y;
  auto counter = std::make_shared<CountingPasses>(rows);
  const std::size_t n = y.size();
  const auto start = Clock::now();
  Result<std::uint64_t> iterations = std::uint64_t{0};
  if (family == "poisson") {
    FitOptions options;
    options.passes = counter;
    design.model_matrix = Matrix(0, design.model_matrix.cols());
    auto fit = fit_typed(StandardFamily::Poisson, std::move(design), n, VectorView(y), std::nullopt, options);
    iterations = fit.ok() ? Result<std::uint64_t>(fit.value().n_iters) : Result<std::uint64_t>(fit.error());
  } else {
    FitContext ctx = context_of(design, y, counter);
    // No shape given, as in a fit without shape arguments.
    NegBin negbin{2.0};
    negbin.theta_from_data = true;
    TDist tdist;
    tdist.nu_from_data = tdist.sigma2_from_data = true;
    Tweedie tweedie;
    tweedie.phi_from_data = true;
    if (family == "negbin") iterations = fit_shape(std::move(ctx), negbin, by_differences);
    if (family == "tdist") iterations = fit_shape(std::move(ctx), tdist, by_differences);
    if (family == "tweedie") iterations = fit_shape(std::move(ctx), tweedie, by_differences);
    if (family == "ocat") iterations = fit_shape(std::move(ctx), Ocat(4, Vector{0.0, 0.0}), by_differences);
  }
  Row row;
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!iterations.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", family.c_str(), iterations.error().display().c_str());
    std::exit(1);
  }
  row.passes = counter->passes;
  row.inner_fits = counter->inner_fits;
  row.outer_iterations = iterations.value();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(static_cast<std::size_t>(std::atof(argv[a])));
  if (sizes.empty()) sizes = {100000, 1000000};
  std::printf("| family | n | shape gradient | fit s | / poisson | outer iterations | inner fits | passes |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (std::size_t n : sizes) {
    std::mt19937_64 gen(n);
    const Data data = simulate_x(n, gen);
    double poisson_seconds = 0.0;
    for (const std::string family : {"poisson", "negbin", "tdist", "tweedie", "ocat"}) {
      const Vector y = simulate_y(family, data.eta, gen);
      for (bool by_differences : {false, true}) {
        if (by_differences && (family == "poisson" || family == "tweedie")) continue;
        const Row row = run(family, data, y, by_differences);
        if (family == "poisson") poisson_seconds = row.seconds;
        const char* route = family == "poisson" ? "-" : family == "tweedie" ? "frozen fit" : by_differences ? "differences" : "exact";
        std::printf("| %s | %zu | %s | %.3f | %.1f | %llu | %ld | %ld |\n", family.c_str(), n, route, row.seconds,
                    row.seconds / poisson_seconds, static_cast<unsigned long long>(row.outer_iterations),
                    row.inner_fits, row.passes);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
