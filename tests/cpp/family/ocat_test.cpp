// The ordered categorical family: cut points, the rounding rule, category
// probabilities against numerical integration of the logistic density (far
// out in the tails too, where F(d) - F(u) computed naively is all rounding
// error), the floor, derivatives against finite differences, the starting
// linear predictor and the response check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "family/ocat.hpp"

namespace zelvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Ocat, CutPointsFromLogGaps) {
  EXPECT_EQ(Ocat(3, {0.0}).cut_points(), (Vector{-kInf, -1.0, 0.0, kInf}));
  const Vector four = Ocat(4, {std::log(2.0), 0.0}).cut_points();
  ASSERT_EQ(four.size(), 5u);
  EXPECT_EQ(four[0], -kInf);
  EXPECT_EQ(four[1], -1.0);
  EXPECT_DOUBLE_EQ(four[2], 1.0);
  EXPECT_DOUBLE_EQ(four[3], 2.0);
  EXPECT_EQ(four[4], kInf);
}

TEST(Ocat, CategoryRoundsHalvesAwayFromZeroAndClamps) {
  const Ocat f(4, {0.0, 0.0});
  const std::vector<std::pair<double, std::size_t>> cases = {
      {2.4, 2}, {2.5, 3}, {1.0, 1}, {3.49, 3}, {0.4, 1}, {-7.0, 1}, {kNaN, 1}, {4.5, 4}, {1e300, 4}, {-kInf, 1}};
  for (const auto& [y, k] : cases) EXPECT_EQ(f.category(y), k) << "y=" << y;
}

// integral of f over [lo, hi] by composite Simpson; an infinite end is cut
// where the density has fallen below e^-80 of its value at the other end.
double integrated_probability(double lo, double hi) {
  if (std::isinf(lo)) lo = hi - 80.0;
  if (std::isinf(hi)) hi = lo + 80.0;
  const int m = 200000;
  const double h = (hi - lo) / m;
  long double total = logistic_density(lo) + logistic_density(hi);
  for (int i = 1; i < m; ++i) total += (i % 2 ? 4.0L : 2.0L) * logistic_density(lo + i * h);
  return static_cast<double>(total * h / 3.0L);
}

TEST(Ocat, ProbabilitiesMatchIntegratedDensityFarIntoTheTails) {
  const Ocat f(5, {std::log(0.7), 0.3, -0.5});
  const Vector& a = f.cut_points();
  for (double eta : {-40.0, -12.0, -1.3, 0.0, 0.8, 12.0, 40.0}) {
    for (std::size_t k = 1; k <= 5; ++k) {
      const double expected = integrated_probability(a[k - 1] - eta, a[k] - eta);
      EXPECT_NEAR(f.probability(k, eta), expected, 1e-9 * expected) << "eta=" << eta << " k=" << k;
    }
  }
}

TEST(Ocat, ProbabilitiesSumToOne) {
  const Ocat f(6, {0.2, -0.4, 0.9, 0.0});
  for (double eta : {-3.0, -0.5, 0.0, 1.7, 4.0}) {
    double total = 0.0;
    for (std::size_t k = 1; k <= 6; ++k) total += f.probability(k, eta);
    EXPECT_NEAR(total, 1.0, 8 * std::numeric_limits<double>::epsilon()) << "eta=" << eta;
  }
}

TEST(Ocat, ProbabilityFlooredAtSmallestNormal) {
  const Ocat f(3, {0.0});
  EXPECT_EQ(f.probability(1, 1000.0), 2.2250738585072014e-308);
  EXPECT_EQ(f.probability(3, -1000.0), 2.2250738585072014e-308);
  EXPECT_NEAR(f.unit_deviance(1.0, 1000.0), 1416.79, 0.01);
  const DevianceDerivatives dd = f.deviance_derivatives(1.0, 1000.0);
  EXPECT_TRUE(std::isfinite(dd.first) && std::isfinite(dd.second));
}

TEST(Ocat, DerivativesMatchFiniteDifferences) {
  const Ocat f(4, {0.4, -0.2});
  const double h = 1e-5;
  for (double y : {1.0, 2.0, 3.0, 4.0}) {
    for (double eta : {-6.0, -1.2, 0.0, 0.5, 2.3, 9.0}) {
      const DevianceDerivatives dd = f.deviance_derivatives(y, eta);
      const double g_fd = (f.unit_deviance(y, eta + h) - f.unit_deviance(y, eta - h)) / (2 * h);
      const double h_fd =
          (f.deviance_derivatives(y, eta + h).first - f.deviance_derivatives(y, eta - h).first) / (2 * h);
      EXPECT_NEAR(dd.first, g_fd, 1e-6 * (1 + std::fabs(g_fd))) << "y=" << y << " eta=" << eta;
      EXPECT_NEAR(dd.second, h_fd, 1e-6 * (1 + std::fabs(h_fd))) << "y=" << y << " eta=" << eta;
      EXPECT_GE(dd.second, 0.0);  // -log P is convex in eta for the logistic
    }
  }
}

// The array forms against the scalar members, row by row: every category
// (open ends included) next to rows of other categories in the same four
// lanes, out-of-range and NaN responses, and rows floored far in the tails.
// They differ only through the array exp and log (about one unit in the
// last place). Far in a tail h = 2 (P'^2/P + f'(u) - f'(d)) / P and the
// cross terms are small differences of larger terms (the same formulas in
// both forms), so those are compared on the scale of their terms.
// The array forms of a value prepared for y read its category table for
// chunks of that y (here in two pieces, the second starting mid-chunk), and
// round any other array themselves: a reversed copy of y must not be read
// through the table of y.
void expect_array_forms_match_scalar(const Ocat& f, const Vector& y, const Vector& eta, const Vector& w) {
  const std::size_t n = y.size();
  const auto near_scaled = [](double actual, double expected, double scale) {
    return std::fabs(actual - expected) <= 1e-12 * (std::fabs(expected) + scale) + 1e-300;
  };
  const auto near = [&](double actual, double expected) { return near_scaled(actual, expected, 0.0); };
  Vector dev(n), g(n), h(n), dev_only(n);
  const std::size_t split = 37;
  f.deviance_rows(y.data(), eta.data(), split, dev.data(), g.data(), h.data());
  f.deviance_rows(y.data() + split, eta.data() + split, n - split, dev.data() + split, g.data() + split,
                  h.data() + split);
  f.deviance_rows(y.data(), eta.data(), n, dev_only.data(), nullptr, nullptr);
  const std::size_t k = f.num_row_params();
  std::vector<Vector> cross(k, Vector(n, 7.0));
  std::vector<double*> cross_rows;
  for (Vector& c : cross) cross_rows.push_back(c.data());
  Vector dl_sum(k, 0.0), expected_dl(k, 0.0);
  std::vector<Vector> dw_rows(k, Vector(n, 7.0));
  std::vector<double*> dw_pointers;
  for (Vector& d : dw_rows) dw_pointers.push_back(d.data());
  Vector weight_eta_rows(n, 7.0);
  f.shape_and_weight_rows(y.data(), w.data(), eta.data(), n, dl_sum.data(), cross_rows.data(),
                          weight_eta_rows.data(), dw_pointers.data());
  Vector dl(k), c(k), dw(k), dw_alone(k);
  for (std::size_t i = 0; i < n; ++i) {
    const DevianceDerivatives dd = f.deviance_derivatives(y[i], eta[i]);
    EXPECT_PRED2(near, dev[i], f.unit_deviance(y[i], eta[i])) << "y=" << y[i] << " eta=" << eta[i];
    EXPECT_EQ(dev_only[i], dev[i]);
    EXPECT_PRED2(near, g[i], dd.first) << "y=" << y[i] << " eta=" << eta[i];
    EXPECT_PRED3(near_scaled, h[i], dd.second, 0.5 * dd.first * dd.first) << "y=" << y[i] << " eta=" << eta[i];
    const ShapeRowDerivatives r = f.shape_row(y[i], w[i], eta[i], eta[i], dl.data(), c.data(), dw.data());
    const double weight_eta = f.shape_row_weights(y[i], w[i], eta[i], eta[i], dw_alone.data());
    EXPECT_EQ(weight_eta, r.weight_eta);
    // The third derivatives are sums of terms of the order of (P'/P)^3 = |g/2|^3,
    // which cancel far in a tail (where the array exp's last place shows).
    const double third_scale = std::pow(0.5 * std::fabs(dd.first), 3) * w[i];
    EXPECT_PRED3(near_scaled, weight_eta_rows[i], weight_eta, third_scale)
        << "y=" << y[i] << " eta=" << eta[i];
    for (std::size_t j = 0; j < k; ++j) {
      expected_dl[j] += dl[j];
      EXPECT_PRED3(near_scaled, cross[j][i], c[j], 0.5 * std::fabs(dd.first * dl[j]))
          << "j=" << j << " y=" << y[i] << " eta=" << eta[i];
      EXPECT_EQ(dw_alone[j], dw[j]);
      EXPECT_PRED3(near_scaled, dw_rows[j][i], dw[j], third_scale)
          << "j=" << j << " y=" << y[i] << " eta=" << eta[i];
    }
  }
  for (std::size_t j = 0; j < k; ++j) EXPECT_PRED2(near, dl_sum[j], expected_dl[j]) << "j=" << j;
}

TEST(Ocat, ArrayFormsMatchTheScalarMembers) {
  const Vector theta = {std::log(0.7), 0.3, -0.5};
  Vector y, eta, w;
  const std::vector<double> responses = {1, 2, 3, 4, 5, 0.2, 7.0, kNaN, 2.6};
  const std::vector<double> etas = {-900.0, -30.0, -2.5, -1.0, -0.2, 0.0, 0.7, 1.9, 3.3, 25.0, 900.0};
  for (double e : etas) {
    for (double r : responses) {
      y.push_back(r);
      eta.push_back(e);
      w.push_back(0.5 + 0.1 * static_cast<double>(y.size() % 7));
    }
  }
  const Vector reversed(y.rbegin(), y.rend());
  const Ocat plain(5, theta);
  const Ocat prepared = Ocat(5, Vector(3, 0.0)).prepared_for(VectorView(y)).with_shape(VectorView(theta));
  {
    SCOPED_TRACE("plain");
    expect_array_forms_match_scalar(plain, y, eta, w);
  }
  {
    SCOPED_TRACE("prepared for y");
    expect_array_forms_match_scalar(prepared, y, eta, w);
  }
  {
    SCOPED_TRACE("prepared for y, given another response");
    expect_array_forms_match_scalar(prepared, reversed, eta, w);
  }
}

TEST(Ocat, StartingEtaIsTheMidpointOfTheCategory) {
  const Ocat f(4, {std::log(2.0), 0.0});  // cut points -1, 1, 2
  EXPECT_EQ(f.starting_eta(1.0), -1.5);
  EXPECT_EQ(f.starting_eta(2.0), 0.0);
  EXPECT_EQ(f.starting_eta(3.0), 1.5);
  EXPECT_EQ(f.starting_eta(4.0), 2.5);
}

TEST(Ocat, ResponseCheckReportsFirstOffendingRow) {
  struct Case {
    std::vector<double> y;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{1, 2, 2.6, 0.5, 3.49}, ""},
      {{1, 0, 5}, "Ocat requires y to be an integer in 1..=3; got y=0 at row 1"},
      {{2, 3, 4}, "Ocat requires y to be an integer in 1..=3; got y=4 at row 2"},
      {{kNaN, 0}, "Ocat requires y to be an integer in 1..=3; got y=NaN at row 0"},
      {{1, 0.4}, "Ocat requires y to be an integer in 1..=3; got y=0.4 at row 1"},
      {{3.5}, "Ocat requires y to be an integer in 1..=3; got y=3.5 at row 0"},
      {{1, kInf}, "Ocat requires y to be an integer in 1..=3; got y=inf at row 1"},
  };
  for (const Case& c : cases) {
    const Status s = check_ocat_response(3, c.y);
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.message;
      EXPECT_EQ(s.error().kind(), ZelvoError::Kind::InvalidParameter);
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace zelvo
