"""A table of fits over every family and design shape, with data that any
NumPy on CPython or PyPy rebuilds bit for bit (uniform draws only, then
closed-form transforms).

``python tests/python/fit_table.py OUT.npz`` stores rho, beta and the fitted
values of every case; tests/python/test_fit_table.py compares later builds
against the stored file and across thread counts.
"""
import sys

import numpy as np

# Fitted values are stored at every row up to this many rows, else at an
# evenly spaced subset of this size.
STORED_ROWS = 400


def _normal(rng, n):
    """Box-Muller from two uniform draws."""
    u1 = rng.uniform(1e-12, 1.0, n)
    u2 = rng.uniform(0.0, 1.0, n)
    return np.sqrt(-2.0 * np.log(u1)) * np.cos(2.0 * np.pi * u2)


def _exponential(rng, n):
    return -np.log(rng.uniform(1e-12, 1.0, n))


def _poisson(rng, mean):
    """Inverse-CDF draw for each mean (means stay modest here)."""
    u = rng.uniform(0.0, 1.0, mean.size)
    count = np.zeros(mean.size)
    prob = np.exp(-mean)
    cdf = prob.copy()
    for j in range(1, 200):
        below = u > cdf
        if not below.any():
            break
        count += below
        prob = prob * mean / j
        cdf = cdf + prob
    return count


def _response(family, rng, eta):
    n = eta.size
    if family in ("gaussian", "tdist", "quantile"):
        noise = _normal(rng, n)
        if family == "tdist":  # t with 4 degrees of freedom
            chi2 = sum(_normal(rng, n) ** 2 for _ in range(4))
            noise = noise / np.sqrt(chi2 / 4.0)
        return np.sin(eta) + 0.3 * noise
    mean = np.exp(0.5 * eta)
    if family in ("poisson", "quasipoisson"):
        return _poisson(rng, mean)
    if family in ("bernoulli", "quasibinomial"):
        return (rng.uniform(0.0, 1.0, n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    if family == "gamma":  # shape 2
        return mean * (_exponential(rng, n) + _exponential(rng, n)) / 2.0
    if family == "inverse_gaussian":  # shape 4, by transformation of a normal
        lam = 4.0
        v = _normal(rng, n) ** 2
        m = mean
        root = m + m * m * v / (2 * lam) - m / (2 * lam) * np.sqrt(4 * m * lam * v + (m * v) ** 2)
        return np.where(rng.uniform(0.0, 1.0, n) <= m / (m + root), root, m * m / root)
    if family == "negbin":  # theta 3: Poisson with a Gamma(3) mean
        g = (_exponential(rng, n) + _exponential(rng, n) + _exponential(rng, n)) / 3.0
        return _poisson(rng, mean * g)
    if family == "tweedie":  # p 1.5, phi 1: Poisson number of exponential jumps
        p, phi = 1.5, 1.0
        jumps = _poisson(rng, mean ** (2 - p) / (phi * (2 - p)))
        scale = phi * (p - 1) * mean ** (p - 1)
        total = np.zeros(n)
        for j in range(int(jumps.max()) if n else 0):
            total += np.where(jumps > j, _exponential(rng, n), 0.0)
        return total * scale
    if family == "ocat":  # latent logistic, cut at -1, 0.5
        u = rng.uniform(1e-12, 1.0 - 1e-12, n)
        latent = eta + np.log(u / (1.0 - u))
        return 1.0 + (latent > -1.0) + (latent > 0.5)
    raise ValueError(family)


def case_data(family, n, columns, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, columns))
    eta = np.sin(2.0 * np.pi * x[:, 0])
    if columns > 1:
        eta = eta + 0.8 * (x[:, 1] - 0.5) ** 2 * 4 + 0.5 * np.cos(3.0 * x[:, 2])
    return x, _response(family, rng, eta)


STANDARD = ["gaussian", "poisson", "bernoulli", "quasipoisson", "quasibinomial", "gamma", "inverse_gaussian"]
SINGLE_ONLY = {"negbin": {}, "tdist": {}, "tweedie": {}, "ocat": {"r": 3}, "quantile": {"tau": 0.5}}

# (name, family, n, columns, fit arguments)
CASES = (
    [("%s-single-%d" % (f, n), f, n, 1, {}) for f in STANDARD for n in (100, 2000)]
    + [("%s-additive-1000" % f, f, 1000, 3, {}) for f in STANDARD]
    + [("%s-single-%d" % (f, n), f, n, 1, dict(a)) for f, a in SINGLE_ONLY.items() for n in (200, 2000)]
    + [("%s-single-100000" % f, f, 100000, 1, {}) for f in ("gaussian", "poisson")]
)


def run_case(zelvo, case):
    name, family, n, columns, args = case
    x, y = case_data(family, n, columns, seed=sum(map(ord, name)))
    if columns == 1:
        fitted = zelvo.fit(family, x, y, k=10, **args)
    else:
        fitted = zelvo.fit_additive(family, x, y, terms=[(c, "cr", 8) for c in range(columns)])
    rows = np.arange(n) if n <= STORED_ROWS else np.linspace(0, n - 1, STORED_ROWS).astype(int)
    return {
        "rho": np.asarray(fitted.rho),
        "beta": np.asarray(fitted.beta),
        "fitted": np.asarray(fitted.predict(x[rows])),
    }


def main(path):
    import zelvo

    out = {}
    for case in CASES:
        for key, value in run_case(zelvo, case).items():
            out["%s/%s" % (case[0], key)] = value
    np.savez(path, **out)


if __name__ == "__main__":
    main(sys.argv[1])
