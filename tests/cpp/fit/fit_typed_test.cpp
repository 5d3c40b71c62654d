// The typed fit driver end to end: request checks, the selected smoothing
// parameter against independent routes (dense Gaussian criterion, dense
// Newton fits for the canonical-link families), the assembled record, and
// the degenerate cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <string>

#include "design/term_spec.hpp"
#include "fit/fit_typed.hpp"
#include "fit/predict.hpp"
#include "inner/engine_support.hpp"
#include "score/envelope.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Simulated {
  Vector x;
  Vector eta;  // true linear predictor
  Vector y;
};

Simulated simulate(StandardFamily family, std::size_t n, std::uint32_t seed, int shape = 0) {
  Simulated s;
  s.x = uniform_x(n, seed);
  s.eta.resize(n);
  const double offset = family == StandardFamily::Gaussian ? 0.0 : 0.3;
  for (std::size_t i = 0; i < n; ++i) s.eta[i] = offset + smooth_truth(s.x[i], shape);
  s.y = simulate_response(family, s.eta, seed * 7 + 1);
  return s;
}

Result<FittedGam> fit(StandardFamily family, const Simulated& s, std::size_t k = 10,
                      std::optional<Vector> w = std::nullopt) {
  std::optional<VectorView> wv;
  if (w) wv = VectorView(*w);
  return fit_typed(family, cr_design(s.x, k), s.x.size(), s.y, wv);
}

// ---------------------------------------------------------------- requests

struct RequestCase {
  std::string name;
  StandardFamily family;
  std::size_t n_rows;
  Vector y;
  std::optional<Vector> weights;
  std::string expected;  // empty: accepted
};

class FitRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(FitRequest, ChecksInOrder) {
  const RequestCase& c = GetParam();
  std::optional<VectorView> w;
  if (c.weights) w = VectorView(*c.weights);
  const Status s = check_fit_request(c.family, c.n_rows, c.y, w);
  if (c.expected.empty()) {
    EXPECT_TRUE(s.ok()) << s.error().display();
  } else {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ZelvoError::Kind::InvalidParameter);
    EXPECT_EQ(s.error().message(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FitRequest,
    ::testing::Values(
        RequestCase{"RowCountFirst", StandardFamily::Poisson, 100, Vector(99, -1.0), Vector(3, 1.0),
                    "x and y must have the same number of rows; got x.nrows()=100, y.len()=99"},
        RequestCase{"WeightLength", StandardFamily::Gaussian, 3, {1, 2, 3}, Vector{1, 1},
                    "prior_weights length must match x rows; got weights.len()=2, x.nrows()=3"},
        RequestCase{"PoissonNegative", StandardFamily::Poisson, 4, {0, 1, -1, 2}, std::nullopt,
                    "Poisson requires y ≥ 0; got y=-1 at row 2"},
        RequestCase{"GaussianAcceptsNegative", StandardFamily::Gaussian, 4, {0, 1, -1, 2}, std::nullopt, ""},
        RequestCase{"BernoulliNaN", StandardFamily::Bernoulli, 3, {0, kNaN, 1}, std::nullopt,
                    "Bernoulli requires y in [0, 1]; got y=NaN at row 1"},
        // A NaN passes the Poisson domain check, then fails the finiteness check.
        RequestCase{"PoissonNaNRefusedAsNonFinite", StandardFamily::Poisson, 3, {0, kNaN, 1}, std::nullopt,
                    "y must be finite; got NaN at row 1"},
        RequestCase{"GammaZero", StandardFamily::Gamma, 2, {1, 0}, std::nullopt,
                    "Gamma requires y > 0; got y=0 at row 1"},
        RequestCase{"InverseGaussianName", StandardFamily::InverseGaussian, 1, {-2.5}, std::nullopt,
                    "InverseGaussian requires y > 0; got y=-2.5 at row 0"},
        RequestCase{"QuasiBinomialName", StandardFamily::QuasiBinomial, 1, {2}, std::nullopt,
                    "QuasiBinomial requires y in [0, 1]; got y=2 at row 0"},
        RequestCase{"QuasiPoissonName", StandardFamily::QuasiPoisson, 1, {-3}, std::nullopt,
                    "QuasiPoisson requires y ≥ 0; got y=-3 at row 0"},
        RequestCase{"NoRows", StandardFamily::Poisson, 0, {}, Vector{}, "x has no rows"},
        RequestCase{"WeightsAllZero", StandardFamily::Gaussian, 3, {1, 2, 3}, Vector{0, -0.0, 0},
                    "weights are all zero"},
        RequestCase{"OneNonZeroWeightIsEnough", StandardFamily::Gaussian, 3, {1, 2, 3}, Vector{0, 0, 1e-300}, ""},
        RequestCase{"NegativeWeightsRefused", StandardFamily::Gaussian, 2, {1, 2}, Vector{-1, 0},
                    "weights must be >= 0; got -1 at row 0: a prior weight counts how much a row weighs, so leave "
                    "the row out (or give it weight 0) instead"},
        RequestCase{"NanWeightRefused", StandardFamily::Gaussian, 2, {1, 2}, Vector{-1, kNaN},
                    "weights must be finite; got NaN at row 1"}),
    [](const auto& info) { return info.param.name; });

TEST(FitTyped, RequestErrorComesBeforeAnyWork) {
  const Simulated s = simulate(StandardFamily::Poisson, 50, 1);
  Vector y = s.y;
  y[7] = -2;
  auto res = fit_typed(StandardFamily::Poisson, cr_design(s.x, 6), 50, y, std::nullopt);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Poisson requires y ≥ 0; got y=-2 at row 7");
}

// ------------------------------------------------- independent optimality

TEST(FitTyped, GaussianRhoMinimisesTheDenseCriterion) {
  const Simulated s = simulate(StandardFamily::Gaussian, 300, 2);
  Vector w(300);
  for (std::size_t i = 0; i < 300; ++i) w[i] = 0.5 + static_cast<double>(i % 3);
  auto res = fit(StandardFamily::Gaussian, s, 10, w);
  ASSERT_TRUE(res.ok()) << res.error().display();
  const FittedGam& g = res.value();
  ASSERT_TRUE(g.converged);
  const FitContext ctx = make_context(cr_design(s.x, 10), s.y, w);
  const double rho = g.rho[0];
  const double v = dense_gaussian_reml(ctx, {rho});
  EXPECT_NEAR(g.reml_value, v, 1e-9 * std::fabs(v));
  // The dense criterion's own minimiser, by Newton steps on central differences.
  const auto dense = [&](double r) { return dense_gaussian_reml(ctx, {r}); };
  const double h = 1e-3;
  double best = rho;
  for (int i = 0; i < 20; ++i) {
    const double d1 = (dense(best + h) - dense(best - h)) / (2 * h);
    const double d2 = (dense(best + h) - 2 * dense(best) + dense(best - h)) / (h * h);
    best -= d1 / d2;
  }
  // The optimiser stops on its gradient test or once V changes by less than
  // 1e-7 |V| per step; either leaves V within a few 1e-7 |V| of the minimum.
  EXPECT_LE(v - dense(best), 2e-7 * std::fabs(v)) << "rho=" << rho << " dense minimiser " << best;
  EXPECT_NEAR(rho, best, 0.05);
  const double slope = (dense(rho + 1e-4) - dense(rho - 1e-4)) / 2e-4;
  const double curvature = (dense(best + h) - 2 * dense(best) + dense(best - h)) / (h * h);
  EXPECT_LT(std::fabs(slope), std::sqrt(2 * curvature * 2e-7 * std::fabs(v)) + 5e-7 * (1 + std::fabs(v)));
  // The REML scale: penalised RSS over n - M_p, from the dense route too.
  EXPECT_EQ(g.lambda[0], std::exp(rho));
}

// Penalised Newton iterations for a canonical link, in plain dense algebra,
// and the envelope gradient 1/2 lambda b'Sb + 1/2 lambda tr(A^{-1} S) - r/2.
double dense_envelope_gradient(const FitContext& ctx, double rho, bool logit) {
  const Matrix& x = ctx.model_matrix;
  const std::size_t n = x.rows(), p = x.cols();
  const Matrix s = dense_penalty(ctx, {rho});
  Vector beta(p, 0.0), mu(n), w(n);
  Matrix a;
  for (int iter = 0; iter < 60; ++iter) {
    Vector rhs(p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      double eta = 0.0;
      for (std::size_t j = 0; j < p; ++j) eta += x(i, j) * beta[j];
      mu[i] = logit ? 1.0 / (1.0 + std::exp(-eta)) : std::exp(eta);
      w[i] = logit ? mu[i] * (1.0 - mu[i]) : mu[i];
      for (std::size_t j = 0; j < p; ++j) rhs[j] += x(i, j) * (w[i] * eta + ctx.y[i] - mu[i]);
    }
    a = dense_xtwx(x, w);
    for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += s.data()[e];
    beta = dense_solve(a, rhs);
  }
  const DenseSpd spd = dense_spd(a);
  double q = 0.0, t = 0.0;
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < p; ++j) {
      q += beta[i] * s(i, j) * beta[j];
      t += spd.inverse(i, j) * s(j, i);
    }
  return 0.5 * q + 0.5 * t - 0.5 * static_cast<double>(ctx.penalty_ranks[0]);
}

TEST(FitTyped, CanonicalFamiliesStopWhereTheEnvelopeGradientIsSmall) {
  for (const auto family : {StandardFamily::Poisson, StandardFamily::Bernoulli}) {
    const Simulated s = simulate(family, 400, 3);
    auto res = fit(family, s);
    ASSERT_TRUE(res.ok()) << res.error().display();
    const FittedGam& g = res.value();
    ASSERT_TRUE(g.converged);
    const FitContext ctx = make_context(cr_design(s.x, 10), s.y);
    const bool logit = family == StandardFamily::Bernoulli;
    const double grad = dense_envelope_gradient(ctx, g.rho[0], logit);
    // The independent route agrees with the criterion's own gradient ...
    auto own = logit ? reml_score(ctx, Bernoulli{}, g.rho) : reml_score(ctx, Poisson{}, g.rho);
    ASSERT_TRUE(own.ok());
    EXPECT_NEAR(own.value().gradient[0], grad, 1e-6 * (1 + std::fabs(grad)));
    // ... and it is within the loosest convergence test, 1e-3 (1 + |V|). The
    // envelope gradient ignores the change of the working weights with rho,
    // so at the minimiser of V it need not be closer to 0 than that; the
    // value there is no larger than at nearby points.
    EXPECT_LT(std::fabs(grad), 1e-3 * (1 + std::fabs(g.reml_value))) << "rho=" << g.rho[0];
    for (const double step : {-0.05, 0.05}) {
      auto near = logit ? reml_score(ctx, Bernoulli{}, Vector{g.rho[0] + step})
                        : reml_score(ctx, Poisson{}, Vector{g.rho[0] + step});
      EXPECT_GE(near.value().value, g.reml_value - 1e-7 * std::fabs(g.reml_value)) << "step " << step;
    }
  }
}

// Minimises the dense Gaussian criterion by Newton steps on differences of
// its values (eigenvalues of the Hessian floored, steps halved until V
// falls), from rho = 0; stops once the gradient is below 1e-8.
Vector dense_minimiser(const FitContext& ctx, std::size_t m) {
  const auto v = [&](const Vector& r) { return dense_gaussian_reml(ctx, r); };
  const auto shifted = [](Vector r, std::size_t i, double by) { return r[i] += by, r; };
  const double h = 1e-4, hh = 1e-3;
  Vector rho(m, 0.0);
  for (int iter = 0; iter < 100; ++iter) {
    Vector g(m);
    for (std::size_t i = 0; i < m; ++i) g[i] = (v(shifted(rho, i, h)) - v(shifted(rho, i, -h))) / (2 * h);
    if (max_abs_diff(Matrix(1, m, 0.0), Matrix(MatrixView(g.data(), 1, m, static_cast<std::ptrdiff_t>(m), 1))) < 1e-8)
      break;
    Matrix hess(m, m);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j)
        hess(i, j) = (v(shifted(shifted(rho, i, hh), j, hh)) - v(shifted(shifted(rho, i, hh), j, -hh)) -
                      v(shifted(shifted(rho, i, -hh), j, hh)) + v(shifted(shifted(rho, i, -hh), j, -hh))) /
                     (4 * hh * hh);
    const SymmetricEigen eig = symmetric_eigen(hess).value();
    Vector step(m, 0.0);  // -H^{-1} g with eigenvalues raised to 1e-6
    for (std::size_t k = 0; k < m; ++k) {
      double proj = 0.0;
      for (std::size_t i = 0; i < m; ++i) proj += eig.vectors(i, k) * g[i];
      for (std::size_t i = 0; i < m; ++i) step[i] -= eig.vectors(i, k) * proj / std::max(eig.values[k], 1e-6);
    }
    const double current = v(rho);
    for (double alpha = 1.0; alpha > 1e-6; alpha *= 0.5) {
      Vector trial = rho;
      for (std::size_t i = 0; i < m; ++i) trial[i] += alpha * std::clamp(step[i], -5.0, 5.0);
      if (v(trial) < current) {
        rho = trial;
        break;
      }
    }
  }
  return rho;
}

TEST(FitTyped, TensorFitsMinimiseTheExactCriterion) {
  // A tensor term alone (n = 60, the size where treating its two penalties
  // as disjoint let the criterion fall without bound) and beside a cr term
  // with prior weights.
  struct Case {
    std::size_t n;
    bool with_cr;
  };
  for (const Case c : {Case{60, false}, Case{200, true}}) {
    std::mt19937_64 gen(3 + c.n);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.3);
    Matrix x(c.n, 3);
    Vector y(c.n), w(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      for (std::size_t k = 0; k < 3; ++k) x(i, k) = u(gen);
      y[i] = std::sin(3 * x(i, 0)) * std::cos(4 * x(i, 1)) + (c.with_cr ? smooth_truth(x(i, 2), 1) : 0.0) + noise(gen);
      w[i] = c.with_cr ? 0.5 + u(gen) : 1.0;
    }
    std::vector<TermSpec> terms{TensorTerm{0, 1, 5, 5}};
    if (c.with_cr) terms.insert(terms.begin(), CrTerm{2, 8});
    const Design design = build_additive_design(x, terms).value();
    const FitContext ctx = make_context(design, y, w, /*gaussian=*/true);
    auto res = fit_typed(StandardFamily::Gaussian, build_additive_design(x, terms).value(), c.n, y, VectorView(w));
    ASSERT_TRUE(res.ok()) << res.error().display();
    const FittedGam& g = res.value();
    EXPECT_TRUE(g.converged);
    const Vector best = dense_minimiser(ctx, g.rho.size());
    for (std::size_t k = 0; k < best.size(); ++k) EXPECT_NEAR(g.rho[k], best[k], 1e-3) << "n=" << c.n << " k=" << k;
    // The optimiser stops on its gradient test or once V changes by less
    // than 1e-7 |V| in a step; either leaves V within a few 1e-7 |V| of the
    // dense minimum, and the value it reports is the dense criterion's.
    const double v = dense_gaussian_reml(ctx, g.rho);
    EXPECT_NEAR(g.reml_value, v, 1e-9 * std::fabs(v));
    EXPECT_LE(v - dense_gaussian_reml(ctx, best), 2e-7 * std::fabs(v));
    // Fitted values at the dense minimiser, by a dense solve.
    Matrix a = dense_xtwx(ctx.model_matrix, w);
    const Matrix s = dense_penalty(ctx, best);
    for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += s.data()[e];
    Vector rhs(a.rows(), 0.0);
    for (std::size_t i = 0; i < c.n; ++i)
      for (std::size_t j = 0; j < a.rows(); ++j) rhs[j] += ctx.model_matrix(i, j) * w[i] * y[i];
    const Vector beta = dense_solve(a, rhs);
    const Vector fitted = mat_vec(ctx.model_matrix, g.beta), dense_fitted = mat_vec(ctx.model_matrix, beta);
    double worst = 0.0;
    for (std::size_t i = 0; i < c.n; ++i) worst = std::max(worst, std::fabs(fitted[i] - dense_fitted[i]));
    // Those stopping tests leave rho up to ~1e-4 from the minimiser where
    // the criterion is flat (n = 60: 6e-5), which moves the fitted values by
    // about 1e-5 of a response whose noise has sd 0.3.
    EXPECT_LT(worst, 2e-5) << "n=" << c.n;
    std::cout << "[te fit vs dense minimiser] n=" << c.n << " rho (" << g.rho[0] << ", " << g.rho[1]
              << (g.rho.size() > 2 ? ", " + std::to_string(g.rho[2]) : std::string()) << ") max |rho diff| ";
    double rho_diff = 0.0;
    for (std::size_t k = 0; k < best.size(); ++k) rho_diff = std::max(rho_diff, std::fabs(g.rho[k] - best[k]));
    std::cout << rho_diff << ", max |fitted diff| " << worst << ", edf " << g.edf_total << "\n";
  }
}

// --------------------------------------------------------- the record

TEST(FitTyped, FixedScaleFamiliesReportTheInverseHessian) {
  const Simulated s = simulate(StandardFamily::Poisson, 300, 4);
  auto res = fit(StandardFamily::Poisson, s);
  ASSERT_TRUE(res.ok());
  const FittedGam& g = res.value();
  EXPECT_EQ(g.scale, 1.0);
  EXPECT_EQ(g.link_kind, LinkKind::Log);
  EXPECT_TRUE(g.shape_params.empty());
  EXPECT_EQ(g.n, 300u);
  const FitContext ctx = make_context(cr_design(s.x, 10), s.y);
  auto inner = pirls(ctx, Poisson{}, g.rho);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(g.beta, inner.value().beta);
  EXPECT_EQ(g.vcov, spd_inverse(inner.value().hessian_chol));
  // The criterion re-evaluated at rho is the value the optimiser accepted,
  // whose fit started from the previous evaluation's: equal to the inner
  // tolerance.
  auto again = reml_score(ctx, Poisson{}, g.rho);
  ASSERT_TRUE(again.ok());
  EXPECT_NEAR(g.reml_value, again.value().value, 1e-10 * std::fabs(again.value().value));
}

struct RecordCase {
  std::string name;
  StandardFamily family;
  LinkKind link;
};

class FitRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(FitRecord, EdfAndScaleAreConsistent) {
  const RecordCase& c = GetParam();
  const Simulated s = simulate(c.family, 400, 5, 1);
  auto res = fit(c.family, s, 8);
  ASSERT_TRUE(res.ok()) << res.error().display();
  const FittedGam& g = res.value();
  EXPECT_TRUE(g.converged);
  EXPECT_EQ(g.link_kind, c.link);
  ASSERT_EQ(g.rho.size(), 1u);
  EXPECT_EQ(g.lambda[0], std::exp(g.rho[0]));
  EXPECT_GT(g.edf_total, 2.0);
  EXPECT_LT(g.edf_total, 8.0);
  // Every column but the intercept is penalised by the one penalty.
  EXPECT_NEAR(g.edf_per_term[0], g.edf_total - 1.0, 1e-9);
  EXPECT_TRUE(std::isfinite(g.scale));
  EXPECT_GT(g.scale, 0.0);
  EXPECT_EQ(g.vcov.rows(), g.beta.size());
  for (std::size_t i = 0; i < g.beta.size(); ++i) EXPECT_GT(g.vcov(i, i), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Families, FitRecord,
    ::testing::Values(RecordCase{"Gaussian", StandardFamily::Gaussian, LinkKind::Identity},
                      RecordCase{"Poisson", StandardFamily::Poisson, LinkKind::Log},
                      RecordCase{"QuasiPoisson", StandardFamily::QuasiPoisson, LinkKind::Log},
                      RecordCase{"Bernoulli", StandardFamily::Bernoulli, LinkKind::Logit},
                      RecordCase{"QuasiBinomial", StandardFamily::QuasiBinomial, LinkKind::Logit},
                      RecordCase{"Gamma", StandardFamily::Gamma, LinkKind::Log},
                      RecordCase{"InverseGaussian", StandardFamily::InverseGaussian, LinkKind::Log}),
    [](const auto& info) { return info.param.name; });

TEST(FitTyped, QuasiPoissonPearsonScale) {
  const Simulated s = simulate(StandardFamily::QuasiPoisson, 300, 6);
  auto res = fit(StandardFamily::QuasiPoisson, s);
  ASSERT_TRUE(res.ok());
  const FittedGam& g = res.value();
  const FitContext ctx = make_context(cr_design(s.x, 10), s.y);
  auto inner = pirls(ctx, QuasiPoisson{}, g.rho);
  ASSERT_TRUE(inner.ok());
  double pearson = 0.0;
  for (std::size_t i = 0; i < 300; ++i) {
    const double mu = inner.value().mu[i];
    pearson += (s.y[i] - mu) * (s.y[i] - mu) / mu;
  }
  EXPECT_NEAR(g.scale, pearson / (300.0 - g.edf_total), 1e-12 * g.scale);
  const Matrix a_inv = spd_inverse(inner.value().hessian_chol);
  EXPECT_NEAR(g.vcov(1, 1), g.scale * a_inv(1, 1), 1e-15 * std::fabs(g.vcov(1, 1)));
}

// ------------------------------------------------------- degenerate cases

struct ExactCase {
  std::string name;
  StandardFamily family;
  double (*truth)(double);  // y = truth(x), reproduced by the unpenalised part of a CR smooth
};

class ExactResponse : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactResponse, FitsExactlyInTheUnpenalisedSpaceWithScaleZero) {
  const ExactCase& c = GetParam();
  const Vector x = uniform_x(80, 7);
  Vector y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = c.truth(x[i]);
  auto res = fit_typed(c.family, cr_design(x, 10), x.size(), y, std::nullopt);
  ASSERT_TRUE(res.ok()) << res.error().display();
  const FittedGam& gam = res.value();
  EXPECT_EQ(gam.status, FitStatus::ExactFit);
  EXPECT_TRUE(gam.converged);
  EXPECT_EQ(gam.scale, 0.0);
  for (double v : gam.vcov.storage()) EXPECT_EQ(v, 0.0);
  // Intercept and the line: the smooth keeps only its unpenalised slope.
  EXPECT_NEAR(gam.edf_total, 2.0, 1e-4);
  // The fitted values are y, up to the rounding of a solve whose penalty is
  // 1e8 times the data's curvature.
  const Matrix xm = column(x);
  const auto mu = predict_response(gam, xm);
  ASSERT_TRUE(mu.ok());
  double scale = 0.0;
  for (double v : y) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(mu.value()[i], y[i], 1e-7 * scale) << "row " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExactResponse,
    ::testing::Values(ExactCase{"GaussianZeros", StandardFamily::Gaussian, [](double) { return 0.0; }},
                      ExactCase{"GaussianConstant", StandardFamily::Gaussian, [](double) { return 0.1; }},
                      ExactCase{"GaussianLine", StandardFamily::Gaussian, [](double x) { return 2.0 * x + 1.0; }},
                      ExactCase{"GaussianLineTinyUnits", StandardFamily::Gaussian,
                                [](double x) { return 1e-9 * (2.0 * x + 1.0); }},
                      ExactCase{"GammaLogLine", StandardFamily::Gamma, [](double x) { return std::exp(0.5 - x); }},
                      ExactCase{"QuasiPoissonConstant", StandardFamily::QuasiPoisson, [](double) { return 3.0; }}),
    [](const auto& info) { return info.param.name; });

TEST(FitTyped, NoisyResponseWithAHugeOffsetIsNotExact) {
  // Residuals of order 1 on values near 1e9: real variation, however small
  // against the magnitude of y.
  Simulated s = simulate(StandardFamily::Gaussian, 120, 11);
  for (double& v : s.y) v = 1e9 + v;
  auto res = fit(StandardFamily::Gaussian, s);
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_TRUE(res.value().converged);
  EXPECT_GT(res.value().scale, 0.01);
}

TEST(FitTyped, DegenerateStartIsNotReportedConverged) {
  // A hand-made design that declares more unpenalised directions than there
  // are rows: the criterion's guard holds at every rho, and the untouched
  // start must not count as an optimum. The Gaussian scale and covariance
  // are NaN, not an error.
  Design d;
  d.model_matrix = Matrix(3, 2, 1.0);
  for (std::size_t i = 0; i < 3; ++i) d.model_matrix(i, 1) = static_cast<double>(i);
  Matrix s(2, 2, 0.0);
  s(1, 1) = 1.0;
  d.penalties = {s};
  d.penalty_ranks = {1};
  d.penalty_log_dets = {0.0};
  d.penalty_null_dim = 3;
  const Vector y{1.0, 3.0, 2.0};
  auto res = fit_typed(StandardFamily::Gaussian, std::move(d), 3, y, std::nullopt);
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(res.value().reml_value, 1e12);
  EXPECT_EQ(res.value().n_iters, 0u);
  EXPECT_FALSE(res.value().converged);
  EXPECT_TRUE(std::isnan(res.value().scale));
  for (double v : res.value().vcov.storage()) EXPECT_TRUE(std::isnan(v));
}

TEST(FitTyped, SingularDesignFailsWithThePirlsText) {
  Design d;
  d.model_matrix = Matrix(6, 3, 0.0);
  for (std::size_t i = 0; i < 6; ++i) d.model_matrix(i, 0) = 1.0, d.model_matrix(i, 1) = 0.1 * static_cast<double>(i);
  d.penalties = {Matrix(3, 3, 0.0)};
  d.penalty_ranks = {0};
  d.penalty_log_dets = {0.0};
  d.penalty_null_dim = 3;
  const Vector y{0, 1, 2, 1, 0, 3};
  auto res = fit_typed(StandardFamily::Poisson, std::move(d), 6, y, std::nullopt);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().display(),
            "singular system: PIRLS factor: Cholesky failed: Computational failure in LAPACK subroutine: "
            "return_code = 3");
}

}  // namespace
}  // namespace zelvo
