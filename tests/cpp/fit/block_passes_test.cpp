// Passes that build the model-matrix rows (or their local form) from raw
// covariates against the passes over the held model matrix and local form:
// every pass must give the same bits, for any thread count, weights and an
// offset included.
#include <gtest/gtest.h>

#include "inner/log_rows.hpp"

#include <cmath>
#include <string>
#include <tuple>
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

struct PassDesign {
  std::string name;
  std::vector<TermSpec> terms;
  bool local;  // whether the design has a local form (no random effect)
};

// A random effect keeps every pass on the model matrix; the others form
// X'WX and X beta from the local form, a tensor's 16 coordinates included.
const PassDesign kDesigns[] = {
    {"with_re", {CrTerm{0, 8}, ReTerm{1}, CrStableTerm{2, 5}}, false},
    {"smooths_and_linear", {CrTerm{0, 8}, CrStableTerm{2, 5}, CrTerm{3, 6}, LinearTerm{1}}, true},
    {"tensor_and_cr", {TensorTerm{0, 2, 6, 6}, CrTerm{3, 6}}, true},
};

class BlockPassesTest : public ::testing::TestWithParam<std::tuple<PassDesign, std::size_t>> {
 protected:
  void SetUp() override {
    set_num_threads(std::get<1>(GetParam()));
    design = build_additive_design(x, std::get<0>(GetParam()).terms).value();
    ASSERT_EQ(design.local_rows != nullptr, std::get<0>(GetParam()).local);
    ctx.model_matrix = design.model_matrix;
    ctx.local_rows = design.local_rows;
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
  const Matrix x = testing::sample_x(n, 4, 5);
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

// The comparison above means something only if the local designs' passes
// really read the local form: without it the held passes' bits move.
TEST_P(BlockPassesTest, LocalDesignsTakeTheLocalForm) {
  if (!std::get<0>(GetParam()).local) GTEST_SKIP() << "no local form";
  FitContext dense = ctx;
  dense.local_rows.reset();
  const InMemoryPasses with_local(ctx), without(dense);
  const GaussianStatistics a = with_local.gaussian_statistics(), b = without.gaussian_statistics();
  bool differs = false;
  for (std::size_t e = 0; e < a.gram.storage().size(); ++e) differs = differs || a.gram.storage()[e] != b.gram.storage()[e];
  EXPECT_TRUE(differs);
}

INSTANTIATE_TEST_SUITE_P(DesignsAndThreads, BlockPassesTest,
                         ::testing::Combine(::testing::ValuesIn(kDesigns), ::testing::Values(1, 3)),
                         [](const ::testing::TestParamInfo<BlockPassesTest::ParamType>& info) {
                           return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param)) +
                                  "_threads";
                         });

}  // namespace
}  // namespace zelvo
