"""Family arithmetic on the Python side: links, variances, deviances, likelihoods.

The native core fits; these functions turn its fitted means into the
quantities of a results table (deviance, null deviance, AIC, residuals).
They use NumPy only.
"""

import math

import numpy as np

# The native family names and their aliases (the low-level ``fit`` accepts
# exactly these strings).
ALIASES = {
    "gaussian": "gaussian", "bernoulli": "binomial", "binomial": "binomial",
    "poisson": "poisson", "quasipoisson": "quasipoisson", "quasibinomial": "quasibinomial",
    "gamma": "gamma", "inverse_gaussian": "inverse_gaussian",
    "inverse.gaussian": "inverse_gaussian", "negbin": "negbin", "nb": "negbin",
    "tdist": "tdist", "scat": "tdist", "tweedie": "tweedie", "tw": "tweedie",
    "ocat": "ocat", "elf": "elf", "quantile": "elf",
}
# Families that the additive (multi-term) native entry fits.
ADDITIVE_FAMILIES = ("gaussian", "binomial", "poisson", "quasipoisson", "quasibinomial",
                     "gamma", "inverse_gaussian")
# Shape arguments of the single-smooth families, as the low-level ``fit`` names them.
SHAPE_ARGUMENTS = ("theta", "nu", "sigma2", "tweedie_p", "tweedie_phi", "r", "tau",
                   "elf_sigma", "elf_lambda")

LINK_OF = {
    "gaussian": "identity", "binomial": "logit", "poisson": "log", "quasipoisson": "log",
    "quasibinomial": "logit", "gamma": "log", "inverse_gaussian": "log", "negbin": "log",
    "tdist": "identity", "tweedie": "log", "ocat": "identity", "elf": "identity",
}
# Families whose scale is estimated from the data (t tests, F-type smooth tests).
ESTIMATED_SCALE = ("gaussian", "quasipoisson", "quasibinomial", "gamma", "inverse_gaussian",
                   "tweedie", "tdist", "elf")
# Families with a proper likelihood for the AIC.
WITH_LIKELIHOOD = ("gaussian", "binomial", "poisson", "gamma", "inverse_gaussian", "negbin")
# Families whose deviance and residuals these functions define.
WITH_DEVIANCE = ("gaussian", "binomial", "poisson", "quasipoisson", "quasibinomial", "gamma",
                 "inverse_gaussian", "negbin", "tweedie")

MU_FLOOR = 1e-300
PROB_CLAMP = 1e-15
INTERCEPT_ITERATIONS = 50
INTERCEPT_TOL = 1e-12


def canonical_name(family):
    """The canonical family name for a native name or alias, or ValueError."""
    if not isinstance(family, str):
        raise TypeError("family must be a str such as 'gaussian'; got %s"
                        % type(family).__name__)
    try:
        return ALIASES[family]
    except KeyError:
        raise ValueError("unknown family %r; supported: %s"
                         % (family, ", ".join(sorted(set(ALIASES))))) from None


def linkinv(link, eta):
    eta = np.asarray(eta, dtype=np.float64)
    if link == "identity":
        return eta.copy()
    if link == "log":
        return np.exp(eta)
    out = np.empty_like(eta)
    pos = eta >= 0
    out[pos] = 1.0 / (1.0 + np.exp(-eta[pos]))
    e = np.exp(eta[~pos])
    out[~pos] = e / (1.0 + e)
    return out


def mu_eta(link, eta):
    """dmu/deta."""
    if link == "identity":
        return np.ones_like(eta)
    if link == "log":
        return np.exp(eta)
    mu = linkinv(link, eta)
    return np.maximum(mu * (1.0 - mu), 1e-300)


def linkfun(link, mu):
    mu = np.asarray(mu, dtype=np.float64)
    if link == "identity":
        return mu.copy()
    if link == "log":
        return np.log(np.maximum(mu, MU_FLOOR))
    m = np.clip(mu, PROB_CLAMP, 1.0 - PROB_CLAMP)
    return np.log(m / (1.0 - m))


class FamilyMath:
    """The arithmetic of one fitted family (name, link and fitted shape values)."""

    def __init__(self, name, shape_params=(), scale=1.0):
        self.name = canonical_name(name)
        self.link = LINK_OF[self.name]
        self.theta = float(scale) if self.name == "negbin" else None
        self.power = None
        if self.name == "tweedie" and len(shape_params) >= 2:
            w2 = float(shape_params[1])
            self.power = min(max(1.0 + 1.0 / (1.0 + math.exp(-w2)), 1.05), 1.95)

    @property
    def scale_estimated(self):
        return self.name in ESTIMATED_SCALE

    @property
    def has_deviance(self):
        return self.name in WITH_DEVIANCE

    def variance(self, mu):
        n = self.name
        if n in ("gaussian", "tdist", "ocat", "elf"):
            return np.ones_like(mu)
        if n in ("poisson", "quasipoisson"):
            return np.maximum(mu, MU_FLOOR)
        if n in ("binomial", "quasibinomial"):
            m = np.clip(mu, PROB_CLAMP, 1.0 - PROB_CLAMP)
            return m * (1.0 - m)
        if n == "gamma":
            return np.maximum(mu, MU_FLOOR) ** 2
        if n == "inverse_gaussian":
            return np.maximum(mu, MU_FLOOR) ** 3
        if n == "negbin":
            return mu + mu * mu / self.theta
        return np.maximum(mu, MU_FLOOR) ** (self.power or 1.5)

    def unit_deviance(self, y, mu):
        """Per-observation deviance (without prior weights)."""
        n = self.name
        mu = np.asarray(mu, dtype=np.float64)
        if n == "gaussian":
            return (y - mu) ** 2
        if n in ("poisson", "quasipoisson"):
            m = np.maximum(mu, MU_FLOOR)
            return 2.0 * (_xlogy(y, y / m) - (y - m))
        if n in ("binomial", "quasibinomial"):
            m = np.clip(mu, PROB_CLAMP, 1.0 - PROB_CLAMP)
            return 2.0 * (_xlogy(y, y / m) + _xlogy(1.0 - y, (1.0 - y) / (1.0 - m)))
        if n == "gamma":
            m = np.maximum(mu, MU_FLOOR)
            return 2.0 * (-np.log(y / m) + (y - m) / m)
        if n == "inverse_gaussian":
            m = np.maximum(mu, MU_FLOOR)
            return (y - m) ** 2 / (m * m * y)
        if n == "negbin":
            m, t = np.maximum(mu, MU_FLOOR), self.theta
            return 2.0 * (_xlogy(y, y / m) - (y + t) * np.log((y + t) / (m + t)))
        if n == "tweedie":
            p, m = self.power, np.maximum(mu, MU_FLOOR)
            return 2.0 * (np.power(y, 2.0 - p) / ((1.0 - p) * (2.0 - p))
                          - y * np.power(m, 1.0 - p) / (1.0 - p) + np.power(m, 2.0 - p) / (2.0 - p))
        raise ValueError("the deviance is not defined for the %s family" % n)

    def loglik(self, y, mu, w, scale):
        """Log-likelihood at the fitted means; NaN for quasi and other families."""
        n = self.name
        if n not in WITH_LIKELIHOOD:
            return float("nan")
        m = np.maximum(mu, MU_FLOOR)
        if n == "gaussian":
            return float(-0.5 * np.sum(w * (y - mu) ** 2 / scale + np.log(2 * np.pi * scale / w)))
        if n == "binomial":
            p = np.clip(mu, PROB_CLAMP, 1.0 - PROB_CLAMP)
            return float(np.sum(w * (_xlogy(y, p) + _xlogy(1.0 - y, 1.0 - p))))
        if n == "poisson":
            return float(np.sum(w * (_xlogy(y, m) - m - _lgamma(y + 1.0))))
        if n == "gamma":
            shape = w / scale
            return float(np.sum(shape * np.log(shape * y / m) - shape * y / m - np.log(y)
                                - _lgamma(shape)))
        if n == "inverse_gaussian":
            return float(-0.5 * np.sum(np.log(2 * np.pi * scale * y ** 3 / w)
                                       + w * (y - m) ** 2 / (scale * m * m * y)))
        t = self.theta
        return float(np.sum(w * (_lgamma(y + t) - _lgamma(t) - _lgamma(y + 1.0)
                                 + t * np.log(t / (t + m)) + _xlogy(y, m / (t + m)))))

    def null_eta(self, y, w, offset):
        """Linear predictor of the intercept-only model (with the offset), by IRLS."""
        y = np.asarray(y, dtype=np.float64)
        mu0 = np.clip(np.sum(w * y) / np.sum(w), 1e-8, None) if self.link != "identity" \
            else np.sum(w * y) / np.sum(w)
        if self.link == "logit":
            mu0 = min(mu0, 1 - 1e-8)
        b = float(linkfun(self.link, np.array([mu0]))[0])
        if not np.any(offset):
            return b + offset
        for _ in range(INTERCEPT_ITERATIONS):
            eta = b + offset
            mu, d = linkinv(self.link, eta), mu_eta(self.link, eta)
            ww = w * d * d / self.variance(mu)
            z = b + (y - mu) / d
            b_new = float(np.sum(ww * z) / np.sum(ww))
            if abs(b_new - b) <= INTERCEPT_TOL * (1.0 + abs(b)):
                b = b_new
                break
            b = b_new
        return b + offset


def _xlogy(x, y):
    """x * log(y), 0 where x == 0."""
    x = np.asarray(x, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        out = x * np.log(np.where(x == 0, 1.0, y))
    return np.where(x == 0, 0.0, out)


def _lgamma(values):
    values = np.asarray(values, dtype=np.float64)
    return np.array([math.lgamma(v) for v in values.ravel()]).reshape(values.shape)
