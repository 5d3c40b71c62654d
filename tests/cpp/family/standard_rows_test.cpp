// The array forms of the PIRLS families against their scalar members, over
// responses and linear predictors that reach every floor and clamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "family/negbin.hpp"
#include "family/standard.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"

namespace zelvo {
namespace {

// Equal up to a few units of rounding of scale (by default the value
// itself; a sum that cancels, to zero too, is compared on the scale of its
// terms), or both NaN, or the same infinity.
void expect_close(double got, double want, const char* what, double y, double eta, double scale = 0.0) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " y=" << y << " eta=" << eta;
  } else if (std::isinf(want) || (want == 0.0 && scale == 0.0)) {
    EXPECT_EQ(got, want) << what << " y=" << y << " eta=" << eta;
  } else {
    EXPECT_NEAR(got, want, 1e-13 * std::max(std::fabs(want), scale)) << what << " y=" << y << " eta=" << eta;
  }
}

// deviance_scale(y, eta): the size of the terms a unit deviance is the
// difference of (0: the deviance itself).
template <class F, class Scale = double (*)(double, double)>
void check_family(const F& family, const std::vector<double>& ys,
                  Scale deviance_scale = [](double, double) { return 0.0; }) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> etas = {-800.0, -700.0, -40.0, -36.5, -3.0, -1e-9, 0.0, 0.4,
                                    2.0,    35.0,   40.0,  700.0, 710.0, nan};
  std::vector<double> y, eta, prior;
  for (double yv : ys)
    for (double e : etas) {
      y.push_back(yv);
      eta.push_back(e);
      prior.push_back(0.5 + 0.25 * static_cast<double>(y.size() % 3));
    }
  const std::size_t n = y.size();
  std::vector<double> mu(n), dev(n), scratch(n), w(n), z(n);
  family.mean_and_deviance_rows(y.data(), eta.data(), mu.data(), dev.data(), scratch.data(), n);
  family.working_rows(y.data(), prior.data(), eta.data(), mu.data(), w.data(), z.data(), n);
  std::vector<double> w_unit(n), z_unit(n);
  family.working_rows(y.data(), nullptr, eta.data(), mu.data(), w_unit.data(), z_unit.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const double m = family.inverse_link(eta[i]);
    expect_close(mu[i], m, "mu", y[i], eta[i]);
    expect_close(dev[i], family.unit_deviance(y[i], m), "deviance", y[i], eta[i], deviance_scale(y[i], eta[i]));
    const WorkingPair pair = family.working_weight_and_response(y[i], prior[i], eta[i], m);
    expect_close(w[i], pair.weight, "weight", y[i], eta[i]);
    expect_close(z[i], pair.response, "response", y[i], eta[i], std::fabs(eta[i]));
    expect_close(w_unit[i], family.working_weight_and_response(y[i], 1.0, eta[i], m).weight, "unit weight", y[i],
                 eta[i]);
  }
}

TEST(StandardRows, ArrayFormsAgreeWithTheScalarMembers) {
  const std::vector<double> counts = {0.0, 1.0, 3.0, 250.0};
  const std::vector<double> unit = {0.0, 1.0, 0.3, 1e-17, 1.0 - 1e-16};
  const std::vector<double> positive = {1e-310, 1e-3, 1.0, 7.5, 1e6};
  check_family(Poisson{}, counts);
  check_family(QuasiPoisson{}, counts);
  check_family(Bernoulli{}, unit);
  check_family(QuasiBinomial{}, unit);
  check_family(Gamma{}, positive);
  check_family(InverseGaussian{}, positive);
}

TEST(ShapeRows, ArrayFormsAgreeWithTheScalarMembers) {
  // The negative binomial deviance is the difference of y log(y/m) and
  // (y + theta) log1p(...), each of size about (y + theta)(1 + |eta|).
  for (double theta : {0.3, 2.0, 1e6}) {
    SCOPED_TRACE(theta);
    check_family(NegBin{theta}, {0.0, 1.0, 3.0, 250.0},
                 [theta](double y, double eta) { return (y + theta) * (1.0 + std::fabs(eta)); });
  }
  check_family(TDist{3.0, 0.7, 0.0}, {-5.0, 0.0, 0.4, 1e6});
  check_family(TDist{200.0, 1e-4, 0.0}, {-5.0, 0.0, 0.4, 1e6});
  // The Tweedie deviance is the difference of y^(2-p)/((1-p)(2-p)),
  // y m^(1-p)/(1-p) and m^(2-p)/(2-p); its powers come from exp((1-p) eta)
  // in place of pow(exp(eta), 1-p), which differ by a few units of rounding
  // of |(1-p) eta| (so up to 700 eps relative at eta = 700).
  for (double p : {1.05, 1.5, 1.95}) {
    SCOPED_TRACE(p);
    const auto terms = [p](double y, double eta) {
      const double m = std::max(std::exp(eta), kMeanFloor);
      const double y_term =
          y > 0.0 ? std::pow(y, 2.0 - p) / ((p - 1.0) * (2.0 - p)) + y * std::pow(m, 1.0 - p) / (p - 1.0) : 0.0;
      return (y_term + std::pow(m, 2.0 - p) / (2.0 - p)) * (1.0 + std::fabs((1.0 - p) * eta) / 100.0);
    };
    check_family(Tweedie{p, 0.8}, {0.0, 1e-300, 1e-3, 1.0, 7.5, 1e6}, terms);
  }
}

}  // namespace
}  // namespace zelvo
