// The in-memory passes against plain loops over rows that span several
// tasks, their independence of the thread count, and solvers running on a
// context whose rows are reachable only through its `passes`.
#include <gtest/gtest.h>

#include "inner/log_rows.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <random>

#include "inner/closed_form.hpp"
#include "inner/data_passes.hpp"
#include "inner/engine_support.hpp"
#include "inner/pirls.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/parallel.hpp"

namespace zelvo {
namespace {

using testing::dense_xtwx;
using testing::max_abs_diff;

// Two full tasks and a partial one, prior weights and an offset.
FitContext random_context(std::size_t n, std::size_t p) {
  // Seed 7 throughout. X entries are 0.3 N(0,1). Each weight is uniform on [0.5, 1.5) and each
  // offset is 0.1 N(0,1).
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.5, 1.5);
  FitContext ctx;
  ctx.model_matrix = Matrix(n, p);
  for (double& v : ctx.model_matrix.storage()) v = 0.3 * normal(gen);
  ctx.y.resize(n);
  ctx.weights = Vector(n);
  ctx.offset = Vector(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 3 u lies in [1.5, 4.5), so y takes the values 1, 2, 3 or 4.
    ctx.y[i] = std::floor(3.0 * unit(gen));
    (*ctx.weights)[i] = unit(gen);
    (*ctx.offset)[i] = 0.1 * normal(gen);
  }
  return ctx;
}

using testing::LogRows;

// Shared data for the pass tests. TearDown resets the thread count so a count set inside one test
// does not carry into the next.
class DataPassesTest : public ::testing::Test {
 protected:
  void TearDown() override { set_num_threads(0); }
  // Members initialise in declaration order: n and p must come before ctx, which is built from
  // them.
  const std::size_t n = 2 * kPassTaskRows + 37, p = 6;
  const FitContext ctx = random_context(n, p);
  // Six coefficients, matching p = 6.
  const Vector beta{0.2, -0.4, 0.1, 0.3, -0.2, 0.05};
};

TEST_F(DataPassesTest, PirlsPassMatchesPlainLoops) {
  // The reference loop below uses mu = exp(eta) and a prior-weighted squared-error deviance, which
  // is what this pass with the LogRows kernel is checked against.
  const InMemoryPasses passes(ctx);
  const LogRows rows(ctx);
  PirlsPassState state;
  // A non-null beta makes the pass compute eta = offset + X beta; true asks for the Gram X'WX as
  // well.
  passes.pirls_pass(&beta, rows, true, state);

  Vector target(n);
  double deviance = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double eta = (*ctx.offset)[i];
    for (std::size_t j = 0; j < p; ++j) eta += ctx.model_matrix(i, j) * beta[j];
    ASSERT_NEAR(state.eta[i], eta, 1e-14);
    const double mu = std::exp(eta);
    deviance += (*ctx.weights)[i] * (ctx.y[i] - mu) * (ctx.y[i] - mu);
    // The cross product is X'W(z - offset), so the offset is taken back off the working response.
    target[i] = state.z[i] - (*ctx.offset)[i];
  }
  EXPECT_NEAR(state.totals.deviance, deviance, 1e-10 * deviance);
  // The Gram must use the working weights the pass itself produced.
  EXPECT_LT(max_abs_diff(state.gram, dense_xtwx(ctx.model_matrix, state.w)), 1e-9);
  for (std::size_t a = 0; a < p; ++a) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += ctx.model_matrix(i, a) * state.w[i] * target[i];
    EXPECT_NEAR(state.cross[a], e, 1e-9);
  }

  // The same pass from the eta it computed, and without the Gram.
  PirlsPassState given;
  // With beta null the pass starts from the eta already in the state, so the sums must match the
  // first pass bit for bit.
  given.eta = state.eta;
  passes.pirls_pass(nullptr, rows, true, given);
  EXPECT_EQ(given.gram.storage(), state.gram.storage());
  EXPECT_EQ(given.cross, state.cross);
  // With with_gram false the totals are still computed; only the Gram is skipped.
  passes.pirls_pass(nullptr, rows, false, given);
  EXPECT_EQ(given.totals.deviance, state.totals.deviance);

  // Without keep_rows the per-row values stay inside the pass: the same
  // sums, bit for bit, and nothing per row but eta.
  PirlsPassState lean;
  // keep_rows false: the pass uses per-row values internally but does not store them.
  lean.keep_rows = false;
  passes.pirls_pass(&beta, rows, true, lean);
  EXPECT_EQ(lean.eta, state.eta);
  EXPECT_EQ(lean.gram.storage(), state.gram.storage());
  EXPECT_EQ(lean.cross, state.cross);
  EXPECT_EQ(lean.totals.deviance, state.totals.deviance);
  EXPECT_TRUE(lean.mu.empty() && lean.w.empty() && lean.z.empty());
}

TEST_F(DataPassesTest, GaussianStatisticsMatchPlainLoops) {
  // Prior-weighted statistics: Gram X'WX, cross X'W(y - offset) and response_ss = sum w (y -
  // offset)^2.
  const GaussianStatistics stats = InMemoryPasses(ctx).gaussian_statistics();
  EXPECT_LT(max_abs_diff(stats.gram, dense_xtwx(ctx.model_matrix, *ctx.weights)), 1e-9);
  double ss = 0.0;
  for (std::size_t a = 0; a < p; ++a) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      e += ctx.model_matrix(i, a) * (*ctx.weights)[i] * (ctx.y[i] - (*ctx.offset)[i]);
    EXPECT_NEAR(stats.cross[a], e, 1e-9);
  }
  for (std::size_t i = 0; i < n; ++i) ss += (*ctx.weights)[i] * std::pow(ctx.y[i] - (*ctx.offset)[i], 2);
  EXPECT_NEAR(stats.response_ss, ss, 1e-10 * ss);

  // The residual pass at beta: r'Wr and X'Wr.
  Vector eta, cross;
  // residual_pass returns r'Wr with r = y - eta and eta = offset + X beta, and fills eta and X'Wr
  // when their pointers are non-null.
  const double rss = InMemoryPasses(ctx).residual_pass(beta, &eta, &cross);
  Vector wr(n);
  double expected_rss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double e = (*ctx.offset)[i];
    for (std::size_t j = 0; j < p; ++j) e += ctx.model_matrix(i, j) * beta[j];
    ASSERT_NEAR(eta[i], e, 1e-14);
    wr[i] = (*ctx.weights)[i] * (ctx.y[i] - e);
    expected_rss += wr[i] * (ctx.y[i] - e);
  }
  EXPECT_NEAR(rss, expected_rss, 1e-10 * expected_rss);
  for (std::size_t a = 0; a < p; ++a) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += ctx.model_matrix(i, a) * wr[i];
    EXPECT_NEAR(cross[a], e, 1e-9);
  }
}

TEST_F(DataPassesTest, ResultsDoNotDependOnTheThreadCount) {
  const InMemoryPasses passes(ctx);
  const LogRows rows(ctx);
  // Collects every output of every pass into one vector in a fixed order, so a single EXPECT_EQ
  // compares them all exactly.
  auto run = [&] {
    PirlsPassState state;
    passes.pirls_pass(&beta, rows, true, state);
    const GaussianStatistics stats = passes.gaussian_statistics();
    Vector cross, residual_cross;
    // Reuses the working weights and response from the PIRLS pass, so this cross product repeats
    // state.cross by a different route.
    const Matrix gram = passes.weighted_gram(state.w, &state.z, &cross);
    const double rss = passes.residual_pass(beta, nullptr, &residual_cross);
    Vector all(state.gram.storage().begin(), state.gram.storage().end());
    for (const Vector* v : std::initializer_list<const Vector*>{&state.eta, &state.cross, &stats.cross, &cross, &residual_cross})
      all.insert(all.end(), v->begin(), v->end());
    for (const Matrix* m : {&stats.gram, &gram}) all.insert(all.end(), m->storage().begin(), m->storage().end());
    all.push_back(state.totals.deviance);
    all.push_back(stats.response_ss);
    all.push_back(rss);
    return all;
  };
  // The one-thread run is the baseline. Exact equality at 2, 4 and 5 threads requires sums that do
  // not depend on how the row tasks are spread over threads.
  set_num_threads(1);
  const Vector serial = run();
  for (std::size_t threads : {2, 4, 5}) {
    set_num_threads(threads);
    EXPECT_EQ(run(), serial) << threads << " threads";
  }
}

// Forwards to the passes of another context and counts the passes that
// compute eta from beta (each reads X once).
class CountingPasses final : public DataPasses {
 public:
  // All work goes to an InMemoryPasses over the source context. Only the wrapper counts.
  explicit CountingPasses(const FitContext& source) : inner_(source) {}
  std::size_t num_rows() const override { return inner_.num_rows(); }
  std::size_t num_coefs() const override { return inner_.num_coefs(); }
  GaussianStatistics gaussian_statistics() const override { return inner_.gaussian_statistics(); }
  double residual_pass(const Vector& b, Vector* eta, Vector* cross) const override {
    ++reads;
    return inner_.residual_pass(b, eta, cross);
  }
  void linear_predictor(const Vector& b, Vector& eta) const override {
    ++reads;
    inner_.linear_predictor(b, eta);
  }
  Matrix weighted_gram(const Vector& w, const Vector* z, Vector* cross) const override {
    ++reads;
    return inner_.weighted_gram(w, z, cross);
  }
  void row_products(const Matrix& m, const Matrix& d, Vector& quad, std::vector<Vector>& lin) const override {
    ++reads;
    inner_.row_products(m, d, quad, lin);
  }
  void pirls_pass(const Vector* b, const RowKernel& k, bool with_gram, PirlsPassState& s) const override {
    // With beta null and no Gram, the pass reuses the eta it was given and needs no X, so nothing
    // is counted.
    if (b || with_gram) ++reads;
    inner_.pirls_pass(b, k, with_gram, s);
  }
  // mutable lets the const overrides count; atomic keeps increments from being lost if calls
  // overlap.
  mutable std::atomic<int> reads{0};

 private:
  InMemoryPasses inner_;
};

// A context without a model matrix, its rows behind `passes`: the solvers
// give what they give on the full context, reading X once per iteration.
TEST(DataPassesSource, SolversReachRowsOnlyThroughPasses) {
  const Vector x = testing::uniform_x(500, 3);
  const Design design = testing::cr_design(x, 8);
  Vector eta(500);
  for (std::size_t i = 0; i < 500; ++i) eta[i] = testing::smooth_truth(x[i], 0);
  for (StandardFamily family : {StandardFamily::Poisson, StandardFamily::Gaussian}) {
    const bool gaussian = family == StandardFamily::Gaussian;
    const FitContext full =
        testing::make_context(design, testing::simulate_response(family, eta, 5), std::nullopt, gaussian);
    // Same design and response as full, without prior weights. Clearing the model matrix leaves
    // the rows reachable only through passes.
    FitContext bare = testing::make_context(design, full.y);
    bare.model_matrix = Matrix();
    // Held by shared pointer because ctx.passes shares ownership; the test keeps its own handle to
    // read the count.
    auto counting = std::make_shared<CountingPasses>(full);
    bare.passes = counting;
    // Prepared only after passes is attached, since bare has no model matrix of its own.
    if (gaussian) prepare_gaussian_context(bare);
    const Vector rho{1.0};
    auto expected = gaussian ? closed_form_fit(full, rho) : pirls(full, Poisson{}, rho);
    auto got = gaussian ? closed_form_fit(bare, rho) : pirls(bare, Poisson{}, rho);
    ASSERT_TRUE(expected.ok() && got.ok());
    // Exact equality: the two routes must do the same arithmetic, not just agree to a tolerance.
    EXPECT_EQ(got.value().beta, expected.value().beta);
    EXPECT_EQ(got.value().deviance, expected.value().deviance);
    if (!gaussian) {
      // One read for the start, one per iteration (no halvings here).
      EXPECT_EQ(counting->reads.load(), static_cast<int>(got.value().iterations) + 1);
    }
  }
}

}  // namespace
}  // namespace zelvo
