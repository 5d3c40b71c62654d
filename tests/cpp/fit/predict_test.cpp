/*
 * Tests the prediction layer against independent computations: a Newton-refined normal quantile,
 * explicit lpmatrix-times-beta sums, inverse links, quadratic-form standard errors and
 * row-difference contrasts. Fits come from fixtures. additive_fit has an intercept plus three
 * terms over 15 columns. re_fit has an intercept plus three level indicators over 4 columns.
 * Several checks use exact equality, so predict, predict_response, predict_ci and predict_diff
 * must build their means the same way, not just to within rounding. Argument checks are also
 * pinned in order: scale, then level, then row counts, then the x width reported by the predictor.
 */
#include "fit/predict.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "fit/frame_fixtures.hpp"
#include "fit/persistence.hpp"

namespace zelvo {
namespace {

using testing::same_bits;

// Rows of x as a row-major matrix.
Matrix rows_of(std::initializer_list<std::initializer_list<double>> rows) {
  // The column count is taken from the first row, so the list must hold at least one row and every
  // row must be that long; values are written in row-major order.
  Matrix x(rows.size(), rows.begin()->size());
  std::size_t i = 0;
  for (const auto& row : rows) {
    std::size_t j = 0;
    for (const double v : row) x(i, j++) = v;
    ++i;
  }
  return x;
}

// x for the additive fixture: column 0 in [0, 2], column 1 a level, column 2 in [-0.5, 0.5].
Matrix additive_x() {
  // Rows 2 and 3 put column 0 outside [0, 2] and row 4 puts column 2 outside [-0.5, 0.5], so
  // values beyond those ranges are exercised too.
  return rows_of({{0.1, -1.0, 0.2}, {1.7, 0.5, -0.4}, {2.5, 7.0, 0.0}, {-0.3, 3.0, 0.45}, {1.0, 7.0, 0.9}});
}

// ---- Normal quantile --------------------------------------------------------------

// Independent route: Newton's method on Phi(z) = p with Phi from erfc, in
// the lower half only (1 - p is exact for p >= 0.5, and erfc is accurate
// there). The start point only speeds convergence in the far tail.
double exact_quantile(double p) {
  // Reflection keeps the Newton solve in the lower half. For example, p = 0.975 returns
  // -exact_quantile(0.025).
  if (p > 0.5) return -exact_quantile(1.0 - p);
  double z = normal_quantile(p);
  for (int i = 0; i < 100; ++i) {
    const double cdf = 0.5 * std::erfc(-z / std::sqrt(2.0));
    const double pdf = std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi);
    // The Newton step is (Phi(z) - p) / phi(z), with phi the standard normal density.
    const double step = (cdf - p) / pdf;
    z -= step;
    // The tolerance is relative to 1 + |z|, so near z = 0 it acts as an absolute 1e-15. The loop
    // also stops after 100 steps if the tolerance is never met.
    if (std::fabs(step) < 1e-15 * (1.0 + std::fabs(z))) break;
  }
  return z;
}

TEST(NormalQuantile, KnownValues) {
  // The median must come out as exactly zero, not merely close to it.
  EXPECT_EQ(normal_quantile(0.5), 0.0);
  // The approximation's own value at 0.975 (the exact quantile differs in the tenth digit).
  EXPECT_NEAR(normal_quantile(0.975), 1.959963986120195, 4e-16);
  // The lower tail is held only to 1e-8, so the two halves need not mirror each other bit for bit.
  EXPECT_NEAR(normal_quantile(0.025), -1.959963986120195, 1e-8);
}

TEST(NormalQuantile, RelativeErrorWithinTheApproximationBound) {
  // Acklam's approximation has relative error below 1.15e-9 over (0, 1).
  constexpr double kBound = 1.2e-9;
  // Points reach from 1e-300 deep in the lower tail to 1 - 1e-10, and come in pairs on either side
  // of 0.02425 and 0.97575.
  const std::vector<double> ps = {1e-300, 1e-20, 1e-5, 0.001, 0.02, 0.02425, 0.0243, 0.1, 0.3, 0.49,
                                  0.51, 0.7, 0.9, 0.97575, 0.9758, 0.9975, 0.999, 1 - 1e-10};
  for (const double p : ps) {
    const double expected = exact_quantile(p);
    // The bound scales with |expected|, so at 0.49 and 0.51, where z is near 0.025, the allowed
    // absolute error is tiny.
    EXPECT_LE(std::fabs(normal_quantile(p) - expected), kBound * std::fabs(expected)) << "p=" << p;
  }
}

TEST(NormalQuantile, OutsideTheOpenUnitIntervalIsNaN) {
  // Both endpoints, values outside [0, 1] and NaN all give NaN rather than an infinity or an
  // error.
  for (const double p : {0.0, 1.0, -0.5, 2.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_TRUE(std::isnan(normal_quantile(p))) << p;
  }
}

// ---- Point predictions ------------------------------------------------------------

TEST(Predict, LinearPredictorIsLpmatrixTimesBeta) {
  const FittedGam fit = testing::additive_fit();
  const Matrix x = additive_x();
  auto lp = evaluate_lpmatrix(fit, x);
  ASSERT_TRUE(lp.ok()) << lp.error().message();
  ASSERT_EQ(lp.value().rows(), 5u);
  ASSERT_EQ(lp.value().cols(), 15u);
  auto eta = predict(fit, x);
  ASSERT_TRUE(eta.ok());
  for (std::size_t r = 0; r < 5; ++r) {
    // Column 0 is the intercept and is 1 in every row.
    EXPECT_EQ(lp.value()(r, 0), 1.0);
    double sum = 0.0;
    for (std::size_t j = 0; j < 15; ++j) sum += lp.value()(r, j) * fit.beta[j];
    // This is exact equality, so predict must produce the same sum as this left-to-right loop from
    // 0.0.
    EXPECT_EQ(eta.value()[r], sum) << "row " << r;
  }
}

TEST(Predict, ResponseScaleAppliesTheInverseLink) {
  const Matrix x = additive_x();
  for (const LinkKind link : {LinkKind::Identity, LinkKind::Log, LinkKind::Logit}) {
    const FittedGam fit = testing::additive_fit(link);
    const Vector eta = predict(fit, x).value();
    const Vector mu = predict_response(fit, x).value();
    for (std::size_t r = 0; r < eta.size(); ++r) {
      const double expected = link == LinkKind::Identity ? eta[r]
                              : link == LinkKind::Log    ? std::exp(eta[r])
                                                         : 1.0 / (1.0 + std::exp(-eta[r]));
      // The response must match the inverse link to within a relative 1e-15.
      EXPECT_NEAR(mu[r], expected, 1e-15 * std::fabs(expected)) << "row " << r;
    }
  }
}

TEST(Predict, LogitSaturatesExactlyWithoutOverflow) {
  FittedGam fit = testing::re_fit(LinkKind::Logit);
  // x = 1 reads column 1, giving eta = 800; x = 2 reads column 2, giving eta = 800 - 1600 = -800.
  // exp(800) overflows a double, yet the inverse logit must land exactly on 1 and 0.
  fit.beta = {800.0, 0.0, -1600.0, 0.0};
  const Vector mu = predict_response(fit, rows_of({{1.0}, {2.0}})).value();
  EXPECT_EQ(mu[0], 1.0);
  EXPECT_EQ(mu[1], 0.0);
}

TEST(Predict, UnseenLevelPredictsTheInterceptAndZeroRowsGiveEmptyResults) {
  const FittedGam fit = testing::re_fit();
  // 2.5 matches no level, so its indicator row is all zero and the prediction is beta[0] alone.
  EXPECT_EQ(predict(fit, rows_of({{2.5}})).value(), Vector{fit.beta[0]});
  const Matrix none(0, 1);
  auto lp = evaluate_lpmatrix(fit, none);
  ASSERT_TRUE(lp.ok());
  EXPECT_EQ(lp.value().rows(), 0u);
  // With zero rows the lpmatrix still has all 4 model columns.
  EXPECT_EQ(lp.value().cols(), 4u);
  EXPECT_TRUE(predict(fit, none).value().empty());
  EXPECT_TRUE(predict_response(fit, none).value().empty());
  const IntervalResult ci = predict_ci(fit, none, 0.95, "response").value();
  EXPECT_TRUE(ci.mean.empty() && ci.lo.empty() && ci.hi.empty());
}

TEST(Predict, NarrowInputErrorsPassThroughUnchanged) {
  const FittedGam fit = testing::additive_fit();
  const Matrix narrow = rows_of({{0.5, 1.0}});
  // The predictor's own message must pass through each entry point verbatim, whichever side of
  // predict_diff is too narrow.
  const std::string expected = "AdditivePredictor: term 2 expects column 2 but x has only 2 columns";
  EXPECT_EQ(predict(fit, narrow).error().message(), expected);
  EXPECT_EQ(predict_response(fit, narrow).error().message(), expected);
  EXPECT_EQ(predict_ci(fit, narrow, 0.9, "link").error().message(), expected);
  EXPECT_EQ(predict_diff(fit, narrow, additive_x(), 0.9).error().message(), expected);
  EXPECT_EQ(predict_diff(fit, additive_x(), narrow, 0.9).error().message(), expected);
}

TEST(Predict, CoefficientCountMustMatchTheModelMatrix) {
  FittedGam fit = testing::re_fit();
  fit.beta.pop_back();
  // beta loses its last entry, leaving 3 entries against 4 model-matrix columns.
  EXPECT_EQ(predict(fit, rows_of({{1.0}})).error().message(),
            "predict: model matrix has 4 columns but beta has 3 entries");
  fit = testing::re_fit();
  // A 4 x 3 vcov is only caught by predict_ci, since point predictions never read vcov.
  fit.vcov = Matrix(4, 3);
  EXPECT_EQ(predict_ci(fit, rows_of({{1.0}}), 0.9, "link").error().message(),
            "predict_ci: vcov is 4 x 3 but beta has 4 entries");
}

TEST(TermColRanges, SingleSmoothAndAdditive) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(term_col_ranges(testing::cr_fit()), (Ranges{{1, 6}}));
  EXPECT_EQ(term_col_ranges(testing::re_fit()), (Ranges{{1, 4}}));
  // Ranges are half-open and start after the intercept: 3, 3 and 8 columns, which with the
  // intercept make 15.
  EXPECT_EQ(term_col_ranges(testing::additive_fit()), (Ranges{{1, 4}, {4, 7}, {7, 15}}));
}

// ---- Intervals -----------------------------------------------------------------

TEST(PredictCi, StandardErrorMatchesTheQuadraticForm) {
  // Random-effect rows are [1, indicator]: var = V00 + 2 V0j + Vjj.
  const FittedGam fit = testing::re_fit();
  const Matrix& v = fit.vcov;
  // Level 0.995 uses z at (0.995 + 1) / 2 = 0.9975. x = 1 and x = 3 read columns 1 and 3, while x
  // = 9 is unseen and leaves only V00.
  const IntervalResult ci = predict_ci(fit, rows_of({{1.0}, {3.0}, {9.0}}), 0.995, "link").value();
  const double z = normal_quantile(0.9975);
  const std::vector<double> se = {std::sqrt(v(0, 0) + 2 * v(0, 1) + v(1, 1)), std::sqrt(v(0, 0) + 2 * v(0, 3) + v(3, 3)),
                                  std::sqrt(v(0, 0))};
  for (std::size_t r = 0; r < 3; ++r) {
    // Link-scale intervals are symmetric: mean ± z · se.
    EXPECT_NEAR(ci.hi[r] - ci.mean[r], z * se[r], 1e-14) << "row " << r;
    EXPECT_NEAR(ci.mean[r] - ci.lo[r], z * se[r], 1e-14) << "row " << r;
  }
}

TEST(PredictCi, MeansMatchPredictionsAndBoundsAreOrdered) {
  const Matrix x = additive_x();
  for (const LinkKind link : {LinkKind::Identity, LinkKind::Log, LinkKind::Logit}) {
    const FittedGam fit = testing::additive_fit(link);
    const IntervalResult on_link = predict_ci(fit, x, 0.95, "link").value();
    const IntervalResult on_response = predict_ci(fit, x, 0.95, "response").value();
    // Interval means must equal the point predictions exactly, on both scales.
    EXPECT_EQ(on_link.mean, predict(fit, x).value());
    EXPECT_EQ(on_response.mean, predict_response(fit, x).value());
    for (std::size_t r = 0; r < x.rows(); ++r) {
      EXPECT_LT(on_link.lo[r], on_link.mean[r]);
      EXPECT_LT(on_link.mean[r], on_link.hi[r]);
      // Response bounds are the link bounds pushed through the inverse link, exactly, not a
      // separate delta-method interval.
      EXPECT_EQ(on_response.lo[r], apply_inverse_link(link, on_link.lo[r]));
      EXPECT_EQ(on_response.hi[r], apply_inverse_link(link, on_link.hi[r]));
    }
  }
}

TEST(PredictCi, ZeroOrRoundingVarianceGivesZeroWidthNaNOrNegativeGivesNaN) {
  // re_fit: levels 1, 2, 3 in columns 1..3; row x = 1 reads column 1, x = 2 column 2.
  FittedGam fit = testing::re_fit();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  fit.vcov = Matrix(4, 4, 0.0);
  // At x = 1 the row is [1, 1, 0, 0], so var = 1 + 2(-0.5) + 0 = 0.
  fit.vcov(0, 0) = 1.0, fit.vcov(0, 1) = fit.vcov(1, 0) = -0.5, fit.vcov(1, 1) = 0.0;  // var = 0 at x = 1
  const IntervalResult zero = predict_ci(fit, rows_of({{1.0}}), 0.95, "link").value();
  EXPECT_EQ(zero.lo, zero.mean);
  EXPECT_EQ(zero.hi, zero.mean);

  // Now var = 1 - 1 - 1e-17, a tiny negative that must still give zero width, not NaN.
  fit.vcov(1, 1) = -1e-17;  // rounding below a zero variance: still zero width
  const IntervalResult rounding = predict_ci(fit, rows_of({{1.0}}), 0.95, "link").value();
  EXPECT_EQ(rounding.lo, rounding.mean);

  // x = 1 now gets var = 1 - 1 - 1 = -1. x = 2 gets var = V00 + 2 V02 + V22 = 1 + 0 + NaN. Both
  // give NaN bounds while the mean stays finite.
  fit.vcov(1, 1) = -1.0;  // clearly negative
  fit.vcov(2, 2) = nan;   // as for a fit whose scale could not be estimated
  for (const char* scale : {"link", "response"}) {
    const IntervalResult ci = predict_ci(fit, rows_of({{1.0}, {2.0}}), 0.95, scale).value();
    for (std::size_t r = 0; r < 2; ++r) {
      EXPECT_FALSE(std::isnan(ci.mean[r]));
      EXPECT_TRUE(std::isnan(ci.lo[r]) && std::isnan(ci.hi[r])) << scale << " row " << r;
    }
  }
  // The contrast row for x = 1 against x = 3 is [0, 1, 0, -1], so var = V11 + V33 - 2 V13 = -1,
  // which gives NaN bounds.
  const IntervalResult diff = predict_diff(fit, rows_of({{1.0}}), rows_of({{3.0}}), 0.95).value();
  EXPECT_TRUE(std::isnan(diff.lo[0]) && std::isnan(diff.hi[0]));
}

struct CiErrorCase {
  // name also serves as the suffix of each instantiated test's name.
  const char* name;
  double level;
  const char* scale;
  const char* message;
};

class PredictCiError : public ::testing::TestWithParam<CiErrorCase> {};

TEST_P(PredictCiError, IsRefused) {
  // The x is too narrow as well: argument checks come before the lpmatrix.
  auto result = predict_ci(testing::additive_fit(), Matrix(1, 1), GetParam().level, GetParam().scale);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ZelvoError::Kind::InvalidParameter);
  EXPECT_EQ(result.error().message(), GetParam().message);
}

// scale_before_level has both arguments invalid and reports the scale, so scale is checked first.
// The quoted form escapes quotes, backslashes and newlines.
INSTANTIATE_TEST_SUITE_P(
    Cases, PredictCiError,
    ::testing::Values(
        CiErrorCase{"capitalised_scale", 0.95, "Link", "scale must be 'link' or 'response', got \"Link\""},
        CiErrorCase{"scale_before_level", 2.0, "x", "scale must be 'link' or 'response', got \"x\""},
        CiErrorCase{"scale_quoted_form", 0.95, "a\"b\\c\n", "scale must be 'link' or 'response', got \"a\\\"b\\\\c\\n\""},
        CiErrorCase{"level_one", 1.0, "link", "level must be in (0, 1); got level=1"},
        CiErrorCase{"level_zero", 0.0, "response", "level must be in (0, 1); got level=0"},
        CiErrorCase{"level_negative", -0.25, "link", "level must be in (0, 1); got level=-0.25"},
        CiErrorCase{"level_nan", std::numeric_limits<double>::quiet_NaN(), "link",
                    "level must be in (0, 1); got level=NaN"},
        // (level + 1) * 0.5 rounds to exactly 1 for the largest double below 1.
        CiErrorCase{"level_rounds_to_one", 0.99999999999999989, "link",
                    "level must be in (0, 1); got level=0.9999999999999999"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PredictCi, LevelJustBelowTheRoundingCornerIsAccepted) {
  // The probability is 1 - 2^-53, the largest double below 1, so its quantile is finite. The last
  // check shows it exceeds 8.
  const double level = 1.0 - std::ldexp(1.0, -52);  // (level + 1) * 0.5 = 1 - 2^-53 < 1
  const IntervalResult ci = predict_ci(testing::re_fit(), rows_of({{1.0}}), level, "link").value();
  EXPECT_TRUE(std::isfinite(ci.hi[0]));
  EXPECT_GT(ci.hi[0] - ci.mean[0], 8.0 * std::sqrt(testing::re_fit().vcov(0, 0)));
}

// ---- Contrasts --------------------------------------------------------------------

TEST(PredictDiff, BroadcastsAOneRowSide) {
  const FittedGam fit = testing::additive_fit();
  const Matrix one = rows_of({{0.4, 0.5, -0.1}});
  const Matrix five = additive_x();
  const Vector eta_one = predict(fit, one).value();
  const Vector eta_five = predict(fit, five).value();
  // The one-row side is paired with each of the five rows, in either argument position.
  const IntervalResult ab = predict_diff(fit, one, five, 0.9).value();
  const IntervalResult ba = predict_diff(fit, five, one, 0.9).value();
  ASSERT_EQ(ab.mean.size(), 5u);
  ASSERT_EQ(ba.mean.size(), 5u);
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_NEAR(ab.mean[r], eta_one[0] - eta_five[r], 1e-13) << "row " << r;
    EXPECT_EQ(ba.mean[r], -ab.mean[r]);
    // Swapping the sides flips the sign of the mean but leaves the half-width unchanged.
    EXPECT_NEAR(ab.hi[r] - ab.mean[r], ba.hi[r] - ba.mean[r], 1e-15);
    EXPECT_GT(ab.hi[r], ab.lo[r]);
  }
}

TEST(PredictDiff, EqualInputsAndUnseenLevelsGiveZeroContrasts) {
  const Vector zeros(5, 0.0);
  // Identical rows give a zero difference row, so the variance is exactly 0 and the bounds equal
  // the mean.
  const IntervalResult same = predict_diff(testing::additive_fit(), additive_x(), additive_x(), 0.95).value();
  EXPECT_EQ(same.mean, zeros);
  EXPECT_EQ(same.lo, zeros);
  EXPECT_EQ(same.hi, zeros);
  // 1.5 and 17 are both unseen levels. Both rows reduce to the intercept, and their difference is
  // all zeros.
  const IntervalResult unseen = predict_diff(testing::re_fit(), rows_of({{1.5}}), rows_of({{17.0}}), 0.95).value();
  EXPECT_EQ(unseen.mean, Vector{0.0});
  EXPECT_EQ(unseen.lo, Vector{0.0});
  EXPECT_EQ(unseen.hi, Vector{0.0});
}

TEST(PredictDiff, Errors) {
  const FittedGam fit = testing::re_fit();
  const Matrix three = rows_of({{1.0}, {2.0}, {3.0}});
  const Matrix five = rows_of({{1.0}, {2.0}, {3.0}, {4.0}, {5.0}});
  // Neither 3 nor 5 is 1, so the rows cannot be broadcast.
  EXPECT_EQ(predict_diff(fit, three, five, 0.95).error().message(),
            "predict_diff: row counts must match or one must be 1 (broadcast); got a=3, b=5");
  // The level is checked before anything else.
  EXPECT_EQ(predict_diff(fit, three, five, 1.5).error().message(), "level must be in (0, 1); got level=1.5");
  // The rounding corner is also refused here, ahead of the row-count mismatch.
  EXPECT_EQ(predict_diff(fit, three, five, 0.99999999999999989).error().message(),
            "level must be in (0, 1); got level=0.9999999999999999");
}

TEST(Vcov, IsAnIndependentCopy) {
  const FittedGam fit = testing::cr_fit();
  Matrix v = vcov(fit);
  // The copy starts bit-identical; writing to it must leave fit.vcov untouched.
  EXPECT_TRUE(same_bits(v, fit.vcov));
  v(0, 0) = 99.0;
  EXPECT_NE(fit.vcov(0, 0), 99.0);
}

// ---- After a save and reload -----------------------------------------------------

TEST(ReloadedFit, PredictsBitForBit) {
  const FittedGam fit = testing::additive_fit();
  // serialize yields a byte frame, and deserialize rebuilds the fit from its pointer and size.
  const auto frame = serialize(fit).value();
  const FittedGam back = deserialize(frame.data(), frame.size()).value();
  const Matrix x = additive_x();
  EXPECT_TRUE(same_bits(evaluate_lpmatrix(back, x).value(), evaluate_lpmatrix(fit, x).value()));
  EXPECT_TRUE(same_bits(predict(back, x).value(), predict(fit, x).value()));
  EXPECT_TRUE(same_bits(predict_response(back, x).value(), predict_response(fit, x).value()));
  const IntervalResult a = predict_ci(fit, x, 0.9, "response").value();
  const IntervalResult b = predict_ci(back, x, 0.9, "response").value();
  EXPECT_TRUE(same_bits(a.lo, b.lo) && same_bits(a.hi, b.hi) && same_bits(a.mean, b.mean));
  const FittedGam stable = testing::cr_stable_fit();
  const auto stable_frame = serialize(stable).value();
  const FittedGam stable_back = deserialize(stable_frame.data(), stable_frame.size()).value();
  // Doubles near 1e16 are 2 apart, so 1e16 and 1e16 + 4 differ by two steps. Even at that
  // magnitude the reloaded fit must reproduce every bit.
  const Matrix xs = rows_of({{1e16}, {1e16 + 4.0}, {-3.0}});
  EXPECT_TRUE(same_bits(predict(stable_back, xs).value(), predict(stable, xs).value()));
}

}  // namespace
}  // namespace zelvo
