// The per-row work of PIRLS for the negative binomial, scaled t and
// Tweedie families over arrays of rows: the formulas of their scalar members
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

// Log link, variance mu^p (1 < p < 2). log mu* is taken as eta (log of the
// floor where mu is floored) and every power of mu* and y as exp of a
// multiple of its log, so a row costs array exps instead of pows.
// y_power, when given, holds y^(2-p) of the rows as tweedie_y_powers
// computes it (else it is computed here); scratch is left holding mu*^(1-p),
// which tweedie_working_from_power takes instead of computing it again.
void tweedie_mean_and_deviance(double p, const double* y, const double* eta, double* mu, double* dev,
                               double* scratch, std::size_t n, const double* y_power = nullptr);
void tweedie_working(double p, const double* y, const double* prior, const double* eta, const double* mu,
                     double* w, double* z, std::size_t n);
void tweedie_working_from_power(const double* y, const double* prior, const double* eta, const double* mu,
                                const double* mu_power, double* w, double* z, std::size_t n);
// log y of the rows (log 1 = 0 where y <= 0 or NaN), and y^(2-p) from it:
// the response's own parts of the deviance, fixed through an inner fit.
void tweedie_log_y(const double* y, double* log_y, std::size_t n);
void tweedie_y_powers(double p, const double* log_y, double* y_power, std::size_t n);

// total + sum_i w_i dd_i/dp, the derivative in p of the unit deviances at
// the means mu (tweedie_series.cpp), added in row order; w null: every
// weight 1. y is read contiguously (stride 1).
double tweedie_deviance_p_slope(double p, const double* y, const double* w, const double* mu, std::size_t n,
                                double total);

// sum_i w_i (y_i - mu_i)^2 / mu*_i^p, the Pearson statistic of a Tweedie
// fit, added in row order; w null: every weight 1.
double tweedie_pearson_sum(double p, const double* y, const double* w, const double* mu, std::size_t n);

// The first row loop of the exact shape gradient (score/shape_gradient.hpp)
// over arrays of rows, the formulas of the families' shape_row: adds each
// row's dl/dq_j to dl_sum[j] in row order and writes cross[j][i] =
// d2l/deta dq_j and curvature[i] = d2l/deta2. w null: every weight 1.
void negbin_shape_rows(double theta, const double* y, const double* w, const double* mu, std::size_t n,
                       double* dl_sum, double* const* cross, double* curvature, double* scratch);
void tdist_shape_rows(double nu, double sigma2, const double* y, const double* w, const double* mu, std::size_t n,
                      double* dl_sum, double* const* cross, double* curvature, double* scratch);

}  // namespace zelvo
