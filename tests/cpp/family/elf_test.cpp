// The extended log-F family: the loss against its closed-form properties and
// limits, the derivatives against finite differences of the loss, and the
// saturated term against a numerical integral of the density it normalises.
#include "family/elf.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zelvo {
namespace {

ELF make(double tau, double sigma, double lambda) {
  ELF f;
  f.tau = tau;
  f.sigma = sigma;
  f.lambda = lambda;
  return f;
}

double pinball(double r, double tau) { return r * (tau - (r < 0.0 ? 1.0 : 0.0)); }

TEST(Elf, MedianLossDependsOnlyOnTheResidualSize) {
  const ELF f = make(0.5, 0.7, 0.3);
  for (double r : {0.0, 0.01, 0.4, 3.0, 250.0}) {
    EXPECT_NEAR(f.loss(r, 0.0), f.loss(0.0, r), 1e-14 * (1.0 + f.loss(r, 0.0))) << "r=" << r;
  }
}

TEST(Elf, LossVanishesAtItsMinimiserAndIsPositiveElsewhere) {
  for (double tau : {0.05, 0.3, 0.5, 0.9}) {
    const ELF f = make(tau, 1.3, 0.4);
    const double r0 = f.lambda * std::log((1.0 - tau) / tau);
    EXPECT_NEAR(f.loss(r0, 0.0), 0.0, 1e-14) << "tau=" << tau;
    EXPECT_GT(f.loss(r0 + 0.1, 0.0), 0.0);
    EXPECT_GT(f.loss(r0 - 0.1, 0.0), 0.0);
  }
}

TEST(Elf, HugeResidualsStayFiniteAndLinear) {
  const ELF f = make(0.2, 1.0, 0.5);
  // r = 1000 lambda: softplus(u) = u + log1p(e^-1000) = u exactly.
  const double r = 1000.0 * f.lambda;
  const double expected = 2.0 * (0.2 * r + f.lambda * f.entropy_term());
  EXPECT_DOUBLE_EQ(f.loss(r, 0.0), expected);
  EXPECT_DOUBLE_EQ(f.loss(0.0, r), 2.0 * (0.8 * r + f.lambda * f.entropy_term()));
  const ElfDerivatives d = f.derivatives(r, 0.0);
  EXPECT_DOUBLE_EQ(d.half_gradient, 0.2);
  EXPECT_EQ(d.weight, 0.0);
  EXPECT_EQ(ELF::working_response(3.0, d), 3.0);  // W below the floor: z = eta
  // Overflow is reported as a non-finite loss, never as a crash or a NaN weight.
  EXPECT_FALSE(std::isfinite(make(0.5, 1e-300, 1.0).loss(1e10, 0.0)));
}

TEST(Elf, SmallWidthTendsToScaledPinballLoss) {
  const double sigma = 0.8;
  for (double tau : {0.1, 0.5, 0.75}) {
    for (double r : {-2.0, -0.3, 0.25, 1.7}) {
      const double target = 2.0 / sigma * pinball(r, tau);
      double previous = std::fabs(make(tau, sigma, 0.1).loss(r, 0.0) - target);
      for (double lambda : {0.01, 0.001, 1e-5}) {
        const double gap = std::fabs(make(tau, sigma, lambda).loss(r, 0.0) - target);
        EXPECT_LT(gap, previous) << "tau=" << tau << " r=" << r << " lambda=" << lambda;
        previous = gap;
      }
      EXPECT_LT(previous, 1e-4) << "tau=" << tau << " r=" << r;
    }
  }
}

TEST(Elf, DerivativesMatchFiniteDifferencesOfTheLoss) {
  const double h = 1e-5;
  for (double tau : {0.1, 0.5, 0.9}) {
    const ELF f = make(tau, 0.6, 0.25);
    for (double eta : {-1.0, -0.2, 0.0, 0.15, 0.9}) {
      const double y = 0.1;
      const ElfDerivatives d = f.derivatives(y, eta);
      const double first = (f.loss(y, eta + h) - f.loss(y, eta - h)) / (2.0 * h);
      const double second = (f.loss(y, eta + h) - 2.0 * f.loss(y, eta) + f.loss(y, eta - h)) / (h * h);
      EXPECT_NEAR(first, -2.0 * d.half_gradient, 1e-7) << "tau=" << tau << " eta=" << eta;
      EXPECT_NEAR(second, 2.0 * d.weight, 2e-4 * std::max(1.0, second)) << "tau=" << tau << " eta=" << eta;
    }
  }
}

// exp(K - l(y, 0)/2) is the extended log-F density of y: its integral is 1.
TEST(Elf, SaturatedTermNormalisesTheDensity) {
  for (const ELF& f : {make(0.5, 1.0, 1.0), make(0.1, 0.4, 0.4), make(0.8, 2.0, 0.5), make(0.3, 1.0, 3.0)}) {
    const double k = f.saturated_term_per_observation();
    // Trapezoid rule over a range where the tails are far below 1e-12.
    const double lo = -400.0, hi = 400.0, step = 1e-3;
    double integral = 0.0;
    for (double y = lo; y <= hi; y += step) integral += std::exp(k - 0.5 * f.loss(y, 0.0)) * step;
    EXPECT_NEAR(integral, 1.0, 1e-6) << "tau=" << f.tau << " sigma=" << f.sigma << " lambda=" << f.lambda;
    EXPECT_DOUBLE_EQ(f.saturated_loglik(7), 7.0 * k);
  }
}

}  // namespace
}  // namespace zelvo
