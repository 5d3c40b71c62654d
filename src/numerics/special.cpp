#include "numerics/special.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace zelvo {
namespace {

// Lanczos approximation, g = 7.
constexpr double kLanczosG = 7.0;
constexpr double kLanczosCoefs[9] = {
    0.9999999999998099,     676.5203681218851,     -1259.1392167224028,
    771.3234287776531,      -176.6150291621406,    12.507343278686905,
    -0.13857109526572012,   9.984369578019572e-6,  1.5056327351493116e-7,
};
constexpr double kHalfLogTwoPi = 0.9189385332046727;
// digamma/trigamma use the recurrence until the argument reaches this value.
constexpr double kAsymptoticFrom = 6.0;

}  // namespace

double lgamma(double x) {
  if (x < 0.5) {
    // Reflection: log of the quotient itself, not of its absolute value.
    return std::log(std::numbers::pi / std::sin(std::numbers::pi * x)) - lgamma(1.0 - x);
  }
  const double u = x - 1.0;
  const double t = u + kLanczosG + 0.5;
  double a = kLanczosCoefs[0];
  for (int i = 1; i < 9; ++i) a += kLanczosCoefs[i] / (u + i);
  return std::log(a) + (u + 0.5) * std::log(t) + kHalfLogTwoPi - t;
}

double digamma(double x) {
  // Outside the domain the recurrence could run for ever (x = -inf) or hit
  // poles; no caller passes such arguments, so answer NaN.
  if (!(x > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  double s = 0.0;
  double z = x;
  while (z < kAsymptoticFrom) {
    s -= 1.0 / z;
    z += 1.0;
  }
  const double w = 1.0 / z;
  const double w2 = w * w;
  const double w4 = w2 * w2;
  const double w6 = w4 * w2;
  const double w8 = w4 * w4;
  return s + std::log(z) - w / 2.0 - w2 / 12.0 + w4 / 120.0 - w6 / 252.0 + w8 / 240.0;
}

double trigamma(double x) {
  if (!(x > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  double s = 0.0;
  double z = x;
  while (z < kAsymptoticFrom) {
    s += 1.0 / (z * z);
    z += 1.0;
  }
  const double w = 1.0 / z;
  const double w2 = w * w;
  const double w3 = w2 * w;
  const double w5 = w3 * w2;
  const double w7 = w5 * w2;
  const double w9 = w7 * w2;
  return s + w + w2 / 2.0 + w3 / 6.0 - w5 / 30.0 + w7 / 42.0 - w9 / 30.0;
}

}  // namespace zelvo
