"""Posterior draws, simulated new observations and prediction intervals.

The coefficients' posterior is approximated by a normal distribution with
the fitted coefficients as mean and the fit's covariance. A draw of a new
observation at a row takes coefficients from that posterior, maps the
row's linear predictor through the inverse link to a mean, and draws the
response from the family's distribution with that mean and the fitted
scale and shape parameters. Quantiles of many such draws give prediction
intervals that carry both the uncertainty of the fitted curve and the
noise of a single new observation.

For the Gaussian family the interval needs no simulation: a new
observation is the mean plus independent noise, so its variance is the
variance of the fitted mean plus the scale, and the interval is
fit -/+ z * sqrt(se^2 + scale).

Families that specify only a mean and a variance (quasi-Poisson,
quasi-binomial) have no distribution to draw from, and neither have the
ordered categorical and quantile families here: they are refused.
"""

import math
import statistics

import numpy as np

from zelvo.family import ALIASES, linkinv

# Draws of the prediction interval of a non-Gaussian family when the caller
# gives no count.
DEFAULT_DRAWS = 2000
# Gamma shape and inverse Gaussian shape floors: a scale of 0 would make the
# distributions degenerate.
SCALE_FLOOR = 1e-12


def check_draws(n_draws):
    if isinstance(n_draws, bool) or not isinstance(n_draws, (int, np.integer)) or n_draws <= 0:
        raise ValueError("n_draws must be a positive integer (the number of draws); got %r"
                         % (n_draws,))
    return int(n_draws)


def check_simulable(results):
    name = results.family
    if name in DRAWS:
        return
    # A quasi family shares its mean and variance with a family that has a
    # distribution (quasipoisson and poisson).
    twin = name[len("quasi"):] if name.startswith("quasi") else None
    quasi = ALIASES.get(twin) in DRAWS and not results._family.has_likelihood
    what = ("specifies only a mean and a variance" if quasi
            else "has no response distribution implemented for drawing new observations")
    raise ValueError("new observations cannot be simulated for the %s family: it %s; use "
                     "kind='confidence' for the interval of the mean%s"
                     % (name, what, ", or refit with family='%s'" % twin if quasi else ""))


def posterior_coefficients(results, n_draws, rng):
    """n_draws x p coefficient draws from N(beta, V) (V's negative eigenvalues set to 0)."""
    beta = np.asarray(results.native.beta, dtype=np.float64)
    V = results.native.vcov()
    if not np.all(np.isfinite(V)):
        raise ValueError("the fit has no finite covariance (its scale is %r), so its posterior "
                         "cannot be drawn from" % (results.scale,))
    vals, vecs = np.linalg.eigh((V + V.T) / 2.0)
    root = vecs * np.sqrt(np.maximum(vals, 0.0))
    z = rng.standard_normal((n_draws, len(beta)))
    return beta + z @ root.T


def _tweedie(mu, scale, fam, rng):
    p = fam.parameters["p"]
    # A Poisson number of gamma summands: rate mu^(2-p) / (phi (2-p)),
    # each gamma with shape (2-p)/(p-1) and scale phi (p-1) mu^(p-1).
    counts = rng.poisson(np.power(mu, 2.0 - p) / (scale * (2.0 - p)))
    shape = (2.0 - p) / (p - 1.0)
    out = np.zeros(mu.shape)
    pos = counts > 0
    out[pos] = rng.gamma(shape * counts[pos], scale * (p - 1.0) * np.power(mu[pos], p - 1.0))
    return out


def _negbin(mu, scale, fam, rng):
    theta = fam.parameters["theta"]
    return rng.negative_binomial(theta, theta / (theta + mu)).astype(np.float64)


# How to draw one response per mean, by the registry's canonical family
# name: (mu, scale, fitted family, rng) -> responses. The families of the
# registry without an entry have no response distribution to draw from.
DRAWS = {
    "gaussian": lambda mu, scale, fam, rng: mu + rng.standard_normal(mu.shape) * math.sqrt(scale),
    "bernoulli": lambda mu, scale, fam, rng: (rng.random(mu.shape) < mu).astype(np.float64),
    "poisson": lambda mu, scale, fam, rng: rng.poisson(mu).astype(np.float64),
    "gamma": lambda mu, scale, fam, rng: rng.gamma(1.0 / scale, mu / (1.0 / scale)),
    "inverse_gaussian": lambda mu, scale, fam, rng: rng.wald(mu, 1.0 / scale),
    "negbin": _negbin,
    "tweedie": _tweedie,
    "tdist": lambda mu, scale, fam, rng: mu + math.sqrt(scale) * rng.standard_t(fam.parameters["nu"], mu.shape),
}


def draw_responses(results, mu, rng):
    """One response per entry of mu (any shape) from the fitted family."""
    check_simulable(results)
    scale = max(float(results.scale), SCALE_FLOOR) if np.isfinite(results.scale) else float("nan")
    return DRAWS[results.family](mu, scale, results._family, rng)


def simulate_rows(results, x, offset, n_draws, rng):
    """len(x) x n_draws new observations drawn from the posterior predictive."""
    check_simulable(results)
    X = results.native.evaluate_lpmatrix(np.ascontiguousarray(x))
    coefs = posterior_coefficients(results, n_draws, rng)
    eta = X @ coefs.T
    if offset is not None:
        eta = eta + np.asarray(offset, dtype=np.float64)[:, None]
    return draw_responses(results, linkinv(results._family.link, eta), rng)


def prediction_interval(results, x, offset, level, n_draws, seed):
    """(lower, upper) for new observations at the rows of x."""
    check_simulable(results)
    if results.family == "gaussian":
        X = results.native.evaluate_lpmatrix(np.ascontiguousarray(x))
        mean = X @ results.native.beta + (0.0 if offset is None else offset)
        var_mean = np.einsum("ij,jk,ik->i", X, results.native.vcov(), X)
        z = statistics.NormalDist().inv_cdf((1.0 + level) / 2.0)
        half = z * np.sqrt(np.maximum(var_mean, 0.0) + results.scale)
        return mean - half, mean + half
    draws = simulate_rows(results, x, offset, DEFAULT_DRAWS if n_draws is None else n_draws,
                          np.random.default_rng(seed))
    alpha = (1.0 - level) / 2.0
    return (np.quantile(draws, alpha, axis=1), np.quantile(draws, 1.0 - alpha, axis=1))

