/*
 * Whole-vector family computations for the results layer, working from a FamilyValue, which is a
 * kind tag plus a params vector. Most public functions first turn the tag into a typed family
 * value (ocat through its cut points, elf through its three parameters, the rest through
 * with_glm_family) and then apply that family's per-observation operations row by row. Ocat and
 * elf lack a variance function, so they take their own branches or get an error. Null deviance
 * fits an intercept-only model, and shape standard errors come from a numerical Hessian of the
 * negative log-likelihood.
 */
#include "family/family_math.hpp"

#include <algorithm>
#include <functional>
#include <tuple>
#include <type_traits>
#include <cmath>
#include <string>

#include "family/elf.hpp"
#include "family/negbin.hpp"
#include "family/ocat.hpp"
#include "family/standard.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "numerics/special.hpp"

namespace zelvo {
namespace {

// The intercept-only fit stops when |b_new - b| <= kInterceptTol (1 + |b|)
// or after kInterceptIterations steps.
constexpr int kInterceptIterations = 50;
// The tolerance is relative: with b = 9, a change of up to 1e-11 counts as converged.
constexpr double kInterceptTol = 1e-12;
// The intercept-only start of the non-identity links keeps the mean inside
// (kStartMeanFloor, 1 - kStartMeanFloor) for the logit and above the floor for the log link.
constexpr double kStartMeanFloor = 1e-8;
// Central-difference step in the shape coordinates of the standard errors.
constexpr double kShapeStep = 1e-4;
// Newton steps of the intercept-only fits by deviance are halved at most this often.
constexpr int kMaxHalvings = 30;

// Absent prior weights count every row once.
double weight(const std::optional<VectorView>& w, std::size_t i) { return w ? (*w)[i] : 1.0; }

// Calls fn with the typed family value of a FamilyValue whose family has a
// unit deviance and a variance function of the PIRLS kind.
template <class Fn>
decltype(auto) with_glm_family(const FamilyValue& f, Fn&& fn) {
  // Only kinds with a PIRLS-type variance get a typed value here; NegBin reads theta from
  // params[0], and TDist and Tweedie read two parameters in their stored order.
  switch (f.kind) {
    case FamilyKind::Gaussian: return fn(Gaussian{});
    case FamilyKind::Bernoulli: return fn(Bernoulli{});
    case FamilyKind::Poisson: return fn(Poisson{});
    case FamilyKind::QuasiPoisson: return fn(QuasiPoisson{});
    case FamilyKind::QuasiBinomial: return fn(QuasiBinomial{});
    case FamilyKind::Gamma: return fn(Gamma{});
    case FamilyKind::InverseGaussian: return fn(InverseGaussian{});
    case FamilyKind::NegBin: return fn(NegBin{f.params[0]});
    case FamilyKind::TDist: return fn(TDist{f.params[0], f.params[1]});
    case FamilyKind::Tweedie: return fn(Tweedie{f.params[0], f.params[1]});
    default: return fn(Gaussian{});  // ocat and elf are handled before every call
  }
}

// Ocat and elf are the two kinds without a variance function, so every caller routes them to their
// own branch before with_glm_family.
bool is_glm_family(FamilyKind kind) { return kind != FamilyKind::Ocat && kind != FamilyKind::Elf; }

// An Ocat value from the finite cut points alpha_1 ... alpha_{R-1}.
Ocat ocat_from_cuts(const Vector& cuts) {
  // The R - 1 cut points give R - 2 log gaps and R = cuts.size() + 1 categories; cuts {-1, 0, 2}
  // give R = 4 and theta = {log 1, log 2}. The cuts must rise strictly for these logs to be
  // finite.
  Vector theta(cuts.size() - 1);
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) theta[k] = std::log(cuts[k + 1] - cuts[k]);
  return Ocat(cuts.size() + 1, std::move(theta));
}

// The params order tau, sigma, lambda matches the field order used by ELF's aggregate
// initialisation.
ELF elf_from(const FamilyValue& f) { return ELF{f.params[0], f.params[1], f.params[2]}; }

// Mean and variance of the category k under P(k | eta).
std::pair<double, double> category_moments(const Ocat& ocat, double eta) {
  // Categories are numbered 1 to R, so the mean is the expected category index at this linear
  // predictor.
  double mean = 0.0, second = 0.0;
  for (std::size_t k = 1; k <= ocat.n_cats(); ++k) {
    const double p = ocat.probability(k, eta);
    mean += static_cast<double>(k) * p;
    second += static_cast<double>(k * k) * p;
  }
  // Rounding can make E[k^2] - E[k]^2 slightly negative, so the variance is floored at zero.
  return {mean, std::max(second - mean * mean, 0.0)};
}

double link_of(LinkKind link, double mu) {
  switch (link) {
    case LinkKind::Identity: return mu;
    case LinkKind::Log: return std::log(floor_mean(mu));
    case LinkKind::Logit: {
      const double c = clamp_probability(mu);
      return std::log(c / (1.0 - c));
    }
  }
  // Reached only for a LinkKind outside the three handled cases.
  return mu;
}

// dmu/deta, floored as the results layer has always floored it.
double mu_eta(LinkKind link, double eta) {
  switch (link) {
    case LinkKind::Identity: return 1.0;
    case LinkKind::Log: return std::exp(eta);
    case LinkKind::Logit: {
      const double mu = inverse_logit(eta);
      // mu (1 - mu) vanishes for large |eta|; the floor keeps the later division by d in
      // glm_intercept finite.
      return std::max(mu * (1.0 - mu), kMeanFloor);
    }
  }
  return 1.0;
}

// Intercept b of a GLM-type family: start at the link of the weighted mean,
// then (only with a non-zero offset, or for the t family, whose weights
// depend on the residuals) iteratively reweighted least squares.
template <class F>
double glm_intercept(const F& family, LinkKind link, const VectorView& y, const std::optional<VectorView>& w,
                     const VectorView& offset, bool has_offset) {
  double sw = 0.0, swy = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) {
    sw += weight(w, i);
    swy += weight(w, i) * y[i];
  }
  // mu0 is the weighted mean of y, the intercept-only mean before any offset is considered.
  double mu0 = swy / sw;
  // For the log and logit links the mean is kept off 0 (and off 1 for the logit) so the link stays
  // finite: all-zero Poisson counts give mu0 = 1e-8 and b = log(1e-8), about -18.4.
  if (link != LinkKind::Identity) mu0 = std::max(mu0, kStartMeanFloor);
  if (link == LinkKind::Logit) mu0 = std::min(mu0, 1.0 - kStartMeanFloor);
  double b = link_of(link, mu0);
  const bool reweights = std::is_same_v<F, TDist>;
  // Without an offset, and with weights that do not depend on b, the link of the weighted mean is
  // returned as the intercept.
  if (!has_offset && !reweights) return b;
  for (int it = 0; it < kInterceptIterations; ++it) {
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < y.size; ++i) {
      const double eta = b + offset[i];
      const double mu = apply_inverse_link(link, eta);
      double ww, z;
      // The t family's weight comes from its own working pair at the current residual, and its
      // response is y minus the offset, so each pass is a reweighted mean of y - offset.
      if constexpr (std::is_same_v<F, TDist>) {
        ww = family.working_weight_and_response(y[i], weight(w, i), eta, mu).weight;
        z = y[i] - offset[i];
      } else {
        // Standard IRLS step: weight w d^2 / V(mu) and working response b + (y - mu)/d, with d =
        // dmu/deta; the new b is the weighted mean of the working responses.
        const double d = mu_eta(link, eta);
        ww = weight(w, i) * d * d / family.variance(mu);
        z = b + (y[i] - mu) / d;
      }
      num += ww * z;
      den += ww;
    }
    const double b_new = num / den;
    // Convergence is tested against the old b before it is replaced; the loop also ends after
    // kInterceptIterations passes.
    const bool done = std::fabs(b_new - b) <= kInterceptTol * (1.0 + std::fabs(b));
    b = b_new;
    if (done) break;
  }
  return b;
}

// Minimises D(b) = sum_i dev(i, b + offset_i) by Newton steps with halving;
// step(b) returns (D, dD/db, d2D/db2).
template <class Step>
double newton_intercept(double b, Step&& step) {
  auto [value, grad, curv] = step(b);
  for (int it = 0; it < kInterceptIterations; ++it) {
    // Stops once the curvature is not positive or is NaN, because -grad/curv is then not a descent
    // step.
    if (!(curv > 0.0)) break;
    double delta = -grad / curv;
    bool accepted = false;
    // The full Newton step is tried first and halved up to kMaxHalvings times until D does not
    // increase. The for-increment halves delta once more after the accepted try, so the size test
    // below sees half the accepted step.
    for (int h = 0; h < kMaxHalvings && !accepted; ++h, delta *= 0.5) {
      const auto [v, g, c] = step(b + delta);
      if (v <= value) {
        b += delta;
        value = v, grad = g, curv = c;
        accepted = true;
      }
    }
    // Ends when no halving kept D from rising, or when the step is small relative to |b|.
    if (!accepted || std::fabs(delta) <= kInterceptTol * (1.0 + std::fabs(b))) break;
  }
  return b;
}

// The deviance, its derivative and its second derivative in the intercept, each summed over rows.
struct DevianceStep {
  double value, grad, curv;
};

// Central second differences of f at c in every pair of coordinates.
template <class Fn>
Matrix numerical_hessian(Fn&& f, const Vector& c) {
  const std::size_t m = c.size();
  Matrix h(m, m);
  // With the step 1e-4, the denominator h2 is 1e-8.
  const double h2 = kShapeStep * kShapeStep;
  const auto at = [&](std::size_t a, double da, std::size_t b, double db) {
    Vector x = c;
    x[a] += da;
    x[b] += db;
    return f(x);
  };
  // The function is evaluated 1 + 2m + 2m(m - 1) times, which is 9 times for the two-coordinate
  // families.
  const double f0 = f(c);
  for (std::size_t a = 0; a < m; ++a) {
    // Diagonal entry: (f(c + h e_a) - 2 f(c) + f(c - h e_a)) / h^2.
    h(a, a) = (at(a, kShapeStep, a, 0.0) - 2.0 * f0 + at(a, -kShapeStep, a, 0.0)) / h2;
    for (std::size_t b = a + 1; b < m; ++b) {
      // The mixed term combines the four corners at (+-h, +-h) and divides by 4 h^2; it is stored
      // in both triangles so the matrix stays symmetric.
      const double v = (at(a, kShapeStep, b, kShapeStep) - at(a, kShapeStep, b, -kShapeStep) -
                        at(a, -kShapeStep, b, kShapeStep) + at(a, -kShapeStep, b, -kShapeStep)) /
                       (4.0 * h2);
      h(a, b) = v;
      h(b, a) = v;
    }
  }
  return h;
}

// Diagonal of the inverse of a 1 x 1 or 2 x 2 positive definite matrix; NaN otherwise.
Vector inverse_diagonal(const Matrix& h) {
  // A 1 x 1 matrix inverts to 1/h00 when h00 is positive.
  if (h.rows() == 1) return {h(0, 0) > 0.0 ? 1.0 / h(0, 0) : NAN};
  const double det = h(0, 0) * h(1, 1) - h(0, 1) * h(1, 0);
  if (!(h(0, 0) > 0.0 && det > 0.0)) return {NAN, NAN};
  // The inverse of [[a, b], [b, d]] has diagonal d/det and a/det; [[4, 1], [1, 2]] gives det 7 and
  // {2/7, 4/7}. A non-positive h00 or determinant returns NaN.
  return {h(1, 1) / det, h(0, 0) / det};
}

double tweedie_loglik(const Tweedie& t, const VectorView& y, const VectorView& mu, const std::optional<VectorView>& w) {
  double total = 0.0;
  // A one-element vector is reused to call tweedie_saturated_terms for each row with that row's
  // own phi.
  Vector row(1);
  for (std::size_t i = 0; i < y.size; ++i) {
    const double wi = weight(w, i);
    // A prior weight w_i divides the dispersion of its row, so a row with weight 2 is evaluated at
    // phi / 2.
    const double phi = t.phi / wi;
    row[0] = y[i];
    // log f(y; mu) = ls(y; p, phi) - d(y, mu) / (2 phi): the density at its
    // saturated mean times the deviance factor.
    total += tweedie_saturated_terms(row, t.p, phi)[0] - t.unit_deviance(y[i], mu[i]) / (2.0 * phi);
  }
  return total;
}

double tweedie_loglik_common_weight(const Tweedie& t, const VectorView& y, const VectorView& mu) {
  // With one common dispersion, the saturated terms of all rows come from a single call.
  const Vector ls = tweedie_saturated_terms(y, t.p, t.phi);
  double total = 0.0;
  for (std::size_t i = 0; i < y.size; ++i) total += ls[i] - t.unit_deviance(y[i], mu[i]) / (2.0 * t.phi);
  return total;
}

}  // namespace

Result<Vector> family_variance(const FamilyValue& family, const VectorView& mu) {
  if (!is_glm_family(family.kind)) {
    // Ocat and elf have no variance function; every other kind maps mu elementwise through its
    // variance.
    return ZelvoError::invalid_parameter("the " + std::string(family_row(family.kind).name) +
                                         " family has no variance function");
  }
  return with_glm_family(family, [&](const auto& f) {
    Vector out(mu.size);
    for (std::size_t i = 0; i < mu.size; ++i) out[i] = f.variance(mu[i]);
    return out;
  });
}

Vector family_unit_deviance(const FamilyValue& family, const VectorView& y, const VectorView& mu) {
  Vector out(y.size);
  // For ocat the mu argument holds linear predictors; null_deviance passes b + offset here.
  if (family.kind == FamilyKind::Ocat) {
    const Ocat ocat = ocat_from_cuts(family.params);
    for (std::size_t i = 0; i < y.size; ++i) out[i] = ocat.unit_deviance(y[i], mu[i]);
  } else if (family.kind == FamilyKind::Elf) {
    const ELF elf = elf_from(family);
    // The elf deviance is its loss l(y, eta), with eta the fitted quantile.
    for (std::size_t i = 0; i < y.size; ++i) out[i] = elf.loss(y[i], mu[i]);
  } else {
    with_glm_family(family, [&](const auto& f) {
      for (std::size_t i = 0; i < y.size; ++i) out[i] = f.unit_deviance(y[i], mu[i]);
    });
  }
  return out;
}

std::optional<double> family_loglik(const FamilyValue& family, const VectorView& y, const VectorView& mu,
                                    const std::optional<VectorView>& w, double scale) {
  // Kinds whose registry row has no likelihood give no value.
  if (!family_row(family.kind).has_likelihood) return std::nullopt;
  const std::size_t n = y.size;
  double total = 0.0;
  switch (family.kind) {
    // A prior weight divides the variance, so each row is N(mu, scale / w_i).
    case FamilyKind::Gaussian:
      for (std::size_t i = 0; i < n; ++i) {
        const double r = y[i] - mu[i], wi = weight(w, i);
        total += -0.5 * (wi * r * r / scale + std::log(2.0 * M_PI * scale / wi));
      }
      return total;
    case FamilyKind::Bernoulli:
      for (std::size_t i = 0; i < n; ++i) {
        // The clamp keeps both logarithms finite, and the y = 0 and y = 1 terms are skipped so 0
        // log 0 is never formed.
        const double p = clamp_probability(mu[i]);
        const double a = y[i] != 0.0 ? y[i] * std::log(p) : 0.0;
        const double b = y[i] != 1.0 ? (1.0 - y[i]) * std::log(1.0 - p) : 0.0;
        total += weight(w, i) * (a + b);
      }
      return total;
    case FamilyKind::Poisson:
      for (std::size_t i = 0; i < n; ++i) {
        const double m = floor_mean(mu[i]);
        // Poisson ignores scale, and the y log m term is skipped at y = 0.
        const double a = y[i] != 0.0 ? y[i] * std::log(m) : 0.0;
        total += weight(w, i) * (a - m - zelvo::lgamma(y[i] + 1.0));
      }
      return total;
    case FamilyKind::Gamma:
      for (std::size_t i = 0; i < n; ++i) {
        // The Gamma shape is w_i / scale, so the weight scales the shape rather than multiplying
        // the log-density.
        const double shape = weight(w, i) / scale, m = floor_mean(mu[i]);
        total += shape * std::log(shape * y[i] / m) - shape * y[i] / m - std::log(y[i]) - zelvo::lgamma(shape);
      }
      return total;
    case FamilyKind::InverseGaussian:
      for (std::size_t i = 0; i < n; ++i) {
        const double m = floor_mean(mu[i]), wi = weight(w, i), r = y[i] - m;
        // Inverse Gaussian with dispersion scale / w_i in each row.
        total += -0.5 * (std::log(2.0 * M_PI * scale * y[i] * y[i] * y[i] / wi) + wi * r * r / (scale * m * m * y[i]));
      }
      return total;
    case FamilyKind::NegBin: {
      const double theta = family.params[0];
      for (std::size_t i = 0; i < n; ++i) {
        const double m = floor_mean(mu[i]);
        const double a = y[i] != 0.0 ? y[i] * std::log(m / (theta + m)) : 0.0;
        // NegBin, TDist, Tweedie and Ocat read their dispersion from params, so scale is unused
        // for them.
        total += weight(w, i) * (NegBin::lgamma_difference(theta, y[i]) - zelvo::lgamma(y[i] + 1.0) -
                                 theta * std::log1p(m / theta) + a);
      }
      return total;
    }
    case FamilyKind::TDist: {
      const double nu = family.params[0], sigma2 = family.params[1];
      const TDist t{nu, sigma2};
      // The t normalising constant is the same for every row and is computed once; each row then
      // subtracts half its unit deviance.
      const double per_obs =
          zelvo::lgamma((nu + 1.0) / 2.0) - zelvo::lgamma(nu / 2.0) - 0.5 * std::log(M_PI * nu * sigma2);
      for (std::size_t i = 0; i < n; ++i) total += weight(w, i) * (per_obs - 0.5 * t.unit_deviance(y[i], mu[i]));
      return total;
    }
    case FamilyKind::Tweedie: {
      const Tweedie t{family.params[0], family.params[1]};
      // Rows without prior weights share one dispersion and take the vectorised path.
      return w ? tweedie_loglik(t, y, mu, w) : tweedie_loglik_common_weight(t, y, mu);
    }
    case FamilyKind::Ocat: {
      const Ocat ocat = ocat_from_cuts(family.params);
      // The ocat log-likelihood is minus half the weighted unit deviance.
      for (std::size_t i = 0; i < n; ++i) total += -0.5 * weight(w, i) * ocat.unit_deviance(y[i], mu[i]);
      return total;
    }
    // Elf and any kind not handled above get no log-likelihood here.
    default: return std::nullopt;
  }
}

Vector response_residuals(const FamilyValue& family, const VectorView& y, const VectorView& mu) {
  Vector out(y.size);
  if (family.kind == FamilyKind::Ocat) {
    const Ocat ocat = ocat_from_cuts(family.params);
    for (std::size_t i = 0; i < y.size; ++i) {
      // The ocat response residual is the observed category index minus its expected index under
      // P(k | eta).
      out[i] = static_cast<double>(ocat.category(y[i])) - category_moments(ocat, mu[i]).first;
    }
    return out;
  }
  // All other kinds, elf included, use y - mu.
  for (std::size_t i = 0; i < y.size; ++i) out[i] = y[i] - mu[i];
  return out;
}

Result<Vector> deviance_residuals(const FamilyValue& family, const VectorView& y, const VectorView& mu,
                                  const std::optional<VectorView>& w) {
  if (family.kind == FamilyKind::Elf) {
    return ZelvoError::invalid_parameter(
        "deviance residuals are not defined for the elf family; use the response residuals y - fitted quantile");
  }
  const Vector r = response_residuals(family, y, mu);
  const Vector d = family_unit_deviance(family, y, mu);
  Vector out(y.size);
  for (std::size_t i = 0; i < y.size; ++i) {
    // The sign of the response residual times sqrt(w d); for ocat the sign comes from the category
    // difference.
    const double s = r[i] > 0.0 ? 1.0 : (r[i] < 0.0 ? -1.0 : 0.0);
    // The max guards against small negative deviances from rounding before the square root is
    // taken.
    out[i] = s * std::sqrt(std::max(weight(w, i) * d[i], 0.0));
  }
  return out;
}

Result<Vector> pearson_residuals(const FamilyValue& family, const VectorView& y, const VectorView& mu,
                                 const std::optional<VectorView>& w) {
  Vector out(y.size);
  if (family.kind == FamilyKind::Ocat) {
    const Ocat ocat = ocat_from_cuts(family.params);
    for (std::size_t i = 0; i < y.size; ++i) {
      const auto [mean, var] = category_moments(ocat, mu[i]);
      // For ocat, the category difference is divided by the standard deviation of the category
      // index and scaled by sqrt(w).
      out[i] = (static_cast<double>(ocat.category(y[i])) - mean) * std::sqrt(weight(w, i) / var);
    }
    return out;
  }
  if (family.kind == FamilyKind::Elf) {
    return ZelvoError::invalid_parameter(
        "Pearson residuals are not defined for the elf family; use the response residuals y - fitted quantile");
  }
  // Errors from family_variance pass straight to the caller.
  ZELVO_TRY_ASSIGN(const Vector v, family_variance(family, mu));
  for (std::size_t i = 0; i < y.size; ++i) out[i] = (y[i] - mu[i]) * std::sqrt(weight(w, i) / v[i]);
  return out;
}

Result<Vector> latent_working_residuals(const FamilyValue& family, const VectorView& y, const VectorView& eta) {
  if (family.kind != FamilyKind::Ocat) {
    return ZelvoError::invalid_parameter("latent working residuals need the ocat family; this is the " +
                                         std::string(family_row(family.kind).name) + " family");
  }
  const Ocat ocat = ocat_from_cuts(family.params);
  Vector out(y.size);
  for (std::size_t i = 0; i < y.size; ++i) {
    const DevianceDerivatives d = ocat.deviance_derivatives(y[i], eta[i]);
    // The latent residual is the Newton step -g/h of the unit deviance in eta, and is set to 0
    // where the curvature is not positive.
    out[i] = d.second > 0.0 ? -d.first / d.second : 0.0;
  }
  return out;
}

double null_deviance(const FamilyValue& family, const VectorView& y, const std::optional<VectorView>& w,
                     const std::optional<VectorView>& offset) {
  const std::size_t n = y.size;
  const Vector zeros(n, 0.0);
  // Absent offsets become a vector of zeros, so every later loop can read off[i].
  const VectorView off = offset ? *offset : VectorView(zeros);
  bool has_offset = false;
  // has_offset is true when any offset entry is non-zero; glm_intercept iterates only in that case
  // or for the t family.
  for (std::size_t i = 0; i < n; ++i) has_offset = has_offset || off[i] != 0.0;
  Vector mu0(n);
  if (family.kind == FamilyKind::Ocat) {
    const Ocat ocat = ocat_from_cuts(family.params);
    // The ocat intercept starts at eta = 0 and minimises the weighted deviance by Newton steps.
    const double b = newton_intercept(0.0, [&](double b) {
      DevianceStep s{0.0, 0.0, 0.0};
      for (std::size_t i = 0; i < n; ++i) {
        const double eta = b + off[i];
        const DevianceDerivatives d = ocat.deviance_derivatives(y[i], eta);
        s.value += weight(w, i) * ocat.unit_deviance(y[i], eta);
        s.grad += weight(w, i) * d.first;
        s.curv += weight(w, i) * d.second;
      }
      return std::tuple{s.value, s.grad, s.curv};
    });
    // For ocat, mu0 holds linear predictors, the form family_unit_deviance expects.
    for (std::size_t i = 0; i < n; ++i) mu0[i] = b + off[i];
  } else if (family.kind == FamilyKind::Elf) {
    const ELF elf = elf_from(family);
    Vector shifted(n);
    for (std::size_t i = 0; i < n; ++i) shifted[i] = y[i] - off[i];
    std::sort(shifted.begin(), shifted.end());
    // The start is the sorted shifted response at index floor(tau (n - 1)): n = 5 and tau = 0.5
    // give index 2, the median. Empty data start at 0.
    const double start = n ? shifted[static_cast<std::size_t>(elf.tau * static_cast<double>(n - 1))] : 0.0;
    const double b = newton_intercept(start, [&](double b) {
      DevianceStep s{0.0, 0.0, 0.0};
      for (std::size_t i = 0; i < n; ++i) {
        const double eta = b + off[i];
        const ElfDerivatives d = elf.derivatives(y[i], eta);
        s.value += elf.loss(y[i], eta);
        // dl/deta = -2 g and d2l/deta2 = 2 W, following the ELF derivative convention.
        s.grad += -2.0 * d.half_gradient;
        s.curv += 2.0 * d.weight;
      }
      return std::tuple{s.value, s.grad, s.curv};
    });
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += elf.loss(y[i], b + off[i]);
    // The elf null deviance is the summed loss at the fitted intercept, returned here instead of
    // going through the weighted sum below.
    return total;
  } else {
    const LinkKind link = family_row(family.kind).link;
    with_glm_family(family, [&](const auto& f) {
      // The intercept fit and the mapping to mu both use the link the registry gives for the kind.
      const double b = glm_intercept(f, link, y, w, off, has_offset);
      for (std::size_t i = 0; i < n; ++i) mu0[i] = apply_inverse_link(link, b + off[i]);
    });
  }
  // D = sum_i w_i d_i at the intercept-only means.
  const Vector d = family_unit_deviance(family, y, mu0);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += weight(w, i) * d[i];
  return total;
}

Result<Matrix> category_probabilities(const FamilyValue& family, const VectorView& eta) {
  if (family.kind != FamilyKind::Ocat) {
    return ZelvoError::invalid_parameter("category probabilities need the ocat family; this is the " +
                                         std::string(family_row(family.kind).name) + " family");
  }
  const Ocat ocat = ocat_from_cuts(family.params);
  Matrix out(eta.size, ocat.n_cats());
  for (std::size_t i = 0; i < eta.size; ++i) {
    // Column k - 1 holds category k, so each row lists P(1 | eta) to P(R | eta).
    for (std::size_t k = 1; k <= ocat.n_cats(); ++k) out(i, k - 1) = ocat.probability(k, eta[i]);
  }
  return out;
}

std::optional<Vector> shape_standard_errors(const FamilyValue& family, const VectorView& y, const VectorView& mu,
                                            const std::optional<VectorView>& w) {
  // Each family: its coordinates c, the value at c, and d(natural)/dc.
  const auto minus_loglik = [&](FamilyValue v) { return -*family_loglik(v, y, mu, w, 1.0); };
  // The negative log-likelihood is evaluated with scale 1, which these three families ignore
  // because their dispersion sits in params.
  Vector coords, slope;
  std::function<FamilyValue(const Vector&)> decode;
  switch (family.kind) {
    case FamilyKind::NegBin:
      // NegBin works in log theta, so theta = e^c and dtheta/dc = theta.
      coords = {std::log(family.params[0])};
      slope = {family.params[0]};
      decode = [](const Vector& c) { return FamilyValue{FamilyKind::NegBin, {std::exp(c[0])}}; };
      break;
    case FamilyKind::TDist:
      // The t family works in log(nu - 2) and log sigma^2, which keeps nu above 2 and sigma^2
      // positive; the slopes are nu - 2 and sigma^2.
      coords = {std::log(family.params[0] - 2.0), std::log(family.params[1])};
      slope = {family.params[0] - 2.0, family.params[1]};
      decode = [](const Vector& c) { return FamilyValue{FamilyKind::TDist, {2.0 + std::exp(c[0]), std::exp(c[1])}}; };
      break;
    case FamilyKind::Tweedie: {
      const double p = family.params[0];
      // Tweedie maps p in (1, 2) to a logit coordinate with p = 1 + 1/(1 + e^-c), so dp/dc = (p -
      // 1)(2 - p). At p = 1.5 the coordinate is 0 and the slope is 0.25; phi uses log phi.
      coords = {std::log((p - 1.0) / (2.0 - p)), std::log(family.params[1])};
      slope = {(p - 1.0) * (2.0 - p), family.params[1]};
      decode = [](const Vector& c) {
        return FamilyValue{FamilyKind::Tweedie, {1.0 + 1.0 / (1.0 + std::exp(-c[0])), std::exp(c[1])}};
      };
      break;
    }
    // Other kinds have no shape parameters handled here and get no standard errors.
    default: return std::nullopt;
  }
  const Matrix h = numerical_hessian([&](const Vector& c) { return minus_loglik(decode(c)); }, coords);
  Vector var = inverse_diagonal(h);
  // Delta method: the natural-scale standard error is |d natural / dc| times the square root of
  // the coordinate variance, in params order.
  for (std::size_t j = 0; j < var.size(); ++j) var[j] = std::fabs(slope[j]) * std::sqrt(var[j]);
  return var;
}

}  // namespace zelvo
