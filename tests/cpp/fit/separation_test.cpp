// Binary fits whose classes one term separates are refused, naming the term;
// fits of overlapping classes are not.
#include "fit/separation.hpp"

#include <gtest/gtest.h>

#include "fit/fit_typed.hpp"

#include "design/design.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "fit/entry.hpp"

namespace zelvo {
namespace {

// Column 0 a smooth-looking covariate unrelated to y, column 1 the
// covariate whose sign decides y (a threshold at 0.5), column 2 noise that
// only overlaps the classes.
struct SeparatedData {
  explicit SeparatedData(std::size_t n = 120) : x(n, 3), y(n) {
    for (std::size_t i = 0; i < n; ++i) {
      const double t = (static_cast<double>(i) + 0.5) / static_cast<double>(n);
      x(i, 0) = std::fmod(0.37 + 7.31 * t, 1.0);
      x(i, 1) = std::fmod(0.11 + 3.77 * t, 1.0);
      x(i, 2) = std::fmod(0.53 + 5.13 * t, 1.0);
      y[i] = x(i, 1) > 0.5 ? 1.0 : 0.0;
    }
  }
  Matrix x;
  Vector y;
};

// A model matrix: a column of ones, then the given columns.
Matrix with_intercept(const std::vector<Vector>& columns) {
  Matrix x(columns.front().size(), columns.size() + 1, 1.0);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    for (std::size_t i = 0; i < x.rows(); ++i) x(i, j + 1) = columns[j][i];
  }
  return x;
}

struct SeparationCase {
  std::string name;
  std::vector<TermSpec> terms;
  std::string who;      // how the message names the separating term
  std::string remedy;   // the remedy that fits the term
};

class SeparatedFitTest : public ::testing::TestWithParam<SeparationCase> {};

TEST_P(SeparatedFitTest, IsRefusedNamingTheTerm) {
  const SeparationCase& c = GetParam();
  const SeparatedData d;
  const Result<FittedGam> separated = fit_additive("binomial", d.x, d.y, c.terms, std::nullopt);
  ASSERT_FALSE(separated.ok()) << "a separated fit was returned";
  EXPECT_EQ(separated.error().kind(), ZelvoError::Kind::NonFiniteResult);
  const std::string text = separated.error().message();
  EXPECT_NE(text.find("perfectly separated: " + c.who + " alone"), std::string::npos) << text;
  EXPECT_NE(text.find(c.remedy), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Terms, SeparatedFitTest,
    ::testing::Values(
        // The parametric case used to come back as a converged fit.
        SeparationCase{"ParametricBesideASmooth", {CrTerm{0, 6}, LinearTerm{1}}, "term 1", "leave it out"},
        SeparationCase{"ParametricAlone", {LinearTerm{2}, LinearTerm{1}}, "term 1", "leave it out"},
        SeparationCase{"SmoothBesideASmooth", {CrTerm{0, 6}, CrTerm{1, 6}}, "term 1", "sp="},
        SeparationCase{"SmoothBesideParametric", {LinearTerm{2}, CrTerm{1, 6}}, "term 1", "sp="}),
    [](const ::testing::TestParamInfo<SeparationCase>& info) { return info.param.name; });

TEST(SeparatedFit, TheSingleSmoothEntryNamesTheSmooth) {
  const SeparatedData d;
  const Matrix x1 = [&] {
    Matrix m(d.x.rows(), 1);
    for (std::size_t i = 0; i < d.x.rows(); ++i) m(i, 0) = d.x(i, 1);
    return m;
  }();
  const Result<FittedGam> single = fit("binomial", x1, d.y, std::nullopt, 8, "cr", FamilyArgs{});
  ASSERT_FALSE(single.ok());
  EXPECT_NE(single.error().message().find("the smooth alone"), std::string::npos) << single.error().message();
  EXPECT_NE(single.error().message().find("sp="), std::string::npos);
}

// From 2^15 rows a single smooth is fitted without a model matrix; the
// separation is found through the passes and refused with the same message
// as the in-memory design gives, and noisy classes still fit.
TEST(SeparatedFit, TheLargeSingleSmoothRouteRefusesAsTheHeldDesignDoes) {
  const std::size_t n = (std::size_t{1} << 15) + 100;
  Matrix x(n, 1);
  Vector y(n), noisy(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = static_cast<double>((i * 7919) % n) / static_cast<double>(n);
    y[i] = x(i, 0) > 0.6 ? 1.0 : 0.0;
    noisy[i] = (i % 7 == 0) ? 1.0 - y[i] : y[i];
  }
  const Result<FittedGam> routed = fit("binomial", x, y, std::nullopt, 8, "cr", FamilyArgs{});
  ASSERT_FALSE(routed.ok());
  EXPECT_NE(routed.error().message().find("perfectly separated"), std::string::npos) << routed.error().message();
  Result<Design> built = build_cr_design(x.view(), 8);
  ASSERT_TRUE(built.ok());
  const Result<FittedGam> held = fit_typed(StandardFamily::Bernoulli, std::move(built).value(), n, VectorView(y),
                                           std::nullopt, FitOptions{});
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(routed.error().message(), held.error().message());
  EXPECT_TRUE(fit("binomial", x, noisy, std::nullopt, 8, "cr", FamilyArgs{}).ok());
}

// Overlapping classes: a column that decides y for most rows, a tenth of
// them flipped, fits as before.
TEST(SeparatedFit, OverlappingClassesFit) {
  SeparatedData d;
  for (std::size_t i = 0; i < d.y.size(); i += 10) d.y[i] = 1.0 - d.y[i];
  const Result<FittedGam> overlapping =
      fit_additive("binomial", d.x, d.y, {CrTerm{0, 6}, LinearTerm{1}}, std::nullopt);
  ASSERT_TRUE(overlapping.ok()) << overlapping.error().display();
}

TEST(SeparatingTerm, FindsTheTermWhosePartSplitsTheClasses) {
  // Intercept, then two one-column terms: column 1 overlaps, column 2
  // splits (negatively: every 1 below every 0).
  const Matrix x = with_intercept({{0.3, 0.1, 0.9, 0.5, 0.7, 0.2}, {4.0, 5.0, 6.0, 1.0, 2.0, 3.0}});
  const Vector y{0, 0, 0, 1, 1, 1};
  const std::vector<TermColumns> terms{{1, 2}, {2, 3}};
  EXPECT_EQ(separating_term(x, y, std::nullopt, Vector{0.0, 1.0, 1.0}, terms), std::optional<std::size_t>(1));
  EXPECT_EQ(separating_term(x, y, std::nullopt, Vector{0.0, 1.0, 0.0}, terms), std::nullopt);
  // A row of weight zero on the wrong side does not count.
  Vector flipped = y;
  flipped[2] = 1.0;
  EXPECT_EQ(separating_term(x, flipped, std::nullopt, Vector{0.0, 1.0, 1.0}, terms), std::nullopt);
  EXPECT_EQ(separating_term(x, flipped, Vector{1, 1, 0, 1, 1, 1}, Vector{0.0, 1.0, 1.0}, terms),
            std::optional<std::size_t>(1));
}

// A parametric column splits the classes with ties allowed (a 0/1 dummy
// whose 1 rows are all of one class); a penalised term's column does not
// count, nor does a column whose classes interleave.
TEST(SplittingParametricTerm, TiesAtTheThresholdCount) {
  const Vector dummy{0, 0, 0, 0, 1, 1};
  const Matrix x = with_intercept({{0.2, 0.9, 0.4, 0.1, 0.5, 0.3}, dummy, dummy});
  const Vector y{0, 0, 1, 1, 1, 1};
  const std::vector<TermColumns> terms{{1, 2}, {2, 3}, {3, 4}};
  Matrix on_last(4, 4, 0.0);
  on_last(3, 3) = 1.0;
  EXPECT_EQ(splitting_parametric_term(x, y, std::nullopt, {terms[0], terms[2]}, {on_last}), std::nullopt);
  EXPECT_EQ(splitting_parametric_term(x, y, std::nullopt, terms, {on_last}), std::optional<std::size_t>(1));
  // Row 4 of class 0 breaks the split.
  Vector broken = y;
  broken[4] = 0.0;
  EXPECT_EQ(splitting_parametric_term(x, broken, std::nullopt, terms, {on_last}), std::nullopt);
}

TEST(SeparationExtent, NeedsEveryRowOnItsSide) {
  const Vector y{0, 1, 0, 1};
  EXPECT_EQ(separation_extent(y, std::nullopt, Vector{-25.0, 30.0, -0.5, 0.4}), std::optional<double>(30.0));
  EXPECT_EQ(separation_extent(y, std::nullopt, Vector{-25.0, 30.0, 0.5, 0.4}), std::nullopt);  // a row misplaced
  EXPECT_EQ(separation_extent(Vector{0, 1, 0.5, 1}, std::nullopt, Vector{-25.0, 30.0, -0.5, 0.4}), std::nullopt);
}

// An unpenalised term that splits the classes is separation at any extent;
// otherwise only fitted probabilities pressed against 0 and 1 are.
TEST(FitIsSeparated, AnUnpenalisedSplitOrAnExtremeLinearPredictor) {
  EXPECT_TRUE(fit_is_separated(3.0, SeparatingTerm{1, false}));
  EXPECT_FALSE(fit_is_separated(3.0, SeparatingTerm{1, true}));
  EXPECT_FALSE(fit_is_separated(3.0, std::nullopt));
  EXPECT_TRUE(fit_is_separated(25.0, SeparatingTerm{1, true}));
  EXPECT_TRUE(fit_is_separated(25.0, std::nullopt));
}

}  // namespace
}  // namespace zelvo
