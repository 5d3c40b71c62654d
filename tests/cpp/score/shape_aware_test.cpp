// The joint smoothing and shape criterion and the shape-aware fit driver:
// the joint vectors and their decoding, the gradient over several penalties, the
// frozen-fit gradient, the covariance each family reports (checked against a
// dense inverse built from the fitted means), and recovery of known shapes
// in simulation.
#include "score/shape_aware.hpp"

#include <gtest/gtest.h>

#include <string>

#include "design/term_spec.hpp"
#include "family/negbin.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "fit/shape_fit.hpp"
#include "outer/outer.hpp"
#include "score/shape_fixtures.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

template <class F>
FittedGam fit_or_die(const F& family, const Vector& x, const Vector& y) {
  auto gam = fit_shape_aware(family, cr_design(x, 10), x.size(), VectorView(y), std::nullopt);
  if (!gam.ok()) throw std::runtime_error(gam.error().display());
  return std::move(gam).value();
}

TEST(ShapeAwareScore, StartsAtTheFamilyCoordinates) {
  const Vector x = uniform_x(50, 1);
  const Vector y(50, 1.0);
  const ShapeAwareScore<NegBin> nb(make_context(cr_design(x, 6), y), NegBin{2.0});
  EXPECT_EQ(nb.initial_vector(), (Vector{0.0, std::log(2.0)}));
  const ShapeAwareScore<TDist> t(make_context(cr_design(x, 6), y), TDist{2.5, 1.0});
  EXPECT_EQ(t.initial_vector(), (Vector{0.0, 0.0, std::log(0.5)}));
  const ShapeAwareScore<Tweedie> tw(make_context(cr_design(x, 6), y), Tweedie{1.5, 3.0});
  EXPECT_EQ(tw.initial_vector(), (Vector{0.0, std::log(3.0), 0.0}));
}

// A design with a cr term, a random effect and a tensor term (two
// overlapping penalties): one rho per penalty at the front of the joint
// vector, and every rho component of the gradient agrees with a central
// difference of the criterion itself.
template <class F>
void check_rho_gradient_of_additive_design(const F& family, const Vector& y, const Vector& shape) {
  const std::size_t n = y.size();
  const Vector x = uniform_x(n, 7);
  Matrix cols(n, 4);
  for (std::size_t i = 0; i < n; ++i) {
    cols(i, 0) = x[i];
    cols(i, 1) = static_cast<double>(i % 5);
    cols(i, 2) = x[(i * 7 + 3) % n];
    cols(i, 3) = x[(i * 13 + 5) % n];
  }
  auto design = build_additive_design(cols, {CrTerm{0, 6}, ReTerm{1}, TensorTerm{2, 3, 4, 4}});
  ASSERT_TRUE(design.ok()) << design.error().display();
  const ShapeAwareScore<F> score(make_context(std::move(design).value(), y), family);
  ASSERT_EQ(score.num_rho(), 4u);
  Vector w{0.3, -0.5, 1.0, -1.2};
  w.insert(w.end(), shape.begin(), shape.end());
  const auto at = score.value_and_gradient(VectorView(w));
  ASSERT_TRUE(at.ok()) << at.error().display();
  ASSERT_EQ(at.value().gradient.size(), w.size());
  constexpr double kStep = 1e-4;
  for (std::size_t j = 0; j < score.num_rho(); ++j) {
    Vector plus = w, minus = w;
    plus[j] += kStep;
    minus[j] -= kStep;
    const double fd = (score.value(VectorView(plus)).value() - score.value(VectorView(minus)).value()) / (2 * kStep);
    // The envelope gradient holds the working weights fixed, so it differs
    // from the criterion's own derivative by how log|H| moves with them
    // (about 1% on these fits); a penalty counted at the wrong place, a
    // missing lambda or a tensor group's log-determinant taken per member
    // would be off by far more.
    EXPECT_NEAR(at.value().gradient[j], fd, 2e-2 * (1.0 + std::fabs(fd))) << "rho_" << j;
  }
}

TEST(ShapeAwareScore, OneRhoPerPenaltyOfAnAdditiveDesign) {
  const std::size_t n = 300;
  const Vector x = uniform_x(n, 3);
  check_rho_gradient_of_additive_design(NegBin{2.0}, simulate_negbin(truth_at(x, 0, 1.0), 3.0, 11),
                                        Vector{std::log(2.0)});
  check_rho_gradient_of_additive_design(TDist{5.0, 1.0}, simulate_t(truth_at(x, 0), 5.0, 0.3, 12),
                                        Vector{std::log(0.3), std::log(3.0)});
  check_rho_gradient_of_additive_design(Tweedie{1.5, 1.0}, simulate_tweedie(truth_at(x, 0), 1.5, 1.0, 13),
                                        Vector{0.0, 0.0});
}

TEST(ShapeAwareScore, ChecksRunInOrderBeforeAnyFitting) {
  const Vector x = uniform_x(40, 3);
  Vector y(40, 2.0);
  y[9] = -1.0;
  auto bad = [&](const auto& family, const FitOptions& options = {}) {
    auto r = fit_shape_aware(family, cr_design(x, 6), 40, VectorView(y), std::nullopt, options);
    return r.ok() ? std::string("<ok>") : r.error().message();
  };
  EXPECT_EQ(bad(NegBin{}), "NegBin requires y \u2265 0; got y=-1 at row 9");
  EXPECT_EQ(bad(Tweedie{}), "Tweedie requires y \u2265 0; got y=-1 at row 9");
  y[9] = 2.0;
  const Vector sp{0.0};
  FitOptions zero_sp;
  zero_sp.sp = VectorView(sp);
  EXPECT_NE(bad(TDist{}, zero_sp), "<ok>");  // an sp of 0 is refused after the other checks
  // A non-finite response never reaches the inner fits, where it would make
  // every deviance non-finite.
  y[7] = NAN;
  EXPECT_EQ(bad(TDist{}), "y must be finite; got NaN at row 7");
  y[7] = -INFINITY;
  EXPECT_EQ(bad(NegBin{}), "y must be finite; got -inf at row 7");
}

TEST(ShapeAwareFit, FixedSmoothingParameterAndOffset) {
  const Vector x = uniform_x(600, 14);
  Vector offset(600);
  for (std::size_t i = 0; i < 600; ++i) offset[i] = std::log(1.0 + static_cast<double>(i % 3));
  const Vector truth = add(VectorView(truth_at(x, 0, 0.5)), VectorView(offset));
  const Vector y = simulate_negbin(truth, 4.0, 15);
  FitOptions options;
  options.offset = VectorView(offset);
  auto free_fit = fit_shape_aware(NegBin{}, cr_design(x, 10), 600, VectorView(y), std::nullopt, options);
  ASSERT_TRUE(free_fit.ok()) << free_fit.error().display();
  // The offset enters the fit: without it the intercept absorbs its mean.
  auto plain = fit_shape_aware(NegBin{}, cr_design(x, 10), 600, VectorView(y), std::nullopt);
  EXPECT_GT(std::fabs(plain.value().beta[0] - free_fit.value().beta[0]), 0.3);
  const Vector sp{std::exp(free_fit.value().rho[0] + 2.0)};
  options.sp = VectorView(sp);
  auto fixed = fit_shape_aware(NegBin{}, cr_design(x, 10), 600, VectorView(y), std::nullopt, options);
  ASSERT_TRUE(fixed.ok()) << fixed.error().display();
  EXPECT_NEAR(fixed.value().rho[0], free_fit.value().rho[0] + 2.0, 1e-12);
  EXPECT_NEAR(fixed.value().scale, free_fit.value().scale, 0.2 * free_fit.value().scale);
}

TEST(ShapeAwareScore, FrozenGradientAtTheBasePointIsTheGradient) {
  const Vector x = uniform_x(400, 4);
  const Vector y = simulate_tweedie(truth_at(x, 1, 0.5), 1.4, 0.9, 5);
  const ShapeAwareScore<Tweedie> score(make_context(cr_design(x, 8), y), Tweedie{1.5, 1.0});
  const Vector w{1.3, std::log(0.7), 0.2};
  const RemlScore full = score.value_and_gradient(VectorView(w)).value();
  const FrozenFit frozen = score.frozen_fit(VectorView(w)).value();
  const Vector g = score.eval_grad_frozen_beta(VectorView(w), frozen);
  ASSERT_EQ(g.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(g[j], full.gradient[j]) << "component " << j;
  const Matrix h = score.hessian(VectorView(w)).value();
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(h(i, j), h(j, i));
}

// The Hessian's shape columns difference frozen-fit gradients whose series
// sums follow, to first order, from those of the centre: against the same
// differences with the sums of each point walked afresh.
TEST(ShapeAwareScore, FrozenShapeColumnsFromTheCentreTermsMatchFreshSums) {
  const Vector x = uniform_x(500, 9);
  const Vector y = simulate_tweedie(truth_at(x, 2, 0.4), 1.3, 0.6, 21);
  const ShapeAwareScore<Tweedie> score(make_context(cr_design(x, 8), y), Tweedie{1.5, 1.0});
  for (const Vector& w : {Vector{1.3, std::log(0.7), 0.2}, Vector{-0.5, std::log(2.5), -1.4}}) {
    (void)score.centre_value_and_gradient(VectorView(w)).value();
    const Matrix h = score.hessian(VectorView(w)).value();
    const FrozenFit frozen = score.frozen_fit(VectorView(w)).value();
    Matrix fresh(3, 3, 0.0);
    for (std::size_t j = 1; j < 3; ++j) {
      Vector up = w, down = w;
      up[j] += kFrozenGradientStep;
      down[j] -= kFrozenGradientStep;
      const Vector g_up = score.eval_grad_frozen_beta(VectorView(up), frozen);
      const Vector g_down = score.eval_grad_frozen_beta(VectorView(down), frozen);
      for (std::size_t i = 0; i < 3; ++i) fresh(i, j) = (g_up[i] - g_down[i]) / (2.0 * kFrozenGradientStep);
    }
    for (std::size_t i = 1; i < 3; ++i)
      for (std::size_t j = 1; j < 3; ++j) {
        const double want = 0.5 * (fresh(i, j) + fresh(j, i));
        EXPECT_NEAR(h(i, j), want, 1e-6 * (1.0 + std::fabs(want))) << "entry " << i << "," << j << " at w[0]=" << w[0];
      }
  }
}

// When the caller left phi out, the search starts it from the Pearson
// statistic of a pilot fit at the initial vector: near the phi the data were
// drawn with, whatever default the family value carried, with rho and p as
// they were; a phi the caller gave is kept. The Pearson sum
// itself against a plain loop of pows.
TEST(ShapeAwareScore, TweedieStartsPhiFromAPilotFit) {
  const Vector x = uniform_x(3000, 17);
  const Vector y = simulate_tweedie(truth_at(x, 1, 0.5), 1.5, 0.6, 23);
  for (double phi_start : {1e-3, 1.0, 50.0}) {
    Tweedie family{1.5, phi_start};
    family.phi_from_data = true;
    ShapeAwareScore<Tweedie> score(make_context(cr_design(x, 8), y), family);
    const double p_start = score.initial_vector()[2];
    score.start_from_pilot();
    const Vector start = score.initial_vector();
    ASSERT_EQ(start.size(), 3u);
    EXPECT_EQ(start[0], 0.0);
    EXPECT_EQ(start[2], p_start);
    EXPECT_NEAR(std::exp(start[1]), 0.6, 0.1) << "phi_start=" << phi_start;
    ShapeAwareScore<Tweedie> given(make_context(cr_design(x, 8), y), Tweedie{1.5, phi_start});
    const Vector before = given.initial_vector();
    given.start_from_pilot();
    EXPECT_EQ(given.initial_vector(), before);
  }
  const InnerFit fit = ShapeAwareScore<Tweedie>(make_context(cr_design(x, 8), y), Tweedie{1.5, 1.0})
                           .inner_fit_at(VectorView(Vector{0.0, 0.0, 0.0}))
                           .value();
  for (double p : {1.1, 1.5, 1.9}) {
    double want = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) want += (y[i] - fit.mu[i]) * (y[i] - fit.mu[i]) / std::pow(fit.mu[i], p);
    EXPECT_NEAR(tweedie_pearson_sum(p, y.data(), nullptr, fit.mu.data(), y.size()), want, 1e-12 * want) << p;
  }
}

// A line-search trial scored by its value alone (the fit held until the
// next evaluation takes it or offers it to the best fit) changes nothing:
// the outer iteration from the staged criterion with and without the value
// stage ends at the same point bit for bit, with the same final fit, and
// rejected trials form no gradient.
template <class F>
void expect_trial_values_change_nothing(const F& family, const Vector& x, const Vector& y) {
  const auto run = [&](bool with_trial, std::size_t& trials, std::size_t& scores) {
    ShapeAwareScore<F> score(make_context(cr_design(x, 10), y), prepared_for(family, VectorView(y)));
    score.start_from_pilot();
    StagedCriterion staged = score.staged();
    const auto score_stage = staged.score;
    staged.score = [&, score_stage](const VectorView& w) {
      ++scores;
      return score_stage(w);
    };
    if (with_trial) {
      const auto trial_stage = staged.trial;
      staged.trial = [&, trial_stage](const VectorView& w) {
        ++trials;
        return trial_stage(w);
      };
    } else {
      staged.trial = nullptr;
    }
    Result<OuterResult> out = outer_newton(staged, score.initial_vector());
    EXPECT_TRUE(out.ok());
    std::optional<InnerFit> final_fit = score.take_fit_at(VectorView(out.value().rho));
    return std::make_pair(std::move(out).value(), final_fit ? final_fit->beta : Vector());
  };
  std::size_t trials = 0, scores_with = 0, scores_without = 0, unused = 0;
  const auto [with, beta_with] = run(true, trials, scores_with);
  const auto [without, beta_without] = run(false, unused, scores_without);
  EXPECT_EQ(with.rho, without.rho);
  EXPECT_EQ(with.value, without.value);
  EXPECT_EQ(with.iterations, without.iterations);
  EXPECT_EQ(with.converged, without.converged);
  EXPECT_EQ(beta_with, beta_without);
  // Every trial was scored in full before; now only the accepted ones are.
  EXPECT_EQ(scores_without, trials + 1);
  EXPECT_EQ(scores_with, with.iterations + 1);
  EXPECT_GT(trials, with.iterations);  // the data make the search reject a trial
}

TEST(ShapeAwareScore, TrialValuesChangeNothing) {
  const Vector x = uniform_x(5000, 31);
  expect_trial_values_change_nothing(NegBin{30.0}, x, simulate_negbin(truth_at(x, 1, 0.5), 3.0, 37));
  expect_trial_values_change_nothing(Tweedie{1.5, 5.0}, x, simulate_tweedie(truth_at(x, 1, 0.5), 1.4, 0.8, 41));
  const Vector x_t = uniform_x(20000, 31);
  expect_trial_values_change_nothing(TDist{3.0, 1.0}, x_t, simulate_t(truth_at(x_t, 2), 4.0, 0.25, 43));
}

// The value and gradient depend on nothing but w; the differences route
// (what the exact shape gradient is tested against) is the central
// difference of criterion values whose fits start from the fit at w, and
// those values do not depend on the start beyond the inner tolerance.
TEST(ShapeAwareScore, EvaluationsAreFreshAndRepeatable) {
  const Vector x = uniform_x(300, 6);
  const Vector y = simulate_negbin(truth_at(x, 0, 1.0), 2.0, 7);
  const ShapeAwareScore<NegBin> score(make_context(cr_design(x, 8), y), NegBin{2.0});
  const Vector w{0.5, 0.3};
  const Vector w_plus{0.5, 0.3 + kShapeValueStep}, w_minus{0.5, 0.3 - kShapeValueStep};
  const RemlScore a = score.value_and_gradient(VectorView(w)).value();
  (void)score.value_gradient_hessian(VectorView(Vector{3.0, 2.0})).value();
  const RemlScore b = score.value_and_gradient(VectorView(w)).value();
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(a.gradient, b.gradient);
  EXPECT_EQ(a.value, score.value(VectorView(w)).value());
  const InnerFit at_w = score.inner_fit_at(VectorView(w)).value();
  const WarmStart warm{at_w.beta, at_w.eta};
  const double fd = (score.value(VectorView(w_plus), &warm).value() -
                     score.value(VectorView(w_minus), &warm).value()) /
                    (2.0 * kShapeValueStep);
  EXPECT_EQ(score.difference_shape_gradient(VectorView(w)).value(), Vector{fd});
  EXPECT_NEAR(a.gradient[1], fd, 1e-4 * (1.0 + std::fabs(fd)));
  // From the family's start the values agree to the inner tolerance (1e-9
  // of the deviance), which the step 1e-5 magnifies in their difference.
  const double cold_fd = (score.value(VectorView(w_plus)).value() - score.value(VectorView(w_minus)).value()) /
                         (2.0 * kShapeValueStep);
  EXPECT_NEAR(fd, cold_fd, 1e-9 * std::fabs(a.value) / kShapeValueStep);
}

// vcov = phi_V (X'WX + lambda S)^{-1}, with W the family's working weights at
// the fitted means (for TDist its expected information (nu + 1)/((nu + 3)
// sigma^2)) and phi_V = 1 for NegBin and TDist (their weights already carry
// the shape), phi for Tweedie; built here by a dense eigen-inverse.
template <class F, class Weight>
void expect_covariance(const F& family, const Vector& x, const Vector& y, double phi_v_of_fit(const FittedGam&),
                       Weight weight_of) {
  const FittedGam g = fit_or_die(family, x, y);
  const Design d = cr_design(x, 10);
  const Matrix& xm = d.model_matrix;
  const Vector eta = mat_vec(xm, g.beta);
  Vector w(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) w[i] = weight_of(g, y[i], eta[i]);
  Matrix a = dense_xtwx(xm, w);
  for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += g.lambda[0] * d.penalties[0].data()[e];
  const Matrix inv = dense_spd(a).inverse;
  const double phi_v = phi_v_of_fit(g);
  for (std::size_t e = 0; e < inv.size(); ++e) {
    EXPECT_NEAR(g.vcov.data()[e], phi_v * inv.data()[e], 1e-5 * std::fabs(phi_v * inv(0, 0))) << "entry " << e;
  }
}

TEST(ShapeAwareFit, CovarianceIsTheInversePenalisedHessianScaledByPhiV) {
  const Vector x = uniform_x(600, 8);
  expect_covariance(
      NegBin{}, x, simulate_negbin(truth_at(x, 0, 1.0), 2.0, 9), [](const FittedGam&) { return 1.0; },
      [](const FittedGam& g, double, double eta) {
        const double mu = std::exp(eta);
        return mu / (1.0 + mu / g.scale);
      });
  expect_covariance(
      TDist{}, x, simulate_t(truth_at(x, 1), 4.0, 0.3, 10), [](const FittedGam&) { return 1.0; },
      [](const FittedGam& g, double, double) {
        const double nu = 2.0 + std::exp(g.shape_params[1]);
        return (nu + 1.0) / ((nu + 3.0) * g.scale);
      });
  expect_covariance(
      Tweedie{}, x, simulate_tweedie(truth_at(x, 2, 0.3), 1.5, 0.7, 11), [](const FittedGam& g) { return g.scale; },
      [](const FittedGam& g, double, double eta) {
        const double p = std::clamp(1.0 + 1.0 / (1.0 + std::exp(-g.shape_params[1])), 1.05, 1.95);
        return std::pow(std::exp(eta), 2.0 - p);
      });
}

TEST(ShapeAwareFit, ReportsTheCriterionAtTheFinalJointVector) {
  const Vector x = uniform_x(400, 12);
  const Vector y = simulate_tweedie(truth_at(x, 0, 0.4), 1.6, 1.2, 13);
  const FittedGam g = fit_or_die(Tweedie{}, x, y);
  const ShapeAwareScore<Tweedie> score(make_context(cr_design(x, 10), y), Tweedie{});
  const Vector w{g.rho[0], g.shape_params[0], g.shape_params[1]};
  // The optimiser's fit there started from the previous evaluation's: the
  // value agrees with a fit from the family's start to the inner tolerance.
  const double cold = score.value(VectorView(w)).value();
  EXPECT_NEAR(cold, g.reml_value, 1e-10 * std::fabs(cold));
}

// At a point just scored, an exact-gradient family's Hessian comes from
// forward differences of the centre's gradient: it agrees with central
// differences of the same gradients to the forward scheme's O(h) error
// (h = 1e-4 times the third derivative, well below 1e-3 of the entries).
TEST(ShapeAwareScore, ForwardDifferenceHessianAgreesWithCentralDifferences) {
  const Vector x = uniform_x(600, 41);
  const Vector y = simulate_negbin(truth_at(x, 0, 0.5), 3.0, 42);
  const ShapeAwareScore<NegBin> score(make_context(cr_design(x, 10), y), NegBin{}.prepared_for(VectorView(y)));
  const Vector w{2.0, std::log(3.0)};
  ASSERT_TRUE(score.centre_value_and_gradient(VectorView(w)).ok());
  const Matrix forward = score.hessian(VectorView(w)).value();
  Matrix central(2, 2, 0.0);
  ASSERT_TRUE(gradient_difference_columns(VectorView(w), {0, 1}, kShapeGradientStep, central, [&](const Vector& v) {
                return score.value_and_gradient(VectorView(v));
              }).ok());
  symmetrise(central);
  double largest = 0.0;
  for (double v : central.storage()) largest = std::max(largest, std::fabs(v));
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      EXPECT_NEAR(forward(i, j), central(i, j), 1e-3 * largest) << i << "," << j;
}

// ---------------------------------------------------------------- limits

Vector fitted_eta(const FittedGam& g, const Vector& x) { return mat_vec(cr_design(x, 10).model_matrix, g.beta); }

double rms_difference(const Vector& a, const Vector& b) {
  double total = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) total += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(total / static_cast<double>(a.size()));
}

FittedGam standard_fit(StandardFamily family, const Vector& x, const Vector& y) {
  auto g = fit_typed(family, cr_design(x, 10), x.size(), VectorView(y), std::nullopt);
  if (!g.ok()) throw std::runtime_error(g.error().display());
  return std::move(g).value();
}

TEST(ShapeAwareLimits, NegBinOnPoissonDataApproachesThePoissonFit) {
  const Vector x = uniform_x(2000, 31);
  const Vector eta = truth_at(x, 0, 1.0);
  const Vector y = simulate_response(StandardFamily::Poisson, eta, 32);
  const FittedGam nb = fit_or_die(NegBin{}, x, y);
  const FittedGam po = standard_fit(StandardFamily::Poisson, x, y);
  EXPECT_GT(nb.scale, 50.0);  // theta: little overdispersion left
  EXPECT_LT(rms_difference(fitted_eta(nb, x), fitted_eta(po, x)), 0.01);
}

TEST(ShapeAwareLimits, TDistOnGaussianDataFitsLikeTheGaussianFamily) {
  const Vector x = uniform_x(2000, 33);
  const Vector y = simulate_response(StandardFamily::Gaussian, truth_at(x, 1), 34);  // sd 0.3
  const FittedGam t = fit_or_die(TDist{}, x, y);
  const FittedGam ga = standard_fit(StandardFamily::Gaussian, x, y);
  EXPECT_GT(2.0 + std::exp(t.shape_params[1]), 50.0);  // nu
  EXPECT_NEAR(t.scale, ga.scale, 0.05 * ga.scale);
  EXPECT_LT(rms_difference(fitted_eta(t, x), fitted_eta(ga, x)), 1e-3);
}

TEST(ShapeAwareLimits, TDistResistsGrossOutliersThatMisleadTheGaussianFit) {
  const Vector x = uniform_x(2000, 35);
  const Vector truth = truth_at(x, 0);
  Vector y = simulate_t(truth, 3.0, 0.09, 36);
  for (std::size_t i = 0; i < 10; ++i) y[i * 197] += (i % 2 ? 50.0 : -50.0);
  const double err_t = rms_difference(fitted_eta(fit_or_die(TDist{}, x, y), x), truth);
  const double err_g = rms_difference(fitted_eta(standard_fit(StandardFamily::Gaussian, x, y), x), truth);
  EXPECT_LT(3.0 * err_t, err_g) << "tdist " << err_t << " gaussian " << err_g;
}

// ------------------------------------------------------------- recovery

struct RecoveryCase {
  std::string name;
  int family;          // 0 NegBin, 1 TDist, 2 Tweedie
  double a, b;         // theta | (nu, sigma2) | (p, phi)
  std::uint32_t seed;
};

// Fraction of the n points whose 95% Wald band for eta covers the truth.
double coverage(const FittedGam& g, const Vector& x, const Vector& truth) {
  const Design d = cr_design(x, 10);
  const Vector eta = mat_vec(d.model_matrix, g.beta);
  std::size_t covered = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double* row = d.model_matrix.row(i);
    double var = 0.0;
    for (std::size_t a = 0; a < g.beta.size(); ++a)
      for (std::size_t b = 0; b < g.beta.size(); ++b) var += row[a] * g.vcov(a, b) * row[b];
    if (std::fabs(eta[i] - truth[i]) <= 1.959963984540054 * std::sqrt(var)) ++covered;
  }
  return static_cast<double>(covered) / static_cast<double>(x.size());
}

class ShapeRecovery : public ::testing::TestWithParam<RecoveryCase> {};

// n = 2000. The bounds are at least three sampling standard deviations of
// each estimate as measured over many seeds by bench/shape_recovery.py. The
// coverage bound only catches a broken covariance: the band coverage of one
// fit varies a lot (0.66 to 1 over seeds for t3 errors).
TEST_P(ShapeRecovery, RecoversTheShapeAndCoversTheTruth) {
  const RecoveryCase& c = GetParam();
  const Vector x = uniform_x(2000, c.seed);
  const Vector truth = truth_at(x, static_cast<int>(c.seed), c.family == 1 ? 0.0 : 0.5);
  FittedGam g;
  switch (c.family) {
    case 0: {
      g = fit_or_die(NegBin{}, x, simulate_negbin(truth, c.a, c.seed + 1));
      EXPECT_NEAR(std::log(g.scale), std::log(c.a), 0.3) << "theta " << g.scale;
      break;
    }
    case 1: {
      g = fit_or_die(TDist{}, x, simulate_t(truth, c.a, c.b, c.seed + 1));
      const double nu = 2.0 + std::exp(g.shape_params[1]);
      EXPECT_NEAR(std::log(g.scale), std::log(c.b), 0.15) << "sigma2 " << g.scale;
      EXPECT_NEAR(std::log(nu - 2.0), std::log(c.a - 2.0), c.a > 6 ? 1.5 : 0.6) << "nu " << nu;
      break;
    }
    default: {
      g = fit_or_die(Tweedie{}, x, simulate_tweedie(truth, c.a, c.b, c.seed + 1));
      const double p = 1.0 + 1.0 / (1.0 + std::exp(-g.shape_params[1]));
      EXPECT_NEAR(p, c.a, 0.06) << "p " << p;
      EXPECT_NEAR(std::log(g.scale), std::log(c.b), 0.15) << "phi " << g.scale;
      break;
    }
  }
  EXPECT_TRUE(g.converged);
  EXPECT_GT(coverage(g, x, truth), 0.6);
}

INSTANTIATE_TEST_SUITE_P(
    Simulated, ShapeRecovery,
    ::testing::Values(RecoveryCase{"NegBinTheta3", 0, 3.0, 0.0, 21}, RecoveryCase{"NegBinTheta0_8", 0, 0.8, 0.0, 22},
                      RecoveryCase{"TDist3", 1, 3.0, 0.25, 23}, RecoveryCase{"TDist5", 1, 5.0, 0.25, 24},
                      RecoveryCase{"TDist10", 1, 10.0, 0.25, 25}, RecoveryCase{"TweedieP1_3", 2, 1.3, 0.6, 26},
                      RecoveryCase{"TweedieP1_7", 2, 1.7, 2.0, 27}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo
