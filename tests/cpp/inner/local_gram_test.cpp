// X'WX and X'Wz from the local form of the model matrix against plain loops
// over the materialised model matrix, for every kind of term that has a
// local form; the passes' choice of route; weights of every sign; and the
// independence of the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "design/design.hpp"
#include "design/term_spec.hpp"
#include "inner/data_passes.hpp"
#include "inner/fit_context.hpp"
#include "inner/local_gram.hpp"
#include "inner/local_row_products.hpp"
#include "inner/log_rows.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/parallel.hpp"

namespace zelvo {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Column 0 on [0, 10], 1 on [-1, 1], 2 on [0, 1], 3 on [-5, 5]; seeded.
Matrix local_x(std::size_t n) {
  std::mt19937_64 gen(21);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix x(n, 4);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = 10.0 * unit(gen);
    x(i, 1) = 2.0 * unit(gen) - 1.0;
    x(i, 2) = unit(gen);
    x(i, 3) = 10.0 * unit(gen) - 5.0;
  }
  return x;
}

// Weights spread over six orders of magnitude, with a few zeros and (when
// asked) a few negatives.
Vector mixed_weights(std::size_t n, bool negatives) {
  std::mt19937_64 gen(22);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Vector w(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = std::pow(10.0, 6.0 * unit(gen) - 3.0);
    if (i % 97 == 5) w[i] = 0.0;
    if (negatives && i % 89 == 7) w[i] = -w[i];
  }
  return w;
}

struct DesignCase {
  std::string name;
  // Empty terms: the single cr design (k from cr_k), or cr_stable when stable.
  std::vector<TermSpec> terms;
  std::size_t cr_k = 0;
  bool stable = false;
};

Design build(const DesignCase& c, const Matrix& x) {
  Result<Design> d = c.terms.empty()
                         ? (c.stable ? build_cr_stable_design(x.view(), c.cr_k) : build_cr_design(x.view(), c.cr_k))
                         : build_additive_design(x.view(), c.terms);
  EXPECT_TRUE(d.ok()) << d.error().message();
  return std::move(d).value();
}

// Plain loops over the model matrix: X'WX (zero weights skip their rows)
// and X'Wz.
void dense_reference(const Matrix& x, const Vector& w, const Vector& z, Matrix& gram, Vector& cross) {
  const std::size_t p = x.cols();
  gram = Matrix(p, p, 0.0);
  cross.assign(p, 0.0);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    if (w[i] == 0.0) continue;
    for (std::size_t a = 0; a < p; ++a) {
      cross[a] += x(i, a) * w[i] * z[i];
      for (std::size_t b = 0; b < p; ++b) gram(a, b) += x(i, a) * w[i] * x(i, b);
    }
  }
}

// max |A - B|_ab / sqrt(|A_aa A_bb|): the error of an inner product
// measured against the norms of its two columns.
double scaled_diff(const Matrix& a, const Matrix& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.rows(); ++i)
    for (std::size_t j = 0; j < a.cols(); ++j) {
      const double scale = std::sqrt(std::fabs(b(i, i) * b(j, j)));
      worst = std::max(worst, std::fabs(a(i, j) - b(i, j)) / scale);
    }
  return worst;
}

// The tables filled task by task, as a pass fills them.
void local_gram(const LocalRows& local, const Vector& w, const Vector& wz, Matrix& gram, Vector& cross) {
  LocalGramLayout layout;
  ASSERT_TRUE(local_gram_layout(local, true, layout));
  const std::size_t n = local.num_rows, tasks = pass_task_count(n);
  std::vector<LocalGramTables> parts(tasks, LocalGramTables(layout, true));
  for (std::size_t t = 0; t < tasks; ++t) {
    const std::size_t begin = pass_task_begin(t), end = pass_task_end(t, n);
    parts[t].add(local, begin, end - begin, w.data() + begin, wz.data() + begin);
  }
  finalise_local_gram(local, layout, parts, gram, &cross);
}

// Two full tasks and a partial one.
class LocalGram : public ::testing::TestWithParam<DesignCase> {
 protected:
  const std::size_t n = 2 * kPassTaskRows + 37;
  const Matrix x = local_x(n);
};

TEST_P(LocalGram, RebuildsModelMatrixAndItsGram) {
  const Design design = build(GetParam(), x);
  ASSERT_NE(design.local_rows, nullptr);
  const LocalRows& local = *design.local_rows;
  const Matrix& m = design.model_matrix;
  ASSERT_EQ(local.num_rows, n);
  ASSERT_EQ(local.num_coefs, m.cols());

  // Every row: the values are O(1), so a few roundings of each route.
  std::vector<double> row(m.cols());
  double worst_row = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    local_model_row(local, i, row.data());
    for (std::size_t j = 0; j < m.cols(); ++j) worst_row = std::max(worst_row, std::fabs(row[j] - m(i, j)));
  }
  EXPECT_LT(worst_row, 1e-13);

  // X beta from the local form, against the sum over the model matrix's
  // row (error relative to sum |x_ij beta_j|).
  Vector beta(m.cols());
  for (std::size_t j = 0; j < beta.size(); ++j) beta[j] = std::cos(1.7 * static_cast<double>(j));
  const LocalLinearPredictor predictor(local, beta);
  Vector eta(n);
  predictor.rows(0, n, eta.data());
  double worst_eta = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double e = 0.0, scale = 0.0;
    for (std::size_t j = 0; j < m.cols(); ++j) {
      e += m(i, j) * beta[j];
      scale += std::fabs(m(i, j) * beta[j]);
    }
    worst_eta = std::max(worst_eta, std::fabs(eta[i] - e) / scale);
  }
  EXPECT_LT(worst_eta, 1e-13);

  const Vector w = mixed_weights(n, true);
  Vector z(n), wz(n);
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = std::sin(0.001 * static_cast<double>(i)) + 0.5;
    wz[i] = w[i] * z[i];
  }
  Matrix expected, gram;
  Vector expected_cross, cross;
  dense_reference(m, w, z, expected, expected_cross);
  local_gram(local, w, wz, gram, cross);
  // Sums of n terms whose weights span 1e6, in two different orders.
  EXPECT_LT(scaled_diff(gram, expected), 1e-12);
  // X'Wz against |X|'|W| |z| through Cauchy-Schwarz.
  double wzz = 0.0;
  for (std::size_t i = 0; i < n; ++i) wzz += std::fabs(w[i]) * z[i] * z[i];
  for (std::size_t a = 0; a < m.cols(); ++a) {
    EXPECT_NEAR(cross[a], expected_cross[a], 1e-12 * std::sqrt(std::fabs(expected(a, a)) * wzz)) << a;
    for (std::size_t b = 0; b < a; ++b) EXPECT_EQ(gram(a, b), gram(b, a));
  }
}

// x_i'Mx_i and x_i'D from the local tables against plain loops over the
// model matrix's rows; M is not symmetric (only its symmetric part counts).
TEST_P(LocalGram, RowProductsMatchTheModelMatrix) {
  const Design design = build(GetParam(), x);
  const LocalRows& local = *design.local_rows;
  const Matrix& m = design.model_matrix;
  const std::size_t p = m.cols(), k = 2;
  Matrix a(p, p), d(p, k);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) a(i, j) = std::cos(0.3 * static_cast<double>(i * p + j)) + (i == j ? 3.0 : 0.0);
    for (std::size_t c = 0; c < k; ++c) d(i, c) = std::sin(1.1 * static_cast<double>(i + 7 * c));
  }
  const std::optional<LocalRowProducts> products = LocalRowProducts::make(local, a, d);
  if (!products) {
    // Wide tables for a narrow model matrix: the model-matrix route.
    EXPECT_NE(GetParam().name, "cr");
    EXPECT_NE(GetParam().name, "additive");
    return;
  }
  Vector quad(n);
  std::vector<Vector> lin(k, Vector(n));
  products->rows(local, 0, n, quad.data(), {lin[0].data(), lin[1].data()});
  double worst_quad = 0.0, worst_lin = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Errors relative to the sums of the terms' magnitudes.
    double q = 0.0, q_scale = 0.0;
    for (std::size_t r = 0; r < p; ++r)
      for (std::size_t c = 0; c < p; ++c) {
        q += m(i, r) * a(r, c) * m(i, c);
        q_scale += std::fabs(m(i, r) * a(r, c) * m(i, c));
      }
    worst_quad = std::max(worst_quad, std::fabs(quad[i] - q) / q_scale);
    for (std::size_t c = 0; c < k; ++c) {
      double l = 0.0, l_scale = 0.0;
      for (std::size_t r = 0; r < p; ++r) {
        l += m(i, r) * d(r, c);
        l_scale += std::fabs(m(i, r) * d(r, c));
      }
      worst_lin = std::max(worst_lin, std::fabs(lin[c][i] - l) / l_scale);
    }
  }
  EXPECT_LT(worst_quad, 1e-12);
  EXPECT_LT(worst_lin, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Designs, LocalGram,
    ::testing::Values(DesignCase{"cr", {}, 10, false}, DesignCase{"cr_stable", {}, 7, true},
                      DesignCase{"additive", {LinearTerm{3}, CrTerm{0, 10}, CrStableTerm{1, 5}, CrTerm{2, 6}}},
                      DesignCase{"tensor", {TensorTerm{0, 1, 5, 6}}},
                      DesignCase{"ti_and_linear", {TensorTerm{0, 2, 4, 5, {}, {}, {}, false, 2, 10, true}, LinearTerm{1}}}),
    [](const ::testing::TestParamInfo<DesignCase>& info) { return info.param.name; });

TEST(LocalRowsBuild, TermsWithoutALocalFormLeaveNone) {
  const Matrix x = local_x(300);
  for (const std::vector<TermSpec>& terms :
       {std::vector<TermSpec>{CrTerm{0, 6}, CcTerm{2, 6}}, std::vector<TermSpec>{CrTerm{0, 6}, ReTerm{1}},
        std::vector<TermSpec>{TensorTerm{0, 2, 4, 4, {}, {}, {}, true, 1, 4}}}) {
    Matrix xr = x;
    for (std::size_t i = 0; i < xr.rows(); ++i) xr(i, 1) = static_cast<double>(i % 4);
    Result<Design> d = build_additive_design(xr.view(), terms);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d.value().local_rows, nullptr);
  }
}

// A zero weight keeps its row out even where that row is not finite; a NaN
// weight makes every sum NaN.
TEST(LocalGramWeights, ZeroWeightSkipsRowNaNWeightPoisons) {
  const std::size_t n = 500;
  const Matrix x = local_x(n);
  Design design = build(DesignCase{"additive", {CrTerm{0, 6}, LinearTerm{2}}}, x);
  LocalRows local = *design.local_rows;
  Vector w(n, 1.0), wz(n, 0.5);
  w[17] = 0.0;
  wz[17] = 0.0;
  for (LocalTerm& term : local.terms)
    for (std::size_t a = 0; a < term.dim && !term.coords.empty(); ++a) term.coords[17 * term.dim + a] = kNaN;
  Matrix gram, expected;
  Vector cross, expected_cross;
  local_gram(local, w, wz, gram, cross);
  dense_reference(design.model_matrix, w, Vector(n, 0.5), expected, expected_cross);
  EXPECT_LT(scaled_diff(gram, expected), 1e-13);

  w[40] = kNaN;
  local_gram(*design.local_rows, w, wz, gram, cross);
  for (double v : gram.storage()) EXPECT_TRUE(std::isnan(v));
}

// The PIRLS pass and the Gaussian statistics take the local form when it
// pays (the same bits as the tables filled task by task), and their results
// do not depend on the thread count.
TEST(LocalGramPasses, PassesTakeTheLocalFormWithTheSameBitsOnAnyThreadCount) {
  const std::size_t n = 2 * kPassTaskRows + 37;
  const Matrix x = local_x(n);
  Design design = build(DesignCase{"tensor", {TensorTerm{0, 1, 6, 6}}}, x);
  FitContext ctx;
  ctx.local_rows = design.local_rows;
  ctx.model_matrix = std::move(design.model_matrix);
  ctx.y.resize(n);
  ctx.weights = mixed_weights(n, false);
  ctx.offset = Vector(n);
  for (std::size_t i = 0; i < n; ++i) {
    ctx.y[i] = static_cast<double>(i % 4);
    (*ctx.offset)[i] = 0.01 * static_cast<double>(i % 7);
  }
  const LocalRows& local = *ctx.local_rows;
  LocalGramLayout layout;
  ASSERT_TRUE(local_gram_layout(local, true, layout));
  ASSERT_TRUE(local_gram_pays(local, layout, pass_task_count(n)));

  const InMemoryPasses passes(ctx);
  const testing::LogRows rows(ctx);
  Vector beta(ctx.model_matrix.cols(), 0.0);
  beta[0] = 0.3;
  beta[3] = -0.2;
  PirlsPassState one, four;
  set_num_threads(1);
  passes.pirls_pass(&beta, rows, true, one);
  const GaussianStatistics stats_one = passes.gaussian_statistics();
  set_num_threads(4);
  passes.pirls_pass(&beta, rows, true, four);
  const GaussianStatistics stats_four = passes.gaussian_statistics();
  set_num_threads(0);
  EXPECT_EQ(one.gram.storage(), four.gram.storage());
  EXPECT_EQ(one.cross, four.cross);
  EXPECT_EQ(stats_one.gram.storage(), stats_four.gram.storage());
  EXPECT_EQ(stats_one.cross, stats_four.cross);

  // z - offset is what X beta explains.
  Vector wz(n);
  for (std::size_t i = 0; i < n; ++i) wz[i] = one.w[i] * (one.z[i] - (*ctx.offset)[i]);
  Matrix gram;
  Vector cross;
  local_gram(local, one.w, wz, gram, cross);
  EXPECT_EQ(one.gram.storage(), gram.storage());
  EXPECT_EQ(one.cross, cross);

  Matrix expected;
  Vector expected_cross;
  Vector target(n);
  for (std::size_t i = 0; i < n; ++i) target[i] = ctx.y[i] - (*ctx.offset)[i];
  dense_reference(ctx.model_matrix, *ctx.weights, target, expected, expected_cross);
  EXPECT_LT(scaled_diff(stats_one.gram, expected), 1e-12);
}

// The residual pass and X beta read the local form when it pays: the
// same residual sum of squares, eta and X'(w r) as the model matrix gives,
// to rounding, and the same bits on any thread count.
TEST(LocalGramPasses, ResidualPassFromTheLocalFormAgreesWithTheModelMatrix) {
  const std::size_t n = 2 * kPassTaskRows + 37;
  const Matrix x = local_x(n);
  for (const DesignCase& c : {DesignCase{"cr", {}, 10}, DesignCase{"additive", {CrTerm{0, 8}, TensorTerm{1, 2, 5, 5},
                                                                                  LinearTerm{3}}}}) {
    SCOPED_TRACE(c.name);
    Design design = build(c, x);
    FitContext ctx;
    ctx.local_rows = design.local_rows;
    ctx.model_matrix = std::move(design.model_matrix);
    ASSERT_TRUE(local_linear_predictor_pays(*ctx.local_rows));
    const std::size_t p = ctx.model_matrix.cols();
    ctx.y.resize(n);
    ctx.weights = mixed_weights(n, false);
    ctx.offset = Vector(n);
    Vector beta(p);
    for (std::size_t j = 0; j < p; ++j) beta[j] = std::sin(1.0 + static_cast<double>(j));
    for (std::size_t i = 0; i < n; ++i) {
      ctx.y[i] = std::cos(0.01 * static_cast<double>(i));
      (*ctx.offset)[i] = 0.01 * static_cast<double>(i % 7);
    }
    const InMemoryPasses passes(ctx);
    Vector eta_one, eta_four, cross_one, cross_four, eta_only;
    set_num_threads(1);
    const double rss_one = passes.residual_pass(beta, &eta_one, &cross_one);
    set_num_threads(4);
    const double rss_four = passes.residual_pass(beta, &eta_four, &cross_four);
    passes.linear_predictor(beta, eta_only);
    set_num_threads(0);
    EXPECT_EQ(rss_one, rss_four);
    EXPECT_EQ(eta_one, eta_four);
    EXPECT_EQ(cross_one, cross_four);
    EXPECT_EQ(eta_one, eta_only);

    // The model matrix's own sums.
    double rss = 0.0;
    Vector cross(p, 0.0);
    double eta_err = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double e = (*ctx.offset)[i];
      for (std::size_t j = 0; j < p; ++j) e += ctx.model_matrix(i, j) * beta[j];
      eta_err = std::max(eta_err, std::fabs(e - eta_one[i]) / (1.0 + std::fabs(e)));
      const double wr = (*ctx.weights)[i] * (ctx.y[i] - e);
      rss += wr * (ctx.y[i] - e);
      for (std::size_t j = 0; j < p; ++j) cross[j] += ctx.model_matrix(i, j) * wr;
    }
    EXPECT_LT(eta_err, 1e-13);
    EXPECT_NEAR(rss_one, rss, 1e-11 * rss);
    double scale = 0.0;
    for (double c : cross) scale = std::max(scale, std::fabs(c));
    for (std::size_t j = 0; j < p; ++j) EXPECT_NEAR(cross_one[j], cross[j], 1e-11 * scale) << j;
  }
}

// A wide tensor beside another smooth has a pair table past the bound: the
// pass then forms X'WX from the model matrix, as without a local form.
TEST(LocalGramPasses, OversizedTablesTakeTheModelMatrixRoute) {
  const std::size_t n = 3000;
  const Matrix x = local_x(n);
  Design design = build(DesignCase{"te_and_cr", {TensorTerm{0, 1, 10, 10}, CrTerm{2, 10}}}, x);
  ASSERT_NE(design.local_rows, nullptr);
  LocalGramLayout layout;
  EXPECT_FALSE(local_gram_layout(*design.local_rows, true, layout));

  FitContext ctx;
  ctx.local_rows = design.local_rows;
  ctx.model_matrix = std::move(design.model_matrix);
  ctx.y.assign(n, 1.0);
  ctx.weights = mixed_weights(n, false);
  const InMemoryPasses passes(ctx);
  const GaussianStatistics stats = passes.gaussian_statistics();
  Vector cross;
  const Matrix gram = weighted_gram_cross(ctx.model_matrix, *ctx.weights, &ctx.y, &cross);
  EXPECT_EQ(stats.gram.storage(), gram.storage());
  EXPECT_EQ(stats.cross, cross);
}

}  // namespace
}  // namespace zelvo
