// The per-row work of PIRLS for the negative binomial and scaled t
// families over arrays of rows: the formulas of their scalar members
// (negbin.hpp, tdist.hpp) as flat loops, with exp, log and log1p through
// the array forms of numerics/vector_math.hpp. y, eta and the optional prior
// weights (null: every weight 1) are read; mu, dev, w and z written; scratch
// holds n doubles. Arrays do not overlap.
#pragma once

#include <cstddef>

namespace zelvo {

// Log link, variance mu + mu^2 / theta.
void negbin_mean_and_deviance(double theta, const double* y, const double* eta, double* mu, double* dev,
                              double* scratch, std::size_t n);
void negbin_working(double theta, const double* y, const double* prior, const double* eta, const double* mu,
                    double* w, double* z, std::size_t n);

// Identity link, the reweighted t likelihood with nu degrees of freedom and scale sigma2.
void tdist_mean_and_deviance(double nu, double sigma2, const double* y, const double* eta, double* mu, double* dev,
                             double* scratch, std::size_t n);
void tdist_working(double nu, double sigma2, const double* y, const double* prior, const double* mu, double* w,
                   double* z, std::size_t n);

}  // namespace zelvo
