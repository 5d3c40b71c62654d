// The seven standard families: per-observation formulas at their floors and
// clamps, working quantities against the definition W = w / (V g'^2), the
// response checks and the REML normalising terms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "family/standard.hpp"
#include "numerics/special.hpp"

namespace zelvo {
namespace {

// Quiet NaN used as a response entry and as a family argument. In the response checks below,
// Poisson and Gamma let it through, while Bernoulli rejects it and prints it as NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// At y = 0 the starting mean is floored at 0.1, and the link maps it to exactly log(0.1). The
// Poisson unit deviance 2 (y log(y/mu) - (y - mu)) reduces to 2 mu at y = 0, so mu = 0.7 gives
// 1.4. It is exactly zero when y equals mu.
TEST(StandardFamily, PoissonAtZeroResponse) {
  const Poisson f;
  EXPECT_EQ(f.initial_mean(0.0), 0.1);
  EXPECT_EQ(f.link(f.initial_mean(0.0)), std::log(0.1));
  EXPECT_DOUBLE_EQ(f.unit_deviance(0.0, 0.7), 1.4);
  EXPECT_DOUBLE_EQ(f.unit_deviance(3.0, 3.0), 0.0);
}

// Means of exactly 0 or 1 must be clamped to [kProbLow-style bounds, kProbHigh] before any logit
// or log is taken. The deviance at y = mu = 1 is therefore 2 log(1/kProbHigh), not zero.
TEST(StandardFamily, BernoulliStaysFiniteAtCertainMeans) {
  const Bernoulli f;
  EXPECT_TRUE(std::isfinite(f.link(1.0)));
  EXPECT_TRUE(std::isfinite(f.link(0.0)));
  EXPECT_TRUE(std::isfinite(f.unit_deviance(0.0, 1.0)));
  EXPECT_EQ(f.unit_deviance(1.0, 1.0), 2.0 * std::log(1.0 / kProbHigh));
  // mu = 1: variance factor max(0, 1e-300), link derivative from the clamped mean.
  const WorkingPair at_one = f.working_weight_and_response(1.0, 1.0, 30.0, 1.0);
  // The logit derivative 1/(mu (1 - mu)) is evaluated at the clamped mean kProbHigh, not at mu =
  // 1.
  const double gp = 1.0 / (kProbHigh * (1.0 - kProbHigh));
  // The exact equality pins the order of the arithmetic. The floored variance 1e-300 multiplies
  // g'^2 before the reciprocal is taken.
  EXPECT_EQ(at_one.weight, 1.0 / (1e-300 * (gp * gp)));
  // exp overflows at |eta| = 800, and the inverse link saturates to exactly 1 and exactly 0
  // instead of giving NaN.
  EXPECT_EQ(f.inverse_link(800.0), 1.0);
  EXPECT_EQ(f.inverse_link(-800.0), 0.0);
  // Starting means stay strictly inside (0, 1): y = 0 starts at 0.25 and y = 1 at 0.75, so the
  // first logit is finite.
  EXPECT_EQ(f.initial_mean(0.0), 0.25);
  EXPECT_EQ(f.initial_mean(1.0), 0.75);
}

// The inverse Gaussian unit deviance (y - mu)^2 / (y mu^2) at y = 2, mu = 1 is 1 / (2 * 1) = 0.5.
TEST(StandardFamily, InverseGaussianDeviance) {
  const InverseGaussian f;
  EXPECT_EQ(f.unit_deviance(1.7, 1.7), 0.0);
  EXPECT_DOUBLE_EQ(f.unit_deviance(2.0, 1.0), 0.5);
}

// W = w / (V(mu) g'(mu)^2) and z = eta + (y - mu) g'(mu), with g' taken by a
// central difference of the family's own link and V written out by hand.
template <class F>
void expect_working_pair_matches_definition(double (*variance)(double)) {
  const F f;
  for (const double mu : {0.05, 0.3, 0.62, 0.9}) {
    const double y = 0.4, w = 2.5, eta = f.link(mu);
    // The step is relative to mu, so for mu = 0.05 the point mu - h stays positive. The central
    // difference then has the same relative accuracy at every tested mean.
    const double h = 1e-6 * mu;
    const double gp = (f.link(mu + h) - f.link(mu - h)) / (2.0 * h);
    const WorkingPair pair = f.working_weight_and_response(y, w, eta, mu);
    // The tolerance is relative to the weight, because weights span orders of magnitude across the
    // four means.
    EXPECT_NEAR(pair.weight, w / (variance(mu) * gp * gp), 1e-7 * pair.weight) << F::display_name << " mu=" << mu;
    // Adding an absolute 1e-7 keeps the check meaningful when the working response is close to
    // zero.
    EXPECT_NEAR(pair.response, eta + (y - mu) * gp, 1e-7 * std::fabs(pair.response) + 1e-7)
        << F::display_name << " mu=" << mu;
  }
}

TEST(StandardFamily, WorkingPairsFollowTheDefinition) {
  // Each quasi family must give the same working pair as its likelihood counterpart: V = mu for
  // QuasiPoisson, mu (1 - mu) for QuasiBinomial.
  expect_working_pair_matches_definition<Poisson>([](double mu) { return mu; });
  expect_working_pair_matches_definition<QuasiPoisson>([](double mu) { return mu; });
  expect_working_pair_matches_definition<Bernoulli>([](double mu) { return mu * (1 - mu); });
  expect_working_pair_matches_definition<QuasiBinomial>([](double mu) { return mu * (1 - mu); });
  expect_working_pair_matches_definition<Gamma>([](double mu) { return mu * mu; });
  expect_working_pair_matches_definition<InverseGaussian>([](double mu) { return mu * mu * mu; });
}

// The unit deviance is 2 (l(y; y) - l(y; mu)) for the one-parameter
// likelihoods: check its mu-derivative -2 (y - mu) / V(mu) numerically.
template <class F>
void expect_deviance_derivative(double y, double (*variance)(double)) {
  const F f;
  for (const double mu : {0.2, 0.45, 0.8}) {
    // An absolute step of 1e-6 keeps mu ± h inside (0, 1) for every tested mean. For example,
    // Poisson with y = 0.7 and mu = 0.2 must give -2 (0.5) / 0.2 = -5.
    const double h = 1e-6;
    const double numeric = (f.unit_deviance(y, mu + h) - f.unit_deviance(y, mu - h)) / (2 * h);
    EXPECT_NEAR(numeric, -2.0 * (y - mu) / variance(mu), 1e-6) << F::display_name << " mu=" << mu;
  }
}

TEST(StandardFamily, DeviancesHaveTheirVarianceFunctions) {
  expect_deviance_derivative<Poisson>(0.7, [](double mu) { return mu; });
  expect_deviance_derivative<Bernoulli>(0.3, [](double mu) { return mu * (1 - mu); });
  expect_deviance_derivative<Gamma>(0.6, [](double mu) { return mu * mu; });
  expect_deviance_derivative<InverseGaussian>(0.6, [](double mu) { return mu * mu * mu; });
}

// A family's validate_response behind a common function-pointer type, plus the exact expected
// message. An empty expected message means the response must be accepted.
struct ResponseCase {
  std::string label;
  Status (*check)(const VectorView&);
  Vector y;
  std::string expected;  // empty: accepted
};

class ResponseCheck : public ::testing::TestWithParam<ResponseCase> {};

// The check must fail with InvalidParameter and name the first bad row, counted from 0. Poisson on
// {0, 1, 2, -1, -2} reports y = -1 at row 3, not y = -2 at row 4.
TEST_P(ResponseCheck, ReportsTheFirstOffendingRow) {
  const ResponseCase& c = GetParam();
  const Status s = c.check(c.y);
  if (c.expected.empty()) {
    EXPECT_TRUE(s.ok()) << s.error().display();
  } else {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ZelvoError::Kind::InvalidParameter);
    EXPECT_EQ(s.error().message(), c.expected);
  }
}

// Each wrapper default-constructs its family, so every family's check fits the single
// function-pointer field of ResponseCase.
Status poisson_check(const VectorView& y) { return Poisson{}.validate_response(y); }
Status quasipoisson_check(const VectorView& y) { return QuasiPoisson{}.validate_response(y); }
Status gamma_check(const VectorView& y) { return Gamma{}.validate_response(y); }
Status ig_check(const VectorView& y) { return InverseGaussian{}.validate_response(y); }
Status bernoulli_check(const VectorView& y) { return Bernoulli{}.validate_response(y); }
Status quasibinomial_check(const VectorView& y) { return QuasiBinomial{}.validate_response(y); }
Status gaussian_check(const VectorView& y) { return Gaussian{}.validate_response(y); }

// Gamma and inverse Gaussian require y > 0 (0 is rejected). The Poisson pair and the Bernoulli
// pair use ≥ 0 and [0, 1] respectively. Gaussian accepts NaN and 1e300 alike. The label becomes
// the test name.
INSTANTIATE_TEST_SUITE_P(
    Families, ResponseCheck,
    ::testing::Values(
        ResponseCase{"PoissonNegative", poisson_check, {0, 1, 2, -1, -2},
                     "Poisson requires y ≥ 0; got y=-1 at row 3"},
        ResponseCase{"PoissonNaNPasses", poisson_check, {0, kNaN, 2}, ""},
        ResponseCase{"QuasiPoissonNegative", quasipoisson_check, {-0.5}, "QuasiPoisson requires y ≥ 0; got y=-0.5 at row 0"},
        ResponseCase{"GammaZero", gamma_check, {0, 1}, "Gamma requires y > 0; got y=0 at row 0"},
        ResponseCase{"GammaNaNPasses", gamma_check, {1, kNaN}, ""},
        ResponseCase{"InverseGaussianNegative", ig_check, {1, 2, -3}, "InverseGaussian requires y > 0; got y=-3 at row 2"},
        ResponseCase{"BernoulliAboveOne", bernoulli_check, {0, 1.5}, "Bernoulli requires y in [0, 1]; got y=1.5 at row 1"},
        ResponseCase{"BernoulliNaN", bernoulli_check, {0.5, kNaN}, "Bernoulli requires y in [0, 1]; got y=NaN at row 1"},
        ResponseCase{"QuasiBinomialProportions", quasibinomial_check, {0, 0.25, 1}, ""},
        ResponseCase{"QuasiBinomialNegative", quasibinomial_check, {-0.1}, "QuasiBinomial requires y in [0, 1]; got y=-0.1 at row 0"},
        ResponseCase{"GaussianChecksNothing", gaussian_check, {-1, kNaN, 1e300}, ""}),
    [](const auto& info) { return info.param.label; });

TEST(StandardFamily, SaturatedTerms) {
  const Vector zeros{0, 0, 0};
  // The Poisson term sums y log y - y with 0 log 0 taken as 0, so all-zero counts give exactly 0.
  // Counts {0, 2, 5} give (2 log 2 - 2) + (5 log 5 - 5).
  EXPECT_EQ(Poisson{}.saturated_loglik(zeros, 1.0), 0.0);
  const Vector counts{0, 2, 5};
  EXPECT_DOUBLE_EQ(Poisson{}.saturated_loglik(counts, 1.0), 2 * std::log(2.0) - 2 + 5 * std::log(5.0) - 5);
  const Vector binary{0, 1, 1, 0};
  // The Bernoulli term sums y log y + (1 - y) log(1 - y). 0/1 data give 0, and y = 0.5 gives 0.5
  // log 0.5 twice, which is log 0.5.
  EXPECT_EQ(Bernoulli{}.saturated_loglik(binary, 1.0), 0.0);
  const Vector half{0.5};
  EXPECT_DOUBLE_EQ(Bernoulli{}.saturated_loglik(half, 1.0), std::log(0.5));

  const Vector pos{0.5, 2.0};
  const double phi = 0.3;
  // For QuasiPoisson each row contributes -log(2 pi phi) / 2 whatever its y. Two rows therefore
  // give -log(2 pi phi).
  EXPECT_DOUBLE_EQ(QuasiPoisson{}.saturated_loglik(pos, phi), -std::log(2 * M_PI * phi));
  // The inverse Gaussian adds -1.5 log y per row on top of the same per-row normal constant.
  EXPECT_DOUBLE_EQ(InverseGaussian{}.saturated_loglik(pos, phi),
                   -std::log(2 * M_PI * phi) - 1.5 * (std::log(0.5) + std::log(2.0)));
  // The Gamma term is the log density at mu = y of a Gamma with shape 1/phi, plus log y.
  const double k = 1.0 / phi;
  // With phi = 0.3 the shape k is 10/3. Each row contributes -lgamma(k) - k log phi - k - log y,
  // doubled for the two rows apart from the log y terms.
  const double expected = 2 * (-std::lgamma(k) - k * std::log(phi) - k) - std::log(0.5) - std::log(2.0);
  // The tolerance is loose rather than a double-precision equality because lgamma is involved.
  EXPECT_NEAR(Gamma{}.saturated_loglik(pos, phi), expected, 1e-9);
}

TEST(StandardFamily, PearsonTerms) {
  // pearson_term(y, mu) is (y - mu)^2 / V(mu). At y = 3, mu = 2 this gives 1/2, 1/4 and 1/8 for V
  // = mu, mu^2 and mu^3.
  EXPECT_DOUBLE_EQ(QuasiPoisson{}.pearson_term(3.0, 2.0), 0.5);
  EXPECT_DOUBLE_EQ(Gamma{}.pearson_term(3.0, 2.0), 0.25);
  EXPECT_DOUBLE_EQ(InverseGaussian{}.pearson_term(3.0, 2.0), 0.125);
  // QuasiBinomial at y = 1, mu = 0.75 gives 0.25^2 / (0.75 * 0.25).
  EXPECT_DOUBLE_EQ(QuasiBinomial{}.pearson_term(1.0, 0.75), 0.0625 / 0.1875);
  // mu = 0: the residual uses max(mu, 1e-15), the variance the clamped mean.
  EXPECT_DOUBLE_EQ(QuasiBinomial{}.pearson_term(0.0, 0.0), 1e-30 / (1e-15 * (1 - 1e-15)));
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// The static_assert fixes at compile time that neither family offers an analytic shape gradient.
// The death test requires shape_gradient_unavailable to abort and print a message telling callers
// to gate on that flag.
TEST(StandardFamilyDeathTest, ShapeGradientOnAStandardFamilyIsAProgrammingError) {
  static_assert(!Poisson::has_analytic_shape_grad && !Gaussian::has_analytic_shape_grad);
  EXPECT_DEATH(shape_gradient_unavailable(),
               "eval_grad_frozen_beta called for a family without analytic_shape_score_gradient — gate this with "
               "has_analytic_shape_grad in the caller.");
}

}  // namespace
}  // namespace zelvo
