// The statistics of a fitted family at its fitted values: variance,
// unit deviance, log-likelihood, residuals, null deviance, category
// probabilities and the standard errors of shape parameters. They use the
// same family values (and the same formulas) as the fit, so the deviance of
// the results layer is the deviance the fit minimised.
//
// mu is the fitted value on the response scale, g^{-1}(eta); for the ordered
// categorical family it is the latent location eta itself, and for the
// quantile family the fitted quantile. w are prior weights (absent: all 1).
// Inputs are read only; every function returns new vectors.
#pragma once

#include <optional>

#include "family/registry.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// V(mu) of the Pearson residuals. InvalidParameter for the ordered
// categorical and quantile families, which have no variance function.
Result<Vector> family_variance(const FamilyValue& family, const VectorView& mu);

// d(y_i, mu_i) without prior weights: the family's unit deviance; for the
// ordered categorical family -2 log P(y_i), for the quantile family its loss.
Vector family_unit_deviance(const FamilyValue& family, const VectorView& y, const VectorView& mu);

// The log-likelihood sum_i w_i log f(y_i; mu_i) with the prior weights as
// frequency weights (Tweedie: dispersion phi / w_i). scale is the fitted
// dispersion of the families that estimate one (gaussian, gamma,
// inverse_gaussian); the shape families take theirs from the value. Absent
// for the families without a likelihood (quasi families, quantile loss).
std::optional<double> family_loglik(const FamilyValue& family, const VectorView& y, const VectorView& mu,
                                    const std::optional<VectorView>& w, double scale);

// Residuals on the response scale: y - mu; for the ordered categorical
// family y minus the expected category under the fitted probabilities.
Vector response_residuals(const FamilyValue& family, const VectorView& y, const VectorView& mu);

// sign(r_i) sqrt(w_i d_i), r the response residual. InvalidParameter for the
// quantile family (its loss is not zero at a zero residual).
Result<Vector> deviance_residuals(const FamilyValue& family, const VectorView& y, const VectorView& mu,
                                  const std::optional<VectorView>& w);

// r_i sqrt(w_i / V(mu_i)); for the ordered categorical family the category
// residual over the standard deviation of the category. InvalidParameter
// for the quantile family.
Result<Vector> pearson_residuals(const FamilyValue& family, const VectorView& y, const VectorView& mu,
                                 const std::optional<VectorView>& w);

// Ordered categorical family: the working residuals of its Newton fit on
// the latent scale, z_i - eta_i = -g_i / h_i with g and h the first two
// derivatives of the unit deviance in eta (0 where h_i is not positive).
// InvalidParameter for the other families, whose working residuals follow
// from the link alone.
Result<Vector> latent_working_residuals(const FamilyValue& family, const VectorView& y, const VectorView& eta);

// sum_i w_i d(y_i, mu0_i) of the intercept-only model with the offset
// (mu0 = g^{-1}(b + offset_i), b fitted by iteratively reweighted least
// squares, or by Newton steps on the deviance for the ordered categorical
// and quantile families). The quantile loss is unweighted, as in the fit.
double null_deviance(const FamilyValue& family, const VectorView& y, const std::optional<VectorView>& w,
                     const std::optional<VectorView>& offset);

// P(y = k | eta_i) of an ordered categorical family: n x R, column k - 1
// for category k. InvalidParameter for any other family.
Result<Matrix> category_probabilities(const FamilyValue& family, const VectorView& eta);

// Standard errors of the reported parameters of negbin, tdist and tweedie:
// from the observed information of the log-likelihood in the family's
// shape coordinates with the fitted means held fixed, mapped to the
// natural scale by the derivative of the decoding. Absent for the other
// families (their parameters are not estimated, or, for the ordered
// categorical cut points, not close to orthogonal to the mean, so this
// conditional information would understate their uncertainty). A NaN
// entry means the information was not positive definite.
std::optional<Vector> shape_standard_errors(const FamilyValue& family, const VectorView& y, const VectorView& mu,
                                            const std::optional<VectorView>& w);

}  // namespace zelvo
