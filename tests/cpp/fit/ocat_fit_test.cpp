// The ordered-categorical pipeline: its checks in order with their messages,
// the assembled record against a refit done by hand at the returned point,
// and recovery of known cut points.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "design/term_spec.hpp"
#include "family/ocat_fixtures.hpp"
#include "fit/ocat_fit.hpp"
#include "inner/engine_support.hpp"
#include "inner/full_newton.hpp"
#include "numerics/linalg.hpp"
#include "score/shape_aware.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

// NaN used as a response value to check how NaN is reported.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ordered-category data: two covariate columns and a response holding categories 1..R as doubles.
struct OcatData {
  Matrix x;  // column 0 the covariate, column 1 a second one for two-term designs
  Vector y;
};

// y from R categories with log gaps theta around eta = 0.3 + 1.5 sin(2 pi x).
OcatData ocat_data(std::size_t n, std::size_t n_cats, const Vector& theta, std::uint32_t seed) {
  // x2 uses seed + 7 and the category draw uses seed + 1, so the three random streams differ.
  const Vector x = uniform_x(n, seed);
  const Vector x2 = uniform_x(n, seed + 7);
  Vector eta(n);
  for (std::size_t i = 0; i < n; ++i) eta[i] = 0.3 + 1.5 * smooth_truth(x[i], 0);
  // The family is given the true log gaps. For 4 categories theta has n_cats − 2 = 2 entries.
  OcatData d{Matrix(n, 2), simulate_categories(Ocat(n_cats, theta), eta, seed + 1)};
  for (std::size_t i = 0; i < n; ++i) {
    d.x(i, 0) = x[i];
    d.x(i, 1) = x2[i];
  }
  return d;
}

// One refusal case. request holds n_cats and an optional init_theta. n_y truncates y. y_changes
// overwrites single rows. two_terms switches to a two-smooth design. message is the exact expected
// text.
struct CheckCase {
  std::string name;
  OcatRequest request;
  std::size_t n_y = 60;
  std::vector<std::pair<std::size_t, double>> y_changes;
  std::optional<Vector> weights;
  bool two_terms = false;
  std::string message;
};

class OcatChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(OcatChecks, FirstFailureInOrder) {
  const CheckCase& c = GetParam();
  // Every case starts from the same 60-row, 4-category data, so the row indices in y_changes and
  // the weight helpers refer to the same rows.
  const OcatData d = ocat_data(60, 4, {0.0, 0.0}, 5);
  Vector y(d.y.begin(), d.y.begin() + static_cast<std::ptrdiff_t>(c.n_y));
  for (const auto& [row, value] : c.y_changes) y[row] = value;
  // The single design uses build_cr_design with 6. The two-term design puts a 5-basis smooth on
  // each covariate column.
  auto design = c.two_terms ? build_additive_design(d.x, {CrTerm{0, 5}, CrTerm{1, 5}}) : build_cr_design(d.x, 6);
  ASSERT_TRUE(design.ok());
  std::optional<VectorView> w;
  if (c.weights) w = VectorView(*c.weights);
  // The row count passed is always 60, the x rows. A shortened y is then caught by the first
  // check.
  auto fit = fit_ocat(c.request, std::move(design).value(), 60, y, w);
  ASSERT_FALSE(fit.ok()) << "expected: " << c.message;
  // Every check in the sequence reports InvalidParameter.
  EXPECT_EQ(fit.error().kind(), ZelvoError::Kind::InvalidParameter);
  EXPECT_EQ(fit.error().message(), c.message);
}

// Rows 0, 1, 2, ... of the fixture hold categories spread over 1 ... 4; the
// weights below zero out every row of category 2.
Vector weights_without_category(std::size_t category) {
  // Rebuilds the fixture with the same arguments as the test, so the zeroed rows match.
  const OcatData d = ocat_data(60, 4, {0.0, 0.0}, 5);
  Vector w(60, 1.0);
  for (std::size_t i = 0; i < 60; ++i) {
    if (d.y[i] == static_cast<double>(category)) w[i] = 0.0;
  }
  return w;
}

// Recodes every category-3 row to 4, so category 3 is absent while 4 remains.
std::vector<std::pair<std::size_t, double>> no_category_three() {
  const OcatData d = ocat_data(60, 4, {0.0, 0.0}, 5);
  std::vector<std::pair<std::size_t, double>> changes;
  for (std::size_t i = 0; i < 60; ++i) {
    if (d.y[i] == 3.0) changes.emplace_back(i, 4.0);
  }
  return changes;
}

// Shared prefix; each case appends the offending value and the first row that holds it.
const std::string kResponse = "Ocat requires y to be an integer in 1..=4; got y=";

// Several cases carry more than one fault on purpose. RowCountFirst also has y = 0 at row 3, and
// NCatsBeforeResponse also has one. ThetaLengthBeforeTerms uses two terms. In each, only the
// earliest check may speak. ResponseZero has bad rows 5 and 9 and must report row 5. HugeR names
// category 5, the first empty one, because the data hold only 1..4.
INSTANTIATE_TEST_SUITE_P(
    Ocat, OcatChecks,
    ::testing::Values(
        CheckCase{"RowCountFirst", {2, {}}, 59, {{3, 0.0}}, {}, true,
                  "x and y must have the same number of rows; got x.nrows()=60, y.len()=59"},
        CheckCase{"WeightLength", {2, {}}, 60, {}, Vector(3, 1.0), false,
                  "prior_weights length must match x rows; got weights.len()=3, x.nrows()=60"},
        CheckCase{"NCatsBeforeResponse", {2, {}}, 60, {{3, 0.0}}, {}, true,
                  "Ocat requires n_cats \u2265 3 (\u2264 2 levels collapses to Bernoulli \u2014 use bernoulli_logit "
                  "instead); got n_cats=2"},
        CheckCase{"ResponseZero", {4, {}}, 60, {{5, 0.0}, {9, 7.0}}, {}, true, kResponse + "0 at row 5"},
        CheckCase{"ResponseAboveR", {4, {}}, 60, {{7, 5.0}}, {}, false, kResponse + "5 at row 7"},
        CheckCase{"ResponseNaN", {4, {}}, 60, {{2, kNaN}}, {}, false, kResponse + "NaN at row 2"},
        CheckCase{"ResponseRoundsOutside", {4, {}}, 60, {{4, 4.5}}, {}, false, kResponse + "4.5 at row 4"},
        CheckCase{"ThetaLengthBeforeTerms", {4, Vector{0.0, 0.0, 0.0}}, 60, {}, {}, true,
                  "Ocat init_theta length must equal n_cats - 2 = 2 (log-gap thresholds between adjacent "
                  "categories above the first); got 3"},
        CheckCase{"EmptyCategory", {4, {}}, 60, no_category_three(), {}, false,
                  "Ocat category 3 of 1..=4 has no observations with non-zero weight; the cut points around it "
                  "cannot be estimated (recode y to consecutive categories or lower r)"},
        CheckCase{"CategoryOnlyWithZeroWeight", {4, {}}, 60, {}, weights_without_category(2), false,
                  "Ocat category 2 of 1..=4 has no observations with non-zero weight; the cut points around it "
                  "cannot be estimated (recode y to consecutive categories or lower r)"},
        CheckCase{"HugeRIsRefusedWithoutAllocating", {1000000000000ULL, {}}, 60, {}, {}, false,
                  "Ocat category 5 of 1..=1000000000000 has no observations with non-zero weight; the cut points "
                  "around it cannot be estimated (recode y to consecutive categories or lower r)"}),
    [](const auto& info) { return info.param.name; });

// The record against the pieces recomputed at the returned point: a fresh
// full-Newton fit at (rho, theta) and the joint criterion there.
TEST(OcatFit, AssemblyMatchesARefitAtTheEstimate) {
  // 500 rows with unequal true gaps and an 8-basis smooth.
  const OcatData d = ocat_data(500, 4, {0.2, -0.3}, 11);
  auto design = build_cr_design(d.x, 8);
  ASSERT_TRUE(design.ok());
  // The context is made before the design is moved into fit_ocat, so the refit below uses the same
  // design.
  const FitContext ctx = make_context(design.value(), d.y);
  auto fit = fit_ocat({4, {}}, std::move(design).value(), 500, d.y, std::nullopt);
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  const FittedGam& g = fit.value();
  EXPECT_TRUE(g.converged);
  // Scale is fixed at 1 and the link is Identity for this family.
  EXPECT_EQ(g.scale, 1.0);
  EXPECT_EQ(g.link_kind, LinkKind::Identity);
  ASSERT_EQ(g.shape_params.size(), 2u);
  ASSERT_EQ(g.rho.size(), 1u);
  // lambda must be exactly exp(rho), with no rounding from another route.
  EXPECT_EQ(g.lambda[0], std::exp(g.rho[0]));
  EXPECT_EQ(g.n, 500u);
  // With one smooth term, the term's edf is the total less 1.
  EXPECT_NEAR(g.edf_per_term[0], g.edf_total - 1.0, 1e-8);

  FitContext refit_ctx = ctx;
  // The refit gets its own inner settings. beta is still compared with exact equality below, so
  // the refit must land on the same bits.
  refit_ctx.inner_settings = InnerSettings{50, 1e-9};
  const Ocat family(4, g.shape_params);
  auto refit = full_newton(refit_ctx, family, g.rho);
  ASSERT_TRUE(refit.ok());
  for (std::size_t j = 0; j < g.beta.size(); ++j) EXPECT_EQ(g.beta[j], refit.value().beta[j]);
  // vcov must be the inverse of the penalised Hessian rebuilt from the refit's Cholesky factor.
  EXPECT_LT(max_abs_diff(g.vcov, spd_inverse(refit.value().hessian_chol)), 1e-12);

  // The joint criterion is evaluated at w, which stacks rho and the two shape parameters in that
  // order. reml_value must match it to a relative 1e-9.
  const ShapeAwareScore<Ocat> score(refit_ctx, Ocat(4, {0.0, 0.0}));
  const Vector w{g.rho[0], g.shape_params[0], g.shape_params[1]};
  auto value = score.value(w);
  ASSERT_TRUE(value.ok());
  EXPECT_NEAR(g.reml_value, value.value(), 1e-9 * std::fabs(value.value()));
}

TEST(OcatFit, RecoversCutPointsAndLocation) {
  // True log gaps: log(0.8) for the first and 0.3 for the second.
  const Vector theta{std::log(0.8), 0.3};
  const OcatData d = ocat_data(2000, 4, theta, 23);
  auto design = build_cr_design(d.x, 10);
  ASSERT_TRUE(design.ok());
  // With no init_theta the fit chooses its own start for the gaps.
  auto fit = fit_ocat({4, {}}, std::move(design).value(), 2000, d.y, std::nullopt);
  ASSERT_TRUE(fit.ok()) << fit.error().display();
  const FittedGam& g = fit.value();
  EXPECT_TRUE(g.converged);
  // About three standard deviations of the estimates at this n (0.05-0.06 in a simulation over seeds).
  for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(g.shape_params[j], theta[j], 0.18) << "theta " << j;
}

}  // namespace
}  // namespace zelvo
