// Fits with two linear predictors (Gaussian location-scale): the inner fit
// is stationary, the REML gradient agrees with differences of the criterion
// value, and the saved frame round-trips while frames of one-predictor fits
// keep their members.
#include "fit/multi_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "design/term_spec.hpp"
#include "fit/entry.hpp"
#include "fit/fit_typed.hpp"
#include "fit/persistence.hpp"
#include "fit/predict.hpp"

namespace zelvo {
namespace {

// Simulated data: a single covariate column in x, with one response entry in y per row.
struct LsData {
  Matrix x;
  Vector y;
};

// mean sin(2 pi x), log sd -1 + 1.5 x.
LsData heteroscedastic(std::size_t n, unsigned seed) {
  // The generator is seeded and draws a uniform and then a normal for each row, so each (n, seed)
  // pair gives the same data on every run; changing that order changes every test's data.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  LsData d{Matrix(n, 1), Vector(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double x = unif(gen);
    d.x(i, 0) = x;
    // The noise sd is exp(-1 + 1.5 x): about 0.37 at x = 0 and about 1.65 at x = 1. A second
    // predictor for the spread therefore has a real trend to find.
    d.y[i] = std::sin(2.0 * M_PI * x) + std::exp(-1.0 + 1.5 * x) * normal(gen);
  }
  return d;
}

// Everything a joint fit needs: the context of the stacked design, the layout that maps
// coefficients to predictors, and the location-scale family.
struct JointProblem {
  FitContext ctx;
  MultiLayout layout;
  GaussianLs family;
};

// Builds one cubic regression spline basis on column 0 for each predictor, stacks them, and sets
// the family's sigma floor.
JointProblem joint_problem(const LsData& d) {
  std::vector<Design> designs;
  // Basis sizes: k = 8 for the first predictor and k = 6 for the second.
  for (std::size_t k : {8u, 6u}) {
    auto built = build_additive_design(d.x, std::vector<TermSpec>{CrTerm{0, k}});
    // This uses EXPECT_TRUE because gtest's ASSERT macros return from the enclosing function, and
    // that only compiles in a function returning void.
    EXPECT_TRUE(built.ok());
    designs.push_back(std::move(built.value()));
  }
  JointProblem out;
  // joint_design fills out.layout while it stacks the per-predictor designs. The layout is
  // therefore complete before the context is built from the stacked design.
  Design joint = joint_design(designs, out.layout);
  out.ctx = context_from_design(joint, d.y, std::nullopt, std::nullopt);
  // The floor is a fixed fraction of the response sd, so it scales with the units of y.
  out.family.sigma_floor = kSigmaFloorFraction * response_sd(d.y);
  return out;
}

// rho is held fixed, one entry per penalty, so only the inner Newton fit runs and its end point
// can be checked directly.
TEST(MultiFit, InnerFitIsStationaryAndFactorsTheObservedHessian) {
  const JointProblem jp = joint_problem(heteroscedastic(300, 11));
  const Vector rho{1.0, 3.0};
  auto fit = multi_newton_fit(jp.ctx, jp.layout, jp.family, rho);
  ASSERT_TRUE(fit.ok());
  EXPECT_TRUE(fit.value().converged);
  Vector grad;
  Matrix hess;
  // The gradient and Hessian of the unpenalised part are recomputed at the returned eta,
  // independently of the fit's own last step.
  multi_detail::gradient_and_hessian(jp.ctx, jp.layout, jp.family, fit.value().eta, grad, hess);
  // Combines the penalties with the rho weights into one square matrix sized to the coefficient
  // vector. Adding S beta to the gradient gives the penalised gradient.
  const Matrix s = penalty_sum(jp.ctx.penalties, rho, grad.size());
  const Vector sb = mat_vec(s, fit.value().beta);
  // worst is the largest entry of the penalised gradient. size is the largest penalty term, used
  // to scale the tolerance so that large coefficients do not cause spurious failures.
  double worst = 0.0, size = 0.0;
  for (std::size_t j = 0; j < grad.size(); ++j) {
    worst = std::max(worst, std::fabs(grad[j] + sb[j]));
    size = std::max(size, std::fabs(sb[j]));
  }
  // Converged Newton: the gradient is rounding-sized against its parts.
  EXPECT_LT(worst, 1e-8 * (1.0 + size)) << "max |dP/dbeta| " << worst;
  // The factor is of the unridged observed penalised Hessian.
  const Matrix& l = fit.value().hessian_chol;
  // L Lᵀ must rebuild hess + S entry by entry. This shows that the stored factor carries no extra
  // ridge.
  const Matrix llt = mat_mul(l, transpose(l));
  for (std::size_t i = 0; i < llt.rows(); ++i)
    for (std::size_t j = 0; j < llt.cols(); ++j) EXPECT_NEAR(llt(i, j), hess(i, j) + s(i, j), 1e-8 * (1 + std::fabs(llt(i, j))));
}

// Checks each gradient component at three rho points, from balanced to strongly unequal smoothing.
TEST(MultiFit, RemlGradientMatchesDifferencesOfTheValue) {
  const JointProblem jp = joint_problem(heteroscedastic(250, 5));
  for (const Vector& rho : {Vector{0.0, 0.0}, Vector{2.5, -1.0}, Vector{-1.0, 4.0}}) {
    auto at = multi_reml_score(jp.ctx, jp.layout, jp.family, rho);
    ASSERT_TRUE(at.ok());
    // h = 1e-4: truncation ~ h^2 V''' and inner-fit noise ~ 1e-12 / h stay far below 1e-5.
    constexpr double h = 1e-4;
    for (std::size_t k = 0; k < rho.size(); ++k) {
      Vector up = rho, down = rho;
      up[k] += h;
      down[k] -= h;
      // Central difference (V(rho + h e_k) − V(rho − h e_k)) / 2h. Each call reruns the inner fit
      // from the start.
      const double fd = (multi_reml_score(jp.ctx, jp.layout, jp.family, up).value().value -
                         multi_reml_score(jp.ctx, jp.layout, jp.family, down).value().value) /
                        (2 * h);
      // The tolerance is relative to the size of the difference, with an absolute floor of 1e-5
      // when fd is near zero.
      EXPECT_NEAR(at.value().gradient[k], fd, 1e-5 * (1.0 + std::fabs(fd))) << "rho " << rho[0] << "," << rho[1]
                                                                            << " component " << k;
    }
  }
}

// End to end through fit_multi: term lists of sizes 8 and 5 give 13 coefficients.
TEST(MultiFit, FrameRoundTripsAndOnePredictorFramesHaveNoExtraMember) {
  const LsData d = heteroscedastic(200, 3);
  const std::vector<std::vector<TermSpec>> terms{{CrTerm{0, 8}}, {CrTerm{0, 5}}};
  auto fit = fit_multi("gaussian_ls", d.x, d.y, terms, std::nullopt);
  ASSERT_TRUE(fit.ok()) << fit.error().message();
  EXPECT_EQ(num_linear_predictors(fit.value()), 2u);
  // The second predictor owns coefficients [8, 13): 8 from the first list, then 5 from the second.
  EXPECT_EQ(predictor_coef_range(fit.value(), 1).value(), std::make_pair(std::size_t{8}, std::size_t{13}));
  const auto frame = serialize(fit.value()).value();
  // The body is the JSON text after the fixed-length header.
  const std::string body(frame.begin() + kHeaderLen, frame.end());
  EXPECT_NE(body.find("\"extra_predictors\":[{\"kind\":\"additive\""), std::string::npos);
  auto back = deserialize(frame.data(), frame.size());
  ASSERT_TRUE(back.ok());
  // Re-saving the loaded fit must give the same bytes, not just equal fields.
  EXPECT_EQ(serialize(back.value()).value(), frame);
  EXPECT_EQ(back.value().extra_predictors, fit.value().extra_predictors);

  // Dropping the extra predictor leaves beta wider than the predictor.
  std::string cut = body.substr(0, body.find(",\"extra_predictors\"")) + "}";
  std::vector<std::uint8_t> short_frame(frame.begin(), frame.begin() + kHeaderLen);
  short_frame.insert(short_frame.end(), cut.begin(), cut.end());
  const std::uint64_t len = cut.size();
  // Rewrites the 8 little-endian length bytes at offsets 9..16 so the header matches the shortened
  // body.
  for (int i = 0; i < 8; ++i) short_frame[9 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  auto refused = deserialize(short_frame.data(), short_frame.size());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("beta has 13 entries but the predictor builds 8 columns"), std::string::npos);

  // A single-predictor fit with the first term list must leave the member out entirely, not write
  // it empty.
  auto single = fit_additive("gaussian", d.x, d.y, terms[0], std::nullopt);
  ASSERT_TRUE(single.ok());
  const auto single_frame = serialize(single.value()).value();
  EXPECT_EQ(std::string(single_frame.begin(), single_frame.end()).find("extra_predictors"), std::string::npos);
}

// Each refusal is checked by its full message text.
TEST(MultiFit, RefusesWrongListsOffsetsAndResponsesWithoutSpread) {
  const LsData d = heteroscedastic(50, 1);
  const std::vector<TermSpec> one{CrTerm{0, 5}};
  // Returns "<fitted>" on success, so an input that is wrongly accepted shows up in the EXPECT_EQ
  // diff.
  const auto message = [&](auto result) { return result.ok() ? std::string("<fitted>") : result.error().message(); };
  EXPECT_EQ(message(fit_multi("gaussian_ls", d.x, d.y, {one}, std::nullopt)),
            "family \"gaussian_ls\" has 2 linear predictors: give one term list per predictor, 2 lists; got 1");
  // fit_additive with a two-predictor family gives the same message as fit_multi with too few
  // lists.
  EXPECT_EQ(message(fit_additive("gaussian_ls", d.x, d.y, one, std::nullopt)),
            "family \"gaussian_ls\" has 2 linear predictors: give one term list per predictor, 2 lists; got 1");
  EXPECT_EQ(message(fit_multi("poisson", d.x, d.y, {one, one}, std::nullopt)),
            "family \"poisson\" has one linear predictor: give one term list, not a list of lists");
  // An offset of all ones is refused for this family, whatever its values.
  const Vector offset(50, 1.0);
  FitOptions with_offset;
  with_offset.offset = VectorView(offset);
  EXPECT_EQ(message(fit_multi("gaussian_ls", d.x, d.y, {one, one}, std::nullopt, with_offset)),
            "family \"gaussian_ls\" takes no offset; leave offset out (or add the known part to y)");
  // A constant response (every y equals 2.5) leaves no spread to model.
  const Vector flat(50, 2.5);
  EXPECT_EQ(message(fit_multi("gaussian_ls", d.x, flat, {one, one}, std::nullopt)),
            "the gaussian_ls family models the spread of y, but every y equals 2.5; give a response that varies");
}

}  // namespace
}  // namespace zelvo
