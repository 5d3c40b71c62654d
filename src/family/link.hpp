// The three links of the library and their inverses.
#pragma once

#include <cmath>

namespace zelvo {

enum class LinkKind { Identity, Log, Logit };

// Two-branch logistic: never forms exp of a large positive number, so
// inverse_logit(800) == 1 and inverse_logit(-800) == 0 exactly. NaN -> NaN.
inline double inverse_logit(double eta) {
  if (eta >= 0.0) return 1.0 / (1.0 + std::exp(-eta));
  const double e = std::exp(eta);
  return e / (1.0 + e);
}

// mu = g^{-1}(eta), with no clamp on any scale.
inline double apply_inverse_link(LinkKind link, double eta) {
  switch (link) {
    case LinkKind::Identity: return eta;
    case LinkKind::Log: return std::exp(eta);
    case LinkKind::Logit: return inverse_logit(eta);
  }
  return eta;
}

}  // namespace zelvo
