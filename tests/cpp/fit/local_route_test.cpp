// A large single-smooth fit of the Gaussian, Poisson, quasi-Poisson, gamma,
// binomial, negative binomial, scaled t, Tweedie or ordered categorical family builds
// no model matrix through the entry (its design from knots and column
// statistics, its passes over the held local form): the saved frame must be
// the one the in-memory design gives, bit for bit, on any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "design/design.hpp"
#include "fit/entry.hpp"
#include "fit/fit_typed.hpp"
#include "fit/ocat_fit.hpp"
#include "fit/shape_families.hpp"
#include "fit/persistence.hpp"
#include "numerics/parallel.hpp"

namespace zelvo {
namespace {

// One parameterisation: the family and design are strings dispatched by the if-chains below,
// weights_offset decides whether weights and an offset are passed, and fixed_sp fixes the
// smoothing parameter at 3.
struct RouteCase {
  std::string name;
  std::string family;
  std::string design;
  bool weights_offset = false;
  Criterion criterion = Criterion::Reml;
  bool fixed_sp = false;
};

class LocalRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(LocalRoute, EntryFitIsTheInMemoryDesignsFitBitForBit) {
  const RouteCase& c = GetParam();
  // Past the row count from which the entry skips the model matrix.
  const std::size_t n = (std::size_t{1} << 15) + 1001;
  // The fixed seed gives every case the same data stream, so the reference fit and both routed
  // fits see identical inputs.
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.3);
  // Rounding 4000u to a multiple of 1/400 leaves at most 4001 distinct x values in [0, 10] across
  // 33769 rows.
  Matrix x(n, 1);
  Vector y(n), w(n), offset(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = std::round(4000.0 * unit(gen)) / 400.0;  // ties, as real data has
    const double signal = std::sin(x(i, 0));
    if (c.family == "gaussian") {
      y[i] = signal + noise(gen);
    } else if (c.family == "poisson" || c.family == "quasipoisson" || c.family == "negbin") {
      // Counts with log-mean 0.5 + signal serve poisson, quasipoisson and negbin alike.
      y[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(0.5 + signal))(gen));
    } else if (c.family == "binomial") {
      y[i] = unit(gen) < 1.0 / (1.0 + std::exp(-2.0 * signal)) ? 1.0 : 0.0;
    } else if (c.family == "tdist") {
      y[i] = signal + 0.3 * std::student_t_distribution<double>(4.0)(gen);
    } else if (c.family == "ocat") {
      const double u = unit(gen);
      // The logistic noise comes from the inverse CDF log(u/(1-u)); cutting the latent value at
      // -0.5 and 0.5 gives the ordered categories 1, 2 and 3.
      const double latent = signal + std::log(u / (1.0 - u));
      y[i] = latent < -0.5 ? 1.0 : latent < 0.5 ? 2.0 : 3.0;
    } else if (c.family == "tweedie") {
      // A Poisson count of exponential draws with scale 0.7 sums to one gamma draw of shape count,
      // and the result is exactly zero when the count is zero, which puts a point mass at 0.
      const int count = std::poisson_distribution<int>(std::exp(0.5 * signal))(gen);
      y[i] = count == 0 ? 0.0 : std::gamma_distribution<double>(count, 0.7)(gen);
    } else {  // gamma: positive, skewed
      y[i] = std::exp(0.5 + signal) * std::gamma_distribution<double>(4.0, 0.25)(gen);
    }
    // Weights lie in [0.5, 1.5) and so stay positive; they and the offset reach the fits only when
    // weights_offset is set.
    w[i] = 0.5 + unit(gen);
    offset[i] = 0.1 * std::cos(static_cast<double>(i));
  }
  FitOptions options;
  options.criterion = c.criterion;
  // sp is declared outside the if, so it lives as long as options, which holds only a view of it.
  const Vector sp{3.0};
  if (c.fixed_sp) options.sp = VectorView(sp);
  // Left empty unless weights_offset is set, so both routes receive std::nullopt in the unweighted
  // cases.
  std::optional<VectorView> weights;
  if (c.weights_offset) {
    weights = VectorView(w);
    options.offset = VectorView(offset);
  }
  // The reference design is built in memory with 12 knots, through the same builders that the
  // design string names for the entry.
  Result<Design> built = c.design == "cr" ? build_cr_design(x.view(), 12) : build_cr_stable_design(x.view(), 12);
  ASSERT_TRUE(built.ok());
  FamilyArgs args;
  // The routed fit learns the 3 categories from args.r, while the reference gets them through
  // OcatRequest.
  if (c.family == "ocat") args.r = 3;
  Design design = std::move(built).value();
  // Starts as an error only so the variable can be declared before each branch assigns the
  // reference fit.
  Result<FittedGam> reference = ZelvoError::invalid_parameter("no reference");
  if (c.family == "negbin" || c.family == "tdist" || c.family == "tweedie") {
    const ShapeFamilyKind kind = c.family == "negbin" ? ShapeFamilyKind::NegBin
                                 : c.family == "tdist" ? ShapeFamilyKind::TDist
                                                       : ShapeFamilyKind::Tweedie;
    reference = fit_shape_family(kind, args, std::move(design), n, VectorView(y), weights, options);
  } else if (c.family == "ocat") {
    reference = fit_ocat(OcatRequest{3, std::nullopt}, std::move(design), n, VectorView(y), weights, options);
  } else {
    // binomial maps to Bernoulli because y is 0/1; any remaining name maps to Gamma.
    const StandardFamily family = c.family == "gaussian"       ? StandardFamily::Gaussian
                                  : c.family == "poisson"      ? StandardFamily::Poisson
                                  : c.family == "quasipoisson" ? StandardFamily::QuasiPoisson
                                  : c.family == "binomial"     ? StandardFamily::Bernoulli
                                                               : StandardFamily::Gamma;
    reference = fit_typed(family, std::move(design), n, VectorView(y), weights, options);
  }
  ASSERT_TRUE(reference.ok()) << reference.error().message();
  // Serialized frames are compared rather than fields, so every saved number must agree bit for
  // bit.
  const auto expected = serialize(reference.value());
  ASSERT_TRUE(expected.ok());
  // One thread and three threads must give the same frame, so how the work is split may not change
  // any result.
  for (std::size_t threads : {1, 3}) {
    set_num_threads(threads);
    Result<FittedGam> routed = fit(c.family, x.view(), VectorView(y), weights, 12, c.design, args, options);
    // The thread count is reset before the assertion, so that a failing ASSERT returning early
    // does not leave it set to threads for later tests.
    set_num_threads(0);
    ASSERT_TRUE(routed.ok()) << routed.error().message();
    const auto frame = serialize(routed.value());
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame.value(), expected.value()) << threads << " threads";
  }
}

// A column the knots refuse (NaN, an infinity) takes the ordinary build, and
// so its message; k past the distinct values likewise.
TEST(LocalRouteRefusals, AreTheInMemoryBuildsRefusals) {
  // n is still past the row count at which the entry takes the local route.
  const std::size_t n = (std::size_t{1} << 15) + 7;
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    Matrix x(n, 1);
    Vector y(n);
    for (std::size_t i = 0; i < n; ++i) {
      // 1000 distinct finite values, plenty for 10 knots, so the single bad entry is the only
      // reason for the build to refuse.
      x(i, 0) = static_cast<double>(i % 1000);
      y[i] = std::sin(x(i, 0));
    }
    x(n / 2, 0) = bad;
    const Result<Design> built = build_cr_design(x.view(), 10);
    ASSERT_FALSE(built.ok());
    const Result<FittedGam> routed = fit("gaussian", x.view(), VectorView(y), std::nullopt, 10, "cr", FamilyArgs{});
    ASSERT_FALSE(routed.ok());
    // The messages must be equal in full, not merely both be failures.
    EXPECT_EQ(routed.error().message(), built.error().message());
  }
}

// Each family appears at least once; gaussian also covers weights with offset, cr_stable under ML,
// and a fixed sp.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalRoute,
    ::testing::Values(RouteCase{"cr", "gaussian", "cr"}, RouteCase{"cr_weights_offset", "gaussian", "cr", true},
                      RouteCase{"cr_stable_ml", "gaussian", "cr_stable", false, Criterion::Ml},
                      RouteCase{"cr_fixed_sp", "gaussian", "cr", true, Criterion::Reml, true},
                      RouteCase{"poisson", "poisson", "cr"},
                      RouteCase{"poisson_weights_offset", "poisson", "cr", true},
                      RouteCase{"quasipoisson_stable", "quasipoisson", "cr_stable"},
                      RouteCase{"gamma_ml", "gamma", "cr", false, Criterion::Ml},
                      RouteCase{"binomial_weights_offset", "binomial", "cr", true},
                      RouteCase{"negbin_weights_offset", "negbin", "cr", true}, RouteCase{"tdist", "tdist", "cr"},
                      RouteCase{"tweedie_stable", "tweedie", "cr_stable"},
                      RouteCase{"ocat_weights", "ocat", "cr", true}),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo
