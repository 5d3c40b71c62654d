// The string-keyed entries: name lookup, argument checks and the order in
// which their failures are reported.
#include "fit/entry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zelvo {
namespace {

// Used as a family argument; the entry's messages print it as NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A small, well-behaved single-column data set: x on [0, 1], y a smooth
// positive count-like curve, so every family accepts it.
struct Data {
  // x holds n_x evenly spaced points from 0 to 1, which needs n_x ≥ 2. y cycles 1, 2, 3. n_y is
  // separate from n_x so that tests can build a row-count mismatch.
  explicit Data(std::size_t n_x, std::size_t n_y) : x(n_x, 1), y(n_y) {
    for (std::size_t i = 0; i < n_x; ++i) x(i, 0) = static_cast<double>(i) / static_cast<double>(n_x - 1);
    for (std::size_t i = 0; i < n_y; ++i) y[i] = 1.0 + static_cast<double>(i % 3);
  }
  Matrix x;
  Vector y;
};

// Fits with no weights and the default k. A success becomes a sentinel string, so a test that
// expected an error shows a readable mismatch.
std::string fit_message(std::string_view family, const FamilyArgs& args, std::string_view design = "cr",
                        std::size_t n_x = 40, std::size_t n_y = 40) {
  Data d(n_x, n_y);
  auto result = fit(family, d.x, d.y, std::nullopt, kDefaultK, design, args);
  if (result.ok()) return "<fit succeeded>";
  return result.error().display();
}

// The prefix every InvalidParameter display starts with in these tests.
std::string invalid(const std::string& message) { return "invalid parameter: " + message; }

// Appended to every unknown-family message. It lists the primary names, not aliases such as nb,
// tw, scat, quantile or binomial.
const std::string kSupported =
    "; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, inverse_gaussian, "
    "negbin, tdist, tweedie, ocat, elf, gaussian_ls";

struct MessageCase {
  std::string name;
  std::string family;
  FamilyArgs args;
  std::string design;
  std::string expected;  // full display text
};

class EntryMessageTest : public ::testing::TestWithParam<MessageCase> {};

// Each case sees only the first failure reported. Pairing a bad argument with a bad design string
// ("bogus", "CR") fixes which of the two checks runs first.
TEST_P(EntryMessageTest, ReportsTheFirstFailureInOrder) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(fit_message(c.family, c.args, c.design), c.expected);
}

// Each helper sets one FamilyArgs field and leaves the rest at their defaults.
FamilyArgs with_theta(double v) { FamilyArgs a; a.theta = v; return a; }
FamilyArgs with_p(double v) { FamilyArgs a; a.tweedie_p = v; return a; }
FamilyArgs with_r(std::uint64_t v) { FamilyArgs a; a.r = v; return a; }
FamilyArgs with_tau(double v) { FamilyArgs a; a.tau = v; return a; }
FamilyArgs with_phi(double v) { FamilyArgs a; a.tweedie_phi = v; return a; }
// std::nullopt leaves that initial value unset, so only the other one is checked.
FamilyArgs with_t(std::optional<double> nu, std::optional<double> sigma2) {
  FamilyArgs a;
  a.nu = nu;
  a.sigma2 = sigma2;
  return a;
}

// Message prefixes for the later checks on initial shape values. The offending value is appended
// as the entry prints it, e.g. inf, NaN, 0 or -1.
const std::string kInitTheta =
    "NegBin overdispersion init_theta must be a positive finite scalar (small \u03b8 \u2192 high variance, large "
    "\u03b8 \u2192 Poisson limit); got init_theta=";
const std::string kInitNu = "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu=";
const std::string kInitSigma2 = "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=";
const std::string kInitPhi = "Tweedie dispersion init_phi must be a positive finite scalar; got init_phi=";

// The order these cases pin is as follows. First, a case-sensitive name lookup, which escapes
// quotes and backslashes in the echo. Next, range checks on theta ≤ 0 (but not NaN or +inf), on p
// outside the open interval (1, 2) including NaN, on r and on tau. Then the design string. Then
// the init checks on theta, nu before sigma2, and phi. So theta = -inf beats "bogus", while theta
// = +inf loses to it. Arguments for other families are ignored.
INSTANTIATE_TEST_SUITE_P(
    Entry, EntryMessageTest,
    ::testing::Values(
        MessageCase{"CapitalisedNameIsUnknown", "Poisson", {}, "cr", invalid("unknown family \"Poisson\"" + kSupported)},
        MessageCase{"UnknownNameIsEscaped", "a\"b\\c", {}, "cr", invalid("unknown family \"a\\\"b\\\\c\"" + kSupported)},
        MessageCase{"UnknownFamilyBeforeBadDesign", "nope", {}, "CR", invalid("unknown family \"nope\"" + kSupported)},
        MessageCase{"NegbinThetaZero", "negbin", with_theta(0.0), "cr", invalid("negbin theta must be > 0; got theta=0")},
        MessageCase{"NbAliasThetaNegative", "nb", with_theta(-1.5), "cr", invalid("negbin theta must be > 0; got theta=-1.5")},
        MessageCase{"TweediePTwoBeforeDesign", "tweedie", with_p(2.0), "bogus", invalid("tweedie p must be in (1, 2); got tweedie_p=2")},
        MessageCase{"TwAliasPNaN", "tw", with_p(kNaN), "cr", invalid("tweedie p must be in (1, 2); got tweedie_p=NaN")},
        MessageCase{"TweedieGoodPThenDesign", "tweedie", with_p(1.5), "bogus", invalid("design must be 'cr', 're', or 'cr_stable'; got \"bogus\"")},
        MessageCase{"OcatWithoutRBeforeDesign", "ocat", {}, "bogus", invalid("family='ocat' requires r=K (number of ordered categories, K >= 3)")},
        MessageCase{"OcatRTwo", "ocat", with_r(2), "cr", invalid("ocat requires r >= 3, got r=2")},
        MessageCase{"OcatGoodRThenDesign", "ocat", with_r(4), "CR", invalid("design must be 'cr', 're', or 'cr_stable'; got \"CR\"")},
        MessageCase{"ElfTauOne", "elf", with_tau(1.0), "cr", invalid("elf/quantile tau must be in (0, 1); got tau=1")},
        MessageCase{"QuantileAliasTauNaN", "quantile", with_tau(kNaN), "cr", invalid("elf/quantile tau must be in (0, 1); got tau=NaN")},
        MessageCase{"CapitalisedDesign", "gaussian", {}, "CR", invalid("design must be 'cr', 're', or 'cr_stable'; got \"CR\"")},
        MessageCase{"NegbinThetaMinusInfEarly", "negbin", with_theta(-INFINITY), "bogus", invalid("negbin theta must be > 0; got theta=-inf")},
        MessageCase{"NegbinThetaInfAfterDesign", "negbin", with_theta(INFINITY), "bogus", invalid("design must be 'cr', 're', or 'cr_stable'; got \"bogus\"")},
        MessageCase{"NegbinThetaInf", "negbin", with_theta(INFINITY), "cr", invalid(kInitTheta + "inf")},
        MessageCase{"NegbinThetaNaN", "nb", with_theta(kNaN), "cr", invalid(kInitTheta + "NaN")},
        MessageCase{"TDistNuTwo", "tdist", with_t(2.0, std::nullopt), "cr", invalid(kInitNu + "2")},
        MessageCase{"TDistNuInf", "scat", with_t(INFINITY, std::nullopt), "cr", invalid(kInitNu + "inf")},
        MessageCase{"TDistNuBeforeSigma2", "tdist", with_t(1.0, -1.0), "cr", invalid(kInitNu + "1")},
        MessageCase{"TDistNuAfterDesign", "tdist", with_t(kNaN, std::nullopt), "bogus", invalid("design must be 'cr', 're', or 'cr_stable'; got \"bogus\"")},
        MessageCase{"TDistSigma2Zero", "tdist", with_t(2.5, 0.0), "cr", invalid(kInitSigma2 + "0")},
        MessageCase{"TDistSigma2Inf", "tdist", with_t(std::nullopt, INFINITY), "cr", invalid(kInitSigma2 + "inf")},
        MessageCase{"TDistSigma2NaN", "tdist", with_t(std::nullopt, kNaN), "cr", invalid(kInitSigma2 + "NaN")},
        MessageCase{"TweediePOne", "tweedie", with_p(1.0), "cr", invalid("tweedie p must be in (1, 2); got tweedie_p=1")},
        MessageCase{"TweediePhiZero", "tweedie", with_phi(0.0), "cr", invalid(kInitPhi + "0")},
        MessageCase{"TweediePhiInf", "tw", with_phi(INFINITY), "cr", invalid(kInitPhi + "inf")},
        MessageCase{"TweediePhiNaNAfterDesign", "tweedie", with_phi(kNaN), "bogus", invalid("design must be 'cr', 're', or 'cr_stable'; got \"bogus\"")},
        MessageCase{"OtherFamilyArgsIgnored", "poisson", with_theta(-1.0), "tp", invalid("design must be 'cr', 're', or 'cr_stable'; got \"tp\"")}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

// Negbin with theta = inf never reaches the response check.
TEST(Entry, ShapeArgumentsAreCheckedAfterTheRowsAndBeforeTheResponse) {
  // Row counts first, then the init_theta check, then the response.
  EXPECT_EQ(fit_message("negbin", with_theta(INFINITY), "cr", 40, 39),
            invalid("x and y must have the same number of rows; got x.nrows()=40, y.len()=39"));
  // A negative y at row 5 is reported only once theta and phi are acceptable. Tweedie with phi =
  // -1 stops at the phi check first.
  Data d(40, 40);
  d.y[5] = -2.0;
  auto theta_first = fit("negbin", d.x, d.y, std::nullopt, kDefaultK, "cr", with_theta(INFINITY));
  EXPECT_EQ(theta_first.error().display(), invalid(kInitTheta + "inf"));
  auto phi_first = fit("tweedie", d.x, d.y, std::nullopt, kDefaultK, "cr", with_phi(-1.0));
  EXPECT_EQ(phi_first.error().display(), invalid(kInitPhi + "-1"));
  auto response = fit("tw", d.x, d.y, std::nullopt, kDefaultK, "cr", {});
  // The alias tw still reports under the name Tweedie.
  EXPECT_EQ(response.error().display(), invalid("Tweedie requires y \u2265 0; got y=-2 at row 5"));
}

// An alias must give bitwise identical coefficients and shape parameters. Empty FamilyArgs must
// also be enough to fit each of these three families.
TEST(Entry, ShapeFamiliesFitByEveryName) {
  Data d(60, 60);
  for (const auto& [name, alias] : {std::pair{"negbin", "nb"}, std::pair{"tdist", "scat"}, std::pair{"tweedie", "tw"}}) {
    auto a = fit(name, d.x, d.y, std::nullopt, 6, "cr", {});
    auto b = fit(alias, d.x, d.y, std::nullopt, 6, "cr", {});
    ASSERT_TRUE(a.ok() && b.ok()) << name;
    EXPECT_EQ(a.value().beta, b.value().beta) << name;
    EXPECT_EQ(a.value().shape_params, b.value().shape_params) << name;
  }
}

// The design string is checked before the row counts.
TEST(Entry, BadDesignIsReportedBeforeRowMismatch) {
  EXPECT_EQ(fit_message("gaussian", {}, "bogus", 40, 39),
            invalid("design must be 'cr', 're', or 'cr_stable'; got \"bogus\""));
}

TEST(Entry, RowMismatchIsReportedAfterTheDesignIsBuilt) {
  EXPECT_EQ(fit_message("gaussian", {}, "cr", 40, 39),
            invalid("x and y must have the same number of rows; got x.nrows()=40, y.len()=39"));
  // The single-smooth pipelines make the same check themselves.
  EXPECT_EQ(fit_message("tdist", {}, "cr", 40, 39),
            invalid("x and y must have the same number of rows; got x.nrows()=40, y.len()=39"));
}

// A prior weight vector of length 12 against 40 rows of x must be refused, with both lengths in
// the message.
TEST(Entry, WeightLengthIsCheckedForSingleSmoothPipelines) {
  Data d(40, 40);
  const Vector w(12, 1.0);
  auto result = fit("negbin", d.x, d.y, VectorView(w), kDefaultK, "cr", {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            invalid("prior_weights length must match x rows; got weights.len()=12, x.nrows()=40"));
}

// k = 2 makes build_cr_design fail. fit must pass that error on with the same display text, not
// wrap it.
TEST(Entry, BuilderErrorsPassThroughUnchanged) {
  Data d(40, 40);
  auto direct = build_cr_design(d.x, 2);
  ASSERT_FALSE(direct.ok());
  auto through_fit = fit("gaussian", d.x, d.y, std::nullopt, 2, "cr", {});
  ASSERT_FALSE(through_fit.ok());
  EXPECT_EQ(through_fit.error().display(), direct.error().display());
}

// x with 40 rows and no columns is refused for each of the three design strings. The message names
// the design and column 0.
TEST(Entry, XWithoutColumnsIsRefusedBeforeAnyBuilderReadsIt) {
  const Matrix no_columns(40, 0);
  const Vector y(40, 1.0);
  for (const char* design : {"cr", "re", "cr_stable"}) {
    auto result = fit("gaussian", no_columns, y, std::nullopt, kDefaultK, design, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(),
              invalid("design \"" + std::string(design) + "\" reads column 0 of x, but x has no columns"));
  }
}

// k = 0 succeeds with the re design, so k is not validated for it.
TEST(Entry, ReDesignIgnoresK) {
  Data d(40, 40);
  auto result = fit("gaussian", d.x, d.y, std::nullopt, 0, "re", {});
  ASSERT_TRUE(result.ok()) << result.error().display();
}

// Alternating 0/1 responses fit by both names must give the same coefficients and a logit link.
// The dotted inverse.gaussian is accepted as well.
TEST(Entry, AliasesSelectTheSameFamily) {
  Data d(60, 60);
  for (std::size_t i = 0; i < d.y.size(); ++i) d.y[i] = static_cast<double>(i % 2);
  auto a = fit("binomial", d.x, d.y, std::nullopt, 6, "cr", {});
  auto b = fit("bernoulli", d.x, d.y, std::nullopt, 6, "cr", {});
  ASSERT_TRUE(a.ok()) << a.error().display();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a.value().beta, b.value().beta);
  EXPECT_EQ(a.value().link_kind, LinkKind::Logit);
  Data g(50, 50);
  auto c = fit("inverse.gaussian", g.x, g.y, std::nullopt, 6, "cr", {});
  auto e = fit("inverse_gaussian", g.x, g.y, std::nullopt, 6, "cr", {});
  ASSERT_TRUE(c.ok()) << c.error().display();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(c.value().beta, e.value().beta);
}

// ---- fit_additive ----

std::string additive_message(std::string_view family, const std::vector<TermSpec>& terms, std::size_t n_y = 40) {
  // x always has 40 rows; only y's length varies, so a mismatch can be provoked.
  Data d(40, n_y);
  auto result = fit_additive(family, d.x, d.y, terms, std::nullopt);
  if (result.ok()) return "<fit succeeded>";
  return result.error().display();
}

// An empty terms list is reported even before an unknown family name.
TEST(FitAdditive, EmptyListIsReportedBeforeTheFamily) {
  EXPECT_EQ(additive_message("no such family", {}), invalid("fit_additive: terms list must be non-empty"));
}

// fit_additive must give exactly fit's messages for an unknown capitalised name, p = 2 and ocat
// without r.
TEST(FitAdditive, FamilyNamesAndArgumentsAreCheckedAsFitChecksThem) {
  const std::vector<TermSpec> terms{CrTerm{0, 5}};
  EXPECT_EQ(additive_message("Gaussian", terms), fit_message("Gaussian", {}));
  FamilyArgs bad_p;
  bad_p.tweedie_p = 2.0;
  Data d(40, 40);
  auto tweedie = fit_additive("tweedie", d.x, d.y, terms, std::nullopt, {}, bad_p);
  ASSERT_FALSE(tweedie.ok());
  EXPECT_EQ(tweedie.error().display(), fit_message("tweedie", bad_p));
  auto ocat = fit_additive("ocat", d.x, d.y, terms, std::nullopt);
  ASSERT_FALSE(ocat.ok());
  EXPECT_EQ(ocat.error().display(), fit_message("ocat", {}));
}

// Column 7 does not exist in a one-column x, yet the bad family name is still reported first.
TEST(FitAdditive, FamilyIsReportedBeforeDesignErrors) {
  const std::vector<TermSpec> out_of_range{CrTerm{7, 5}};
  EXPECT_EQ(additive_message("Gaussian", out_of_range), fit_message("Gaussian", {}));
  // With a valid family the design error comes before the row-count check.
  const std::string design_error = additive_message("gaussian", out_of_range, 39);
  // The exact design message is left open. It only has to be an invalid-parameter error that comes
  // before the row check.
  EXPECT_EQ(design_error.find("x and y must have"), std::string::npos) << design_error;
  EXPECT_EQ(design_error.rfind("invalid parameter: ", 0), 0u) << design_error;
}

// Rows 40 against 39 are caught by the fitting driver, with the same text fit gives.
TEST(FitAdditive, RowCheckComesFromTheDriver) {
  EXPECT_EQ(additive_message("poisson", {CrTerm{0, 5}}, 39),
            invalid("x and y must have the same number of rows; got x.nrows()=40, y.len()=39"));
}

}  // namespace
}  // namespace zelvo
