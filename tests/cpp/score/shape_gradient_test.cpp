// The exact shape gradient of the joint criterion against central
// differences of the criterion itself (fresh inner fits at w +- h e_j), for
// each family that provides per-row shape derivatives, at points near and
// far from the optimum, with prior weights, an offset and gross outliers
// where they change the formulas' paths.
#include "score/shape_gradient.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "family/negbin.hpp"
#include "family/ocat.hpp"
#include "family/tdist.hpp"
#include "score/shape_aware.hpp"
#include "score/shape_fixtures.hpp"
#include "family/ocat_fixtures.hpp"

namespace zelvo {
namespace {

using namespace zelvo::testing;

// Inner fits converged far below the difference step's resolution, so that
// the reference is limited by the step alone: with h = 1e-4 the central
// difference is off by about h^2 |V'''| / 6, far below the tolerance below.
constexpr double kTightInnerTolerance = 1e-13;
constexpr double kReferenceStep = 1e-4;

template <class F>
void expect_gradient_matches_differences(const ShapeAwareScore<F>& score, const std::vector<Vector>& points) {
  for (const Vector& w : points) {
    const RemlScore exact = score.value_and_gradient(VectorView(w)).value();
    const std::size_t m = score.num_rho();
    for (std::size_t j = m; j < w.size(); ++j) {
      Vector plus = w, minus = w;
      plus[j] += kReferenceStep;
      minus[j] -= kReferenceStep;
      const double reference =
          (score.value(VectorView(plus)).value() - score.value(VectorView(minus)).value()) / (2.0 * kReferenceStep);
      // The difference loses about (inner tolerance) |V| / h to the inner
      // fits' stopping point and h^2 |V'''| / 6 to truncation; both stay
      // well below this.
      const double tol = 1e-7 * (1.0 + std::fabs(reference)) + 1e-12 * std::fabs(exact.value) / kReferenceStep;
      EXPECT_NEAR(exact.gradient[j], reference, tol)
          << F::display_name << " component " << j << " at w = (" << w[0] << ", " << w[j] << ")";
    }
  }
}

template <class F>
ShapeAwareScore<F> tight_score(FitContext ctx, const F& family) {
  ctx.inner_settings.tolerance = kTightInnerTolerance;
  ctx.inner_settings.max_iterations = 200;
  const F prepared = prepared_for(family, VectorView(ctx.y));
  return ShapeAwareScore<F>(std::move(ctx), prepared);
}

TEST(ExactShapeGradient, NegBinMatchesDifferencesOfTheCriterion) {
  const Vector x = uniform_x(400, 3);
  const Vector y = simulate_negbin(truth_at(x, 0, 1.0), 2.5, 11);
  Vector weights(x.size());
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 0.5 + static_cast<double>(i % 4) * 0.5;
  const std::vector<Vector> points{{0.0, std::log(2.0)}, {2.5, -1.0}, {-1.0, 3.0}, {1.0, 10.0}};
  expect_gradient_matches_differences(tight_score(make_context(cr_design(x, 8), y), NegBin{2.0}), points);
  expect_gradient_matches_differences(tight_score(make_context(cr_design(x, 8), y, weights), NegBin{2.0}), points);
  FitContext with_offset = make_context(cr_design(x, 8), y);
  with_offset.offset = Vector(x.size(), 0.3);
  expect_gradient_matches_differences(tight_score(std::move(with_offset), NegBin{2.0}), points);
}

TEST(ExactShapeGradient, TDistMatchesDifferencesWithGrossOutliers) {
  const Vector x = uniform_x(400, 5);
  Vector y = simulate_t(truth_at(x, 1), 4.0, 0.25, 13);
  // Outliers make the observed curvature of their rows negative.
  for (std::size_t i = 0; i < y.size(); i += 37) y[i] += 8.0;
  Vector weights(x.size());
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 + static_cast<double>(i % 3);
  const std::vector<Vector> points{{0.0, 0.0, std::log(3.0)}, {2.0, std::log(0.25), 0.5}, {-1.0, -2.0, 3.0}};
  expect_gradient_matches_differences(tight_score(make_context(cr_design(x, 8), y), TDist{}), points);
  expect_gradient_matches_differences(tight_score(make_context(cr_design(x, 8), y, weights), TDist{}), points);
}

TEST(ExactShapeGradient, OcatMatchesDifferencesForThreeAndFiveCategories) {
  const Vector x = uniform_x(500, 9);
  for (std::size_t r : {3u, 5u}) {
    const Ocat truth(r, Vector(r - 2, std::log(1.5)));
    Vector eta = truth_at(x, 2);
    for (double& e : eta) e = 2.0 * e + 0.5;
    const Vector y = simulate_categories(truth, eta, 17 + static_cast<std::uint32_t>(r));
    const Ocat start(r, Vector(r - 2, 0.0));
    std::vector<Vector> points{Vector(r - 1, 0.0), Vector(r - 1, 0.4), Vector(r - 1, -0.7)};
    points[1][0] = 2.0;
    points[2][0] = -1.0;
    expect_gradient_matches_differences(tight_score(make_context(cr_design(x, 8), y), start), points);
  }
}

// The ordered categorical Hessian at a centre just scored is a forward
// difference of gradients: against the central differences the criterion
// takes where no centre gradient is kept (a second evaluator), it agrees
// to the forward scheme's truncation, h/2 times the third derivative
// (h = 1e-4), relative to the Hessian's scale, and is exactly symmetric.
TEST(ExactShapeGradient, OcatForwardHessianAgreesWithCentralDifferences) {
  const Vector x = uniform_x(500, 9);
  const Ocat truth(4, Vector(2, std::log(1.5)));
  Vector eta = truth_at(x, 2);
  for (double& e : eta) e = 2.0 * e + 0.5;
  const Vector y = simulate_categories(truth, eta, 23);
  const Ocat start(4, Vector(2, 0.0));
  for (const Vector& w : {Vector{0.0, 0.0, 0.0}, Vector{2.0, 0.4, 0.4}}) {
    const ShapeAwareScore<Ocat> forward = tight_score(make_context(cr_design(x, 8), y), start);
    const ShapeAwareScore<Ocat> central = tight_score(make_context(cr_design(x, 8), y), start);
    ASSERT_TRUE(forward.centre_value_and_gradient(VectorView(w)).ok());
    const Matrix hf = forward.hessian(VectorView(w)).value();
    const Matrix hc = central.hessian(VectorView(w)).value();
    double scale = 0.0;
    for (double v : hc.storage()) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(hf(i, j), hf(j, i));
        EXPECT_NEAR(hf(i, j), hc(i, j), 1e-3 * scale) << "entry (" << i << ", " << j << ") at w0 = " << w[0];
      }
    }
  }
}

// The derivatives a family reports for one row against differences of its
// own deviance and working weight.
template <class F>
void expect_row_derivatives(const F& family, double y, double w, double eta) {
  const std::size_t k = family.num_row_params();
  std::vector<double> dl(k), cross(k), dw(k);
  const ShapeRowDerivatives r = family.shape_row(y, w, eta, family.inverse_link(eta), dl.data(), cross.data(),
                                                 dw.data());
  const double h = 1e-5;
  const auto half_dev = [&](const F& f, double e) { return 0.5 * w * f.unit_deviance(y, f.inverse_link(e)); };
  const auto weight = [&](const F& f, double e) {
    return f.working_weight_and_response(y, w, e, f.inverse_link(e)).weight;
  };
  const double curvature = (half_dev(family, eta + h) - 2.0 * half_dev(family, eta) + half_dev(family, eta - h)) / (h * h);
  EXPECT_NEAR(r.curvature, curvature, 1e-4 * (1.0 + std::fabs(curvature))) << F::display_name << " y=" << y;
  const double weight_eta = (weight(family, eta + h) - weight(family, eta - h)) / (2.0 * h);
  EXPECT_NEAR(r.weight_eta, weight_eta, 1e-6 * (1.0 + std::fabs(weight_eta))) << F::display_name << " y=" << y;
  // The weight derivatives alone, as the second row loop takes them: the same bits.
  std::vector<double> dw_alone(k);
  EXPECT_EQ(family.shape_row_weights(y, w, eta, family.inverse_link(eta), dw_alone.data()), r.weight_eta);
  EXPECT_EQ(dw_alone, dw) << F::display_name << " y=" << y;
}

TEST(ExactShapeGradient, RowCurvatureAndWeightSlopeMatchDifferences) {
  for (double y : {0.0, 1.0, 7.0}) expect_row_derivatives(NegBin{1.7}, y, 2.0, 0.6);
  for (double y : {0.1, 3.0, -9.0}) expect_row_derivatives(TDist{4.0, 0.5, 0.0}, y, 1.5, 0.2);
}

}  // namespace
}  // namespace zelvo
