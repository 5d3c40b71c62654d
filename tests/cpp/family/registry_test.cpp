/*
 * Tests the family registry and a few family computations. Each FamilyKind must have exactly one
 * registry row, and every canonical name and alias must resolve back to that same row. The tests
 * also check the error text for unknown names, the links of multi-predictor rows, and argument
 * checks that depend on their stage. Further tests cover decoding of fitted shape coordinates,
 * which families report no likelihood, and ordinal category probabilities.
 */
#include "family/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "family/family_math.hpp"

namespace zelvo {
namespace {

// Lists thirteen kinds; the size check below ties the registry to this list, so a kind added to
// the registry but not here fails the test.
constexpr FamilyKind kAllKinds[] = {
    FamilyKind::Gaussian, FamilyKind::Bernoulli, FamilyKind::Poisson, FamilyKind::QuasiPoisson,
    FamilyKind::QuasiBinomial, FamilyKind::Gamma, FamilyKind::InverseGaussian, FamilyKind::NegBin,
    FamilyKind::TDist, FamilyKind::Tweedie, FamilyKind::Ocat, FamilyKind::Elf, FamilyKind::GaussianLs,
};

TEST(FamilyRegistry, EveryKindHasOneRowAndEveryNameOneFamily) {
  EXPECT_EQ(family_rows().size(), std::size(kAllKinds));
  for (FamilyKind kind : kAllKinds) EXPECT_EQ(family_row(kind).kind, kind);
  std::set<std::string_view> names;
  for (const FamilyRow& row : family_rows()) {
    // Canonical names and aliases share one namespace; a false second from insert means a name is
    // used twice.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Compares addresses, so the lookup must return the registry's own row rather than an equal
    // copy.
    EXPECT_EQ(find_family(row.name), &row);
    for (std::string_view alias : row.aliases) {
      EXPECT_TRUE(names.insert(alias).second) << alias;
      EXPECT_EQ(find_family(alias), &row) << alias;
    }
  }
}

TEST(FamilyRegistry, UnknownNameListsTheCanonicalNamesInRowOrder) {
  // Lookup is case-sensitive: "Poisson" is refused even though "poisson" is a row name.
  const auto result = lookup_family("Poisson");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "unknown family \"Poisson\"; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, "
            "gamma, inverse_gaussian, negbin, tdist, tweedie, ocat, elf, gaussian_ls");
}

TEST(FamilyRegistry, PredictorLinksDescribeEveryLinearPredictor) {
  for (const FamilyRow& row : family_rows()) {
    // Every row has at least one linear predictor; a row with more must list its main link first
    // and use the MultiPredictor criterion.
    ASSERT_GE(row.num_predictors(), 1u) << row.name;
    if (row.num_predictors() > 1) {
      EXPECT_EQ(row.predictor_links[0], row.link) << row.name;
      EXPECT_EQ(row.criterion, CriterionKind::MultiPredictor) << row.name;
    }
  }
  EXPECT_EQ(family_row(FamilyKind::GaussianLs).num_predictors(), 2u);
  EXPECT_EQ(family_row(FamilyKind::GaussianLs).predictor_links[1], LinkKind::Log);
}

TEST(FamilyRegistry, ChecksRunAtTheirOwnStage) {
  // A NaN theta passes the check before the data (theta <= 0 is false) and
  // is refused by the finiteness check after the design.
  const FamilyRow& negbin = family_row(FamilyKind::NegBin);
  FamilyArgs args;
  args.theta = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(check_family_args(negbin, CheckStage::BeforeData, args).ok());
  const Status late = check_family_args(negbin, CheckStage::AfterDesign, args);
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().message().find("got init_theta=NaN"), std::string::npos) << late.error().message();
  // The t family checks nu before sigma2, both after the design.
  FamilyArgs t;
  t.nu = 1.0;
  t.sigma2 = -1.0;
  const FamilyRow& tdist = family_row(FamilyKind::TDist);
  EXPECT_TRUE(check_family_args(tdist, CheckStage::BeforeData, t).ok());
  // Only the nu message comes back, although sigma2 = -1 is also invalid.
  EXPECT_EQ(check_family_args(tdist, CheckStage::AfterDesign, t).error().message(),
            "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu=1");
}

TEST(FamilyRegistry, FittedShapeParametersDecodeAsTheFitDecodesThem) {
  FamilyArgs none;
  // Tweedie keeps the unclamped coordinate; the decoded power is clamped.
  const Vector tw = {std::log(0.5), 40.0};
  // The second coordinate, 40, lies far past the clamp, so the decoded power reads 1.95.
  const auto tweedie = fitted_family(family_row(FamilyKind::Tweedie), tw, 0.5, none);
  ASSERT_TRUE(tweedie.ok());
  EXPECT_EQ(tweedie.value().params, (Vector{1.95, 0.5}));
  // The expected cuts -1, 1, 2 are -1 followed by running sums of exp(log 2) = 2 and exp(0) = 1.
  const Vector theta = {std::log(2.0), 0.0};
  const auto ocat = fitted_family(family_row(FamilyKind::Ocat), theta, 1.0, none);
  ASSERT_TRUE(ocat.ok());
  EXPECT_EQ(ocat.value().params, (Vector{-1.0, 1.0, 2.0}));
  const auto names = reported_values(ocat.value());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2].name, "cut_3");
  // A quantile fit saved without (tau, lambda): lambda is sigma unless a positive one was given.
  FamilyArgs elf_args;
  elf_args.tau = 0.9;
  const auto elf = fitted_family(family_row(FamilyKind::Elf), Vector{}, 0.3, elf_args);
  ASSERT_TRUE(elf.ok());
  EXPECT_EQ(elf.value().params, (Vector{0.9, 0.3, 0.3}));
  // A fit that records (tau, lambda) is read from them, whatever the arguments say.
  const auto recorded = fitted_family(family_row(FamilyKind::Elf), Vector{0.25, 0.01}, 0.3, elf_args);
  ASSERT_TRUE(recorded.ok());
  // The tau and lambda come from the recorded vector (0.25, 0.01), and the middle entry is the
  // sigma argument 0.3.
  EXPECT_EQ(recorded.value().params, (Vector{0.25, 0.3, 0.01}));
  // A NegBin fit with no recorded shape coordinates is refused.
  const auto wrong = fitted_family(family_row(FamilyKind::NegBin), Vector{}, 2.0, none);
  EXPECT_FALSE(wrong.ok());
}

TEST(FamilyMath, QuasiFamiliesAndTheQuantileLossHaveNoLikelihood) {
  const Vector y = {1.0, 2.0};
  const Vector mu = {1.5, 1.5};
  for (FamilyKind kind : {FamilyKind::QuasiPoisson, FamilyKind::QuasiBinomial}) {
    EXPECT_FALSE(family_loglik(FamilyValue{kind, {}}, y, mu, std::nullopt, 1.0).has_value());
  }
  const FamilyValue elf{FamilyKind::Elf, {0.5, 1.0, 1.0}};
  EXPECT_FALSE(family_loglik(elf, y, mu, std::nullopt, 1.0).has_value());
  // With no likelihood for the quantile loss, deviance residuals are refused too.
  EXPECT_FALSE(deviance_residuals(elf, y, mu, std::nullopt).ok());
  EXPECT_TRUE(family_loglik(FamilyValue{FamilyKind::Poisson, {}}, y, mu, std::nullopt, 1.0).has_value());
}

TEST(FamilyMath, OrdinalProbabilitiesSumToOneAndGiveTheLikelihood) {
  const FamilyValue ocat{FamilyKind::Ocat, {-1.0, 0.5, 2.0}};
  // Values of -30 and 30 push almost all mass into the first and last categories, which tests the
  // sum at the extremes.
  const Vector eta = {-30.0, 0.0, 1.3, 30.0};
  const auto probs = category_probabilities(ocat, eta);
  ASSERT_TRUE(probs.ok());
  const Matrix& p = probs.value();
  // Three cuts give four categories.
  ASSERT_EQ(p.cols(), 4u);
  for (std::size_t i = 0; i < eta.size(); ++i) {
    double total = 0.0;
    for (std::size_t k = 0; k < 4; ++k) total += p(i, k);
    EXPECT_NEAR(total, 1.0, 1e-15) << "row " << i;
  }
  const Vector y = {1.0, 2.0, 3.0, 4.0};
  const double ll = *family_loglik(ocat, y, eta, std::nullopt, 1.0);
  // A response of k selects column k - 1, so row i with y = i + 1 reads the diagonal entry.
  const double expected = std::log(p(0, 0)) + std::log(p(1, 1)) + std::log(p(2, 2)) + std::log(p(3, 3));
  EXPECT_NEAR(ll, expected, 1e-12 * std::fabs(expected));
}

}  // namespace
}  // namespace zelvo
