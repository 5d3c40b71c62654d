"""The families as the native registry describes them, and their statistics.

Names, aliases, links, arguments and how each fitted parameter is reported
come from ``zelvo.families()`` (the core's registry); the statistics of a
fitted family (variance, deviance, null deviance, log-likelihood, residuals,
category probabilities, standard errors of shape parameters) are computed
by the core with the formulas the fit itself uses. Only the links, which
turn predictions into means, are evaluated here.
"""

import numpy as np

import zelvo._zelvo_native as native

# One dict per family, keyed by its canonical name, in registry order.
ROWS = {row["name"]: row for row in native.families()}
# Every accepted name (canonical names and aliases) -> canonical name.
ALIASES = {alias: name for name, row in ROWS.items() for alias in (name, *row["aliases"])}
# The families of the standard criterion (closed form or PIRLS, no
# parameters of their own).
STANDARD_FAMILIES = tuple(name for name, row in ROWS.items() if row["criterion"] == "standard")
# The family arguments of the low-level ``fit``, in registry order.
SHAPE_ARGUMENTS = tuple(dict.fromkeys(p["name"] for row in ROWS.values() for p in row["parameters"]))
LINK_OF = {name: row["link"] for name, row in ROWS.items()}

MU_FLOOR = 1e-300
PROB_CLAMP = 1e-15


def supported_names():
    """"gaussian, bernoulli/binomial, ...": every family with its aliases."""
    return ", ".join("/".join((name, *row["aliases"])) for name, row in ROWS.items())


def canonical_name(family):
    """The canonical family name for a native name or alias, or ValueError."""
    if not isinstance(family, str):
        raise TypeError("family must be a str such as 'gaussian'; got %s"
                        % type(family).__name__)
    try:
        return ALIASES[family]
    except KeyError:
        raise ValueError("unknown family %r; supported: %s" % (family, supported_names())) from None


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


class FittedFamily:
    """One fitted family: its registry row and its parameters on their natural scale.

    ``parameters`` maps each reported parameter to its fitted (or given)
    value: negbin theta; tdist nu and sigma2; tweedie p and phi; ocat the
    cut points cut_1 (fixed at -1) ... cut_{R-1}; quantile tau, sigma and
    lambda; none for the standard families.
    """

    def __init__(self, name, fitted, family_args=None):
        args = family_args or {}
        self.name = canonical_name(name)
        self.row = ROWS[self.name]
        self.link = self.row["link"]
        self.parameters = dict(native.family_parameters(
            self.name, np.asarray(fitted.shape_params, dtype=np.float64), float(fitted.scale),
            tau=args.get("tau"), elf_lambda=args.get("elf_lambda")))
        self.params = np.array(list(self.parameters.values()), dtype=np.float64)

    @property
    def scale_estimated(self):
        """True when the dispersion is estimated (by the driver, or as a shape parameter)."""
        return self.row["scale"] in ("estimated", "shape")

    @property
    def has_likelihood(self):
        return self.row["has_likelihood"]

    @property
    def is_ordinal(self):
        return self.row["criterion"] == "ordinal"

    @property
    def is_quantile(self):
        return self.row["criterion"] == "quantile"

    @property
    def has_deviance(self):
        """A deviance to compare models by: every family but the quantile loss."""
        return not self.is_quantile

    @property
    def has_variance(self):
        return not (self.is_ordinal or self.is_quantile)

    def variance(self, mu):
        return native.family_variance(self.name, _f64(mu), self.params)

    def unit_deviance(self, y, mu):
        return native.family_unit_deviance(self.name, _f64(y), _f64(mu), self.params)

    def deviance(self, y, mu, w):
        """sum w d(y, mu); the quantile loss is unweighted, as in its fit."""
        d = self.unit_deviance(y, mu)
        return float(np.sum(d if self.is_quantile else w * d))

    def null_deviance(self, y, w, offset):
        return native.family_null_deviance(self.name, _f64(y), _f64(w), _f64(offset), self.params)

    def loglik(self, y, mu, w, scale):
        """Log-likelihood at the fitted values, or None when the family has none."""
        return native.family_loglik(self.name, _f64(y), _f64(mu), _f64(w), float(scale), self.params)

    def residuals(self, kind, y, mu, w):
        return native.family_residuals(self.name, kind, _f64(y), _f64(mu), _f64(w), self.params)

    def category_probabilities(self, eta):
        return native.family_category_probabilities(self.name, _f64(eta), self.params)

    def standard_errors(self, y, mu, w):
        """Standard errors of ``parameters`` (None when the core gives none)."""
        return native.family_standard_errors(self.name, _f64(y), _f64(mu), _f64(w), self.params)


def _f64(values):
    return np.ascontiguousarray(values, dtype=np.float64)
