// Log-gamma, digamma and trigamma by fixed formulas (not from libm), so that
// every platform computes the same normalising terms.
#pragma once

namespace zelvo {

// Lanczos approximation, g = 7, nine coefficients; reflection below 0.5.
double lgamma(double x);
// Recurrence up to 6, then the asymptotic series. x > 0.
double digamma(double x);
// Recurrence up to 6, then the asymptotic series. x > 0.
double trigamma(double x);

}  // namespace zelvo
