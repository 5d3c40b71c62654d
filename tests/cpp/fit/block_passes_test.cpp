// Passes that build the model-matrix rows from raw covariates against the
// passes over the held model matrix: every pass must give the same bits, for
// any thread count, weights and an offset included.
#include <gtest/gtest.h>

#include "inner/log_rows.hpp"

#include <cmath>
#include <vector>

#include "design/design_fixtures.hpp"
#include "design/term_spec.hpp"
#include "fit/block_passes.hpp"
#include "inner/fit_context.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/parallel.hpp"

namespace zelvo {
namespace {

using testing::LogRows;

void expect_same(const Vector& a, const Vector& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "entry " << i;
}

void expect_same(const Matrix& a, const Matrix& b) {
  expect_same(Vector(a.storage().begin(), a.storage().end()), Vector(b.storage().begin(), b.storage().end()));
}

class BlockPassesTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    set_num_threads(GetParam());
    const std::vector<TermSpec> terms{CrTerm{0, 8}, ReTerm{1}, CrStableTerm{2, 5}};
    design = build_additive_design(x, terms).value();
    ctx.model_matrix = design.model_matrix;
    ctx.y.resize(n);
    ctx.weights = Vector(n);
    ctx.offset = Vector(n);
    for (std::size_t i = 0; i < n; ++i) {
      ctx.y[i] = std::floor(std::fmod(x(i, 0), 3.0));
      (*ctx.weights)[i] = 0.5 + std::fmod(7.0 * x(i, 0), 1.0);
      (*ctx.offset)[i] = 0.1 * x(i, 2);
    }
    beta.assign(design.model_matrix.cols(), 0.0);
    for (std::size_t j = 0; j < beta.size(); ++j) beta[j] = 0.05 * std::sin(1.0 + static_cast<double>(j));
  }
  void TearDown() override { set_num_threads(0); }

  BlockPasses block_passes() const {
    return BlockPasses(design.predictor, design.model_matrix.cols(), MatrixView(x),
                       PassRows{ctx.y, VectorView(*ctx.weights), VectorView(*ctx.offset)}, false);
  }

  // Two full tasks and a partial one.
  const std::size_t n = 2 * kPassTaskRows + 37;
  const Matrix x = testing::sample_x(n, 3, 5);
  Design design;
  FitContext ctx;
  Vector beta;
};

TEST_P(BlockPassesTest, EveryPassIsTheInMemoryPass) {
  const InMemoryPasses held(ctx);
  const BlockPasses built = block_passes();
  const std::size_t p = beta.size();

  const GaussianStatistics sh = held.gaussian_statistics(), sb = built.gaussian_statistics();
  expect_same(sh.gram, sb.gram);
  expect_same(sh.cross, sb.cross);
  EXPECT_EQ(sh.response_ss, sb.response_ss);

  Vector eh, eb, ch, cb;
  EXPECT_EQ(held.residual_pass(beta, &eh, &ch), built.residual_pass(beta, &eb, &cb));
  expect_same(eh, eb);
  expect_same(ch, cb);

  held.linear_predictor(beta, eh);
  built.linear_predictor(beta, eb);
  expect_same(eh, eb);

  Vector w(n), z(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = i % 11 == 0 ? -0.3 : (*ctx.weights)[i];  // negative weights take the gathered path
    z[i] = ctx.y[i] + 0.5;
  }
  expect_same(held.weighted_gram(w, &z, &ch), built.weighted_gram(w, &z, &cb));
  expect_same(ch, cb);

  Matrix m(p, p), d(p, 2);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) m(i, j) = 1.0 / (1.0 + static_cast<double>(i + j));
    d(i, 0) = 1.0;
    d(i, 1) = static_cast<double>(i);
  }
  Vector qh, qb;
  std::vector<Vector> lh, lb;
  held.row_products(m, d, qh, lh);
  built.row_products(m, d, qb, lb);
  expect_same(qh, qb);
  for (std::size_t c = 0; c < 2; ++c) expect_same(lh[c], lb[c]);

  const LogRows rows(ctx);
  for (const bool with_gram : {true, false}) {
    PirlsPassState ph, pb;
    held.pirls_pass(&beta, rows, with_gram, ph);
    built.pirls_pass(&beta, rows, with_gram, pb);
    expect_same(ph.mu, pb.mu);
    EXPECT_EQ(ph.totals.deviance, pb.totals.deviance);
    if (with_gram) {
      expect_same(ph.gram, pb.gram);
      expect_same(ph.cross, pb.cross);
    }
  }
  EXPECT_FALSE(built.failed());
}

INSTANTIATE_TEST_SUITE_P(Threads, BlockPassesTest, ::testing::Values(1, 3));

}  // namespace
}  // namespace zelvo
