// The structured random-effect route against the dense route on the same
// terms: where both run, every FittedGam field agrees to 1e-10.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "design/re_structure.hpp"
#include "design/term_spec.hpp"
#include "fit/entry.hpp"
#include "fit/fit_typed.hpp"
#include "fit/persistence.hpp"
#include "fit/predict.hpp"
#include "fit/re_fit.hpp"
#include "inner/engine_support.hpp"
#include "inner/re_system.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

// Both routes solve the same systems in a different order: rounding apart,
// the outer iterations stop at the same point.
constexpr double kRouteTol = 1e-10;

// Holds one simulated data set. Column 1 of x stores each row's level code, and weights and offset
// are filled per row. y stays empty until re_data simulates it from the linear predictor.
struct ReData {
  Matrix x;  // column 0 uniform, column 1 a factor of num_levels levels, column 2 uniform
  Vector y, weights, offset;
};

// Draws every covariate and the response from seeds derived from seed, so a given seed always
// gives the same data. Each row gets a uniformly chosen level, and each level's effect is drawn as
// 0.4 times a standard normal. eta is half the smooth truth of column 0, plus the row's level
// effect, plus 0.3 times column 2. num_levels must be positive for pick's range.
ReData re_data(StandardFamily family, std::size_t n, std::size_t num_levels, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<std::size_t> pick(0, num_levels - 1);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.5, 1.5);
  Vector effect(num_levels);
  for (double& e : effect) e = 0.4 * normal(gen);
  // The two uniform columns come from their own seeds, seed + 1 and seed + 2, so they do not
  // depend on gen's draws.
  const Vector x0 = uniform_x(n, seed + 1), x2 = uniform_x(n, seed + 2);
  ReData d{Matrix(n, 3), {}, Vector(n), Vector(n)};
  Vector eta(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t level = pick(gen);
    d.x(i, 0) = x0[i];
    // For example, level 0 is stored as -7 and level 2 as -1.
    d.x(i, 1) = 3.0 * static_cast<double>(level) - 7.0;  // levels need not be 0..L-1
    d.x(i, 2) = x2[i];
    eta[i] = 0.5 * smooth_truth(x0[i], 0) + effect[level] + 0.3 * x2[i];
    d.weights[i] = unit(gen);
    d.offset[i] = 0.1 * normal(gen);
  }
  // seed + 3 keeps the response noise apart from the streams used for the covariates.
  d.y = simulate_response(family, eta, seed + 3);
  return d;
}

// The tolerance is relative for large entries and absolute near zero. A dense value of 200 allows
// a difference of 2.01e-8, while a value near 0 allows 1e-10. ASSERT_EQ on a size mismatch returns
// from this helper only, not from the calling test.
void expect_close(const Vector& dense, const Vector& structured, const std::string& what) {
  ASSERT_EQ(dense.size(), structured.size()) << what;
  for (std::size_t i = 0; i < dense.size(); ++i) {
    EXPECT_NEAR(structured[i], dense[i], kRouteTol * (1.0 + std::fabs(dense[i]))) << what << "[" << i << "]";
  }
}

// The shapes are checked first, so equal positions in the two flattened storage vectors refer to
// the same matrix entry.
void expect_close(const Matrix& dense, const Matrix& structured, const std::string& what) {
  ASSERT_EQ(dense.rows(), structured.rows()) << what;
  ASSERT_EQ(dense.cols(), structured.cols()) << what;
  expect_close(Vector(dense.data(), dense.data() + dense.size()),
               Vector(structured.data(), structured.data() + structured.size()), what);
}

// re_index is the position in terms of the ReTerm that the structured design handles. weighted
// switches on both the prior weights and the offset.
struct RouteCase {
  std::string name;
  StandardFamily family;
  std::vector<TermSpec> terms;
  std::size_t re_index;
  bool weighted;
  Vector sp = {};  // fixed smoothing parameters; empty: estimated
};

class StructuredReRoute : public ::testing::TestWithParam<RouteCase> {};

// Each case fits the same 600 rows and 40 levels (seed 11) twice, once through the dense additive
// design and once through the structured design. The two fits get the same weights and options,
// and every reported field is then compared.
TEST_P(StructuredReRoute, EqualsDenseRoute) {
  const RouteCase& c = GetParam();
  const ReData d = re_data(c.family, 600, 40, 11);
  FitOptions options;
  std::optional<VectorView> weights;
  // The weights and the offset are only ever used together, so an unweighted case carries no
  // offset either.
  if (c.weighted) {
    weights = VectorView(d.weights);
    options.offset = VectorView(d.offset);
  }
  // An empty sp leaves options.sp unset, so both routes estimate the smoothing parameters.
  if (!c.sp.empty()) options.sp = VectorView(c.sp);
  const FittedGam dense =
      fit_typed(c.family, build_additive_design(d.x, c.terms).value(), 600, d.y, weights, options).value();
  const FittedGam structured =
      fit_structured_re(c.family, build_structured_re_design(d.x, c.terms, c.re_index).value(), 600, d.y, weights,
                        options)
          .value();
  expect_close(dense.rho, structured.rho, "rho");
  expect_close(dense.beta, structured.beta, "beta");
  expect_close(dense.edf_per_term, structured.edf_per_term, "edf_per_term");
  // The three scalars are packed into a vector so they share the same relative tolerance. The
  // fields that follow are not floating point and are compared exactly.
  expect_close(Vector{dense.scale, dense.edf_total, dense.reml_value},
               Vector{structured.scale, structured.edf_total, structured.reml_value}, "scale, edf_total, reml_value");
  expect_close(dense.vcov, structured.vcov, "vcov");
  EXPECT_EQ(dense.converged, structured.converged);
  EXPECT_EQ(dense.link_kind, structured.link_kind);
  EXPECT_TRUE(dense.predictor == structured.predictor);
}

// The ReTerm sits first, between other terms, or last, and each re_index matches its position. The
// families covered are Gaussian, Poisson, Bernoulli, quasi-Poisson and gamma.
const RouteCase kRouteCases[] = {
    {"GaussianInterceptOnly", StandardFamily::Gaussian, {ReTerm{1}}, 0, false},
    {"GaussianSmoothThenLevels", StandardFamily::Gaussian, {CrTerm{0, 8}, ReTerm{1}}, 1, false},
    {"GaussianLevelsBetweenTerms", StandardFamily::Gaussian, {CrTerm{0, 6}, ReTerm{1}, LinearTerm{2}}, 1, true},
    // Without an interaction in the data the tensor's criterion is flat
    // towards large lambda, where the two routes' rounding could stop the
    // outer iteration at different points: compared at fixed lambda.
    {"GaussianTensorGroup", StandardFamily::Gaussian, {ReTerm{1}, TensorTerm{0, 2, 4, 4}}, 0, false, {0.8, 3.0, 0.05}},
    {"PoissonSmoothThenLevels", StandardFamily::Poisson, {CrTerm{0, 8}, ReTerm{1}}, 1, false},
    {"PoissonWeightedOffset", StandardFamily::Poisson, {ReTerm{1}, CrTerm{0, 6}}, 0, true},
    {"BernoulliLevels", StandardFamily::Bernoulli, {CrTerm{0, 6}, ReTerm{1}}, 1, false},
    {"QuasiPoissonLevels", StandardFamily::QuasiPoisson, {CrTerm{0, 6}, ReTerm{1}}, 1, true},
    {"GammaLevels", StandardFamily::Gamma, {ReTerm{1}, LinearTerm{2}}, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Families, StructuredReRoute, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return info.param.name; });

// The first sp entry is NaN, so only the second parameter, the level term's, is held at 2.5. Both
// routes must still agree on the estimated one. No prior weights are used here.
TEST(StructuredReFixedSp, FixedSmoothingParametersAreKept) {
  const ReData d = re_data(StandardFamily::Poisson, 400, 30, 3);
  const std::vector<TermSpec> terms{CrTerm{0, 6}, ReTerm{1}};
  const Vector sp{std::nan(""), 2.5};
  FitOptions options;
  options.sp = VectorView(sp);
  const FittedGam dense =
      fit_typed(StandardFamily::Poisson, build_additive_design(d.x, terms).value(), 400, d.y, std::nullopt, options)
          .value();
  const FittedGam structured = fit_structured_re(StandardFamily::Poisson,
                                                 build_structured_re_design(d.x, terms, 1).value(), 400, d.y,
                                                 std::nullopt, options)
                                   .value();
  // The held value must come back unchanged, not merely close.
  EXPECT_DOUBLE_EQ(structured.lambda[1], 2.5);
  expect_close(dense.rho, structured.rho, "rho");
  expect_close(dense.beta, structured.beta, "beta");
}

// The single-term "re" design of fit() takes the structured route from the
// threshold on and keeps its own predictor kind.
TEST(StructuredReEntry, NamedReDesignEqualsDenseRoute) {
  // The level count exceeds kStructuredReMinLevels by 10, so fit() is past the threshold. Only the
  // factor column is copied into a one-column x.
  const std::size_t n = 900;
  const ReData d = re_data(StandardFamily::Poisson, n, kStructuredReMinLevels + 10, 8);
  Matrix x(n, 1);
  for (std::size_t i = 0; i < n; ++i) x(i, 0) = d.x(i, 1);
  const FittedGam dense =
      fit_typed(StandardFamily::Poisson, build_re_design(x).value(), n, d.y, std::nullopt).value();
  // The "re" design name here goes through fit(), while the dense comparison builds
  // build_re_design directly.
  const FittedGam structured = fit("poisson", x, d.y, std::nullopt, 10, "re", {}, {}).value();
  ASSERT_TRUE(std::holds_alternative<RePredictor>(structured.predictor.value));
  EXPECT_TRUE(dense.predictor == structured.predictor);
  expect_close(dense.rho, structured.rho, "rho");
  expect_close(dense.beta, structured.beta, "beta");
  expect_close(dense.vcov, structured.vcov, "vcov");
}

// The factor's pieces against A formed and inverted densely.
TEST(ReSystem, FactorMatchesDenseHessian) {
  // Builds the same model two ways. ReRows holds q dense columns plus a level index per row. x
  // holds those q columns followed by one indicator column per level. Cycling i % 7 gives every
  // level 7 or 8 of the 50 rows. Column 0 is all ones.
  const std::size_t n = 50, q = 3, num_levels = 7;
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> unit(0.2, 1.8);
  ReRows rows{Matrix(n, q), std::vector<std::uint32_t>(n), num_levels};
  Vector w(n), z(n);
  Matrix x(n, q + num_levels, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    rows.level[i] = static_cast<std::uint32_t>(i % num_levels);
    for (std::size_t k = 0; k < q; ++k) rows.dense(i, k) = x(i, k) = k == 0 ? 1.0 : unit(gen);
    x(i, q + rows.level[i]) = 1.0;
    w[i] = unit(gen);
    z[i] = unit(gen);
  }
  // Column 0 is left unpenalised. The 2 x 2 block on columns 1 and 2 has determinant 2 * 0.5 -
  // 0.09 = 0.91 and a positive diagonal, so it is positive definite.
  Matrix s(q, q, 0.0);
  s(1, 1) = 2.0, s(2, 2) = 0.5, s(1, 2) = s(2, 1) = 0.3;
  const double lambda = 0.7;
  const ReFactor factor = re_factor(re_sums(rows, w, &z), s, lambda).value();
  // A is X'WX, plus S on the dense block, plus lambda on each level's diagonal. This is the matrix
  // the factor is compared against.
  Matrix a = dense_xtwx(x, w);
  for (std::size_t i = 0; i < q; ++i)
    for (std::size_t j = 0; j < q; ++j) a(i, j) += s(i, j);
  for (std::size_t l = 0; l < num_levels; ++l) a(q + l, q + l) += lambda;
  const DenseSpd dense = dense_spd(a);
  EXPECT_NEAR(factor.log_det, dense.log_det, 1e-12 * std::fabs(dense.log_det));
  const Matrix inverse = re_dense_inverse(factor);
  EXPECT_LT(max_abs_diff(inverse, dense.inverse), 1e-12);
  // Sums the diagonal of the inverse over the level block only, which is what re_level_trace is
  // compared with.
  double level_trace = 0.0;
  for (std::size_t l = 0; l < num_levels; ++l) level_trace += dense.inverse(q + l, q + l);
  EXPECT_NEAR(re_level_trace(factor), level_trace, 1e-12);
  // Forms X'Wz with plain loops. re_sums splits the same vector into rhs_dense and rhs_level.
  Vector xwz(q + num_levels, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < q + num_levels; ++c) xwz[c] += x(i, c) * w[i] * z[i];
  const ReSums sums = re_sums(rows, w, &z);
  expect_close(dense_solve(a, xwz), re_solve(factor, sums.rhs_dense, sums.rhs_level), "solve");
}

// The factored covariance of a wide model against the dense one of the same
// fit: vcov(), intervals and contrasts agree, and it survives a save.
TEST(StructuredReCovariance, FactoredFormMatchesDenseAndRoundTrips) {
  // fit_with forwards dense_max. kDenseCovarianceMaxCoefs keeps the full covariance matrix, while
  // 0 forces the factored level_vcov, leaving vcov empty. vcov() then rebuilds the dense matrix
  // from the factored form.
  const ReData d = re_data(StandardFamily::Gaussian, 500, 35, 21);
  const std::vector<TermSpec> terms{CrTerm{0, 6}, ReTerm{1}, LinearTerm{2}};
  auto fit_with = [&](std::size_t dense_max) {
    return fit_structured_re(StandardFamily::Gaussian, build_structured_re_design(d.x, terms, 1).value(), 500, d.y,
                             std::nullopt, {}, dense_max)
        .value();
  };
  const FittedGam dense = fit_with(kDenseCovarianceMaxCoefs);
  const FittedGam factored = fit_with(0);
  ASSERT_FALSE(dense.level_vcov.has_value());
  ASSERT_TRUE(factored.level_vcov.has_value());
  EXPECT_TRUE(factored.vcov.empty());
  expect_close(dense.vcov, vcov(factored), "vcov");

  // New rows: training rows plus one of an unseen level (all-zero indicators).
  Matrix x_new(4, 3);
  // Rows 0, 7 and 9 are copied from the training data.
  for (std::size_t c = 0; c < 3; ++c) {
    x_new(0, c) = d.x(0, c);
    x_new(1, c) = d.x(7, c);
    x_new(2, c) = d.x(9, c);
  }
  // The level codes run from -7 to 3 * 34 - 7 = 95, so 1e6 matches no training level.
  x_new(3, 0) = 0.3, x_new(3, 1) = 1e6, x_new(3, 2) = 0.6;
  // Intervals are at level 0.9 on the link scale. The factored form must reproduce the dense
  // bounds for every row, including the unseen level.
  const IntervalResult a = predict_ci(dense, x_new, 0.9, "link").value();
  const IntervalResult b = predict_ci(factored, x_new, 0.9, "link").value();
  expect_close(a.lo, b.lo, "lo");
  expect_close(a.hi, b.hi, "hi");
  // A one-row view of x_new's first row serves as the reference of the contrast.
  const MatrixView first(x_new.row(0), 1, 3, 3, 1);
  expect_close(predict_diff(dense, x_new, first, 0.95).value().hi,
               predict_diff(factored, x_new, first, 0.95).value().hi, "contrast hi");

  // After a round trip, the loaded factored covariance must equal the saved one. It must also give
  // bitwise the same interval bound, hence EXPECT_EQ rather than a tolerance.
  const std::vector<std::uint8_t> bytes = serialize(factored).value();
  const FittedGam back = deserialize(bytes.data(), bytes.size()).value();
  ASSERT_TRUE(back.level_vcov.has_value());
  EXPECT_TRUE(*back.level_vcov == *factored.level_vcov);
  EXPECT_EQ(predict_ci(back, x_new, 0.9, "link").value().hi, b.hi);
  // A fit that kept its dense covariance writes no level_vcov key at all.
  const std::vector<std::uint8_t> plain = serialize(dense).value();
  EXPECT_EQ(std::string(plain.begin(), plain.end()).find("level_vcov"), std::string::npos);
}

// With dense_max 0 the fit keeps a factored covariance over 20 levels. Dropping one variance
// leaves 19, which does not match. serialize still succeeds, and the mismatch is refused by
// deserialize.
TEST(StructuredReCovariance, InconsistentFrameIsRefused) {
  const ReData d = re_data(StandardFamily::Poisson, 300, 20, 4);
  FittedGam fit = fit_structured_re(StandardFamily::Poisson,
                                    build_structured_re_design(d.x, {ReTerm{1}}, 0).value(), 300, d.y, std::nullopt,
                                    {}, 0)
                      .value();
  fit.level_vcov->level_variance.pop_back();
  const std::vector<std::uint8_t> bytes = serialize(fit).value();
  const auto back = deserialize(bytes.data(), bytes.size());
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().message().find("level_vcov has a 1 x 1 dense block, 19 level variances"), std::string::npos)
      << back.error().message();
}

// Columns 0, 1 and 2 take 10, 150 and 200 distinct values. At threshold 128 both ReTerm{1} and
// ReTerm{2} qualify, and the one with more levels wins. The result is its position in terms, 3,
// not its column. At 201 no factor is large enough. The CrTerm on column 1 is never picked.
TEST(StructuredReTerm, PicksTheLargestFactorFromTheThreshold) {
  Matrix x(300, 3);
  for (std::size_t i = 0; i < 300; ++i) {
    x(i, 0) = static_cast<double>(i % 10);
    x(i, 1) = static_cast<double>(i % 150);
    x(i, 2) = static_cast<double>(i % 200);
  }
  const std::vector<TermSpec> terms{ReTerm{0}, ReTerm{1}, CrTerm{1, 5}, ReTerm{2}};
  EXPECT_EQ(structured_re_term(x, terms, 128), std::optional<std::size_t>(3));
  EXPECT_EQ(structured_re_term(x, terms, 201), std::nullopt);
  EXPECT_EQ(structured_re_term(x, {ReTerm{1}, ReTerm{2}}, 150), std::optional<std::size_t>(1));
}

}  // namespace
}  // namespace zelvo
