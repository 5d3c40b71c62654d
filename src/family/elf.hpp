// ELF: the extended log-F family of smooth quantile regression.
//
// The non-differentiable pinball loss of quantile level tau is replaced by
// the negative log-density of the extended log-F distribution, whose
// location is the tau-quantile: for a residual r = y - eta and u = r/lambda,
//
//   l(y, eta) = (2/sigma) [lambda softplus(u) - (1 - tau) r
//                          + lambda (tau log tau + (1 - tau) log(1 - tau))].
//
// sigma scales the loss and lambda sets the width over which the kink of the
// pinball loss is smoothed; as lambda -> 0 the loss tends to (2/sigma) times
// the pinball loss. The link is the identity (eta is the fitted quantile).
// A prior weight multiplies its row's loss and derivatives (the solver applies it).
//
// The family is a value holding (tau, sigma, lambda); it is fitted by the
// Armijo Newton solver (inner/armijo.hpp), not by PIRLS.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "family/link.hpp"
#include "numerics/special.hpp"

namespace zelvo {

// log(1 + e^u) without overflow for large u.
inline double softplus(double u) { return u > 0.0 ? u + std::log1p(std::exp(-u)) : std::log1p(std::exp(u)); }

// 1 / (1 + e^-u) without overflow for very negative u.
inline double logistic(double u) {
  if (u > 0.0) return 1.0 / (1.0 + std::exp(-u));
  const double e = std::exp(u);
  return e / (1.0 + e);
}

// Half gradient factor and working weight of one observation:
// dF/d eta_i = -2 g_i and d2F/d eta_i^2 = 2 W_i.
struct ElfDerivatives {
  double half_gradient;  // g = (s(u) + tau - 1) / sigma
  double weight;         // W = s(u) (1 - s(u)) / (sigma lambda)
};

struct ELF {
  static constexpr const char* display_name = "ELF";
  static constexpr LinkKind link_kind = LinkKind::Identity;
  // The saturated term uses sigma and lambda floored at this value.
  static constexpr double kParamFloor = 1e-12;
  // Below this working weight the working response is eta itself.
  static constexpr double kWeightFloor = 1e-12;

  double tau = 0.5;
  double sigma = 1.0;
  double lambda = 1.0;

  // tau log tau + (1 - tau) log(1 - tau): the constant that makes the loss
  // vanish at its minimum.
  double entropy_term() const { return tau * std::log(tau) + (1.0 - tau) * std::log(1.0 - tau); }

  // l(y, eta); +inf or NaN when a term overflows.
  double loss(double y, double eta) const {
    const double r = y - eta;
    return (2.0 / sigma) * (lambda * softplus(r / lambda) - (1.0 - tau) * r + lambda * entropy_term());
  }

  ElfDerivatives derivatives(double y, double eta) const {
    const double s = logistic((y - eta) / lambda);
    return {(s + tau - 1.0) / sigma, s * (1.0 - s) / (sigma * lambda)};
  }

  // z = eta + g / W, or eta where W is too small to divide by.
  static double working_response(double eta, const ElfDerivatives& d) {
    return d.weight > kWeightFloor ? eta + d.half_gradient / d.weight : eta;
  }

  // K = l_s / n = a log tau + b log(1 - tau) - log lambda~ - log B(b, a),
  // a = lambda~ tau / sigma~, b = lambda~ (1 - tau) / sigma~.
  double saturated_term_per_observation() const {
    const double s = std::max(sigma, kParamFloor);
    const double l = std::max(lambda, kParamFloor);
    const double a = l * tau / s;
    const double b = l * (1.0 - tau) / s;
    return a * std::log(tau) + b * std::log(1.0 - tau) - std::log(l) - (lgamma(b) + lgamma(a) - lgamma(a + b));
  }

  // l_s, accumulated as n successive additions of the per-observation term;
  // l_s - D/2 is the extended log-F log-likelihood of the data.
  double saturated_loglik(std::size_t n) const {
    const double k = saturated_term_per_observation();
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += k;
    return total;
  }

  // l_s of rows counted w_i times: K sum_i w_i.
  double saturated_loglik(const std::vector<double>& weights) const {
    double total_weight = 0.0;
    for (const double w : weights) total_weight += w;
    return saturated_term_per_observation() * total_weight;
  }
};

}  // namespace zelvo
