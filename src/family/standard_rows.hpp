// The per-row work of the PIRLS families over arrays of rows: the same
// formulas as their scalar members in standard.hpp, written as flat loops
// (built with the vectoriser on, and cloned for AVX2 machines) with exp and
// log through exp_rows and log_rows. y, eta and the optional prior weights
// (null: every weight 1) are read; mu, dev, w and z written; scratch holds
// n doubles. Arrays do not overlap.
#pragma once

#include <cstddef>

namespace zelvo {

// The means alone, as the functions below compute them.
void log_link_mean(const double* eta, double* mu, std::size_t n);
void logit_link_mean(const double* eta, double* mu, std::size_t n);

// Log link, Poisson variance.
void poisson_mean_and_deviance(const double* y, const double* eta, double* mu, double* dev, std::size_t n);
void poisson_working(const double* y, const double* prior, const double* eta, const double* mu, double* w,
                     double* z, std::size_t n);

// Logit link, binomial variance.
void binomial_mean_and_deviance(const double* y, const double* eta, double* mu, double* dev, double* scratch,
                                std::size_t n);
void binomial_working(const double* y, const double* prior, const double* eta, const double* mu, double* w,
                      double* z, std::size_t n);

// Log link with variance mu^power (2 Gamma, 3 inverse Gaussian).
void gamma_mean_and_deviance(const double* y, const double* eta, double* mu, double* dev, std::size_t n);
void inverse_gaussian_mean_and_deviance(const double* y, const double* eta, double* mu, double* dev,
                                        std::size_t n);
void log_link_power_working(int power, const double* y, const double* prior, const double* eta, const double* mu,
                            double* w, double* z, std::size_t n);

}  // namespace zelvo
