"""The family registry and the family statistics, checked row by row.

Every row of ``zelvo.families()`` runs through the same contract: its names
select it in ``fit``, its log-likelihood equals an independent density
(SciPy's, or for Tweedie the compound Poisson-gamma sum written here), the
deviance vanishes at mu = y, the variance function agrees with the
deviance's derivative, the null deviance is the minimum over an intercept,
and the residuals add up to the deviance. A new registry row is picked up by
these tests without writing new ones; a row without a reference below fails
``test_every_row_has_a_reference``.
"""

import numpy as np
import pytest

import zelvo
import zelvo._zelvo_native as native

stats = pytest.importorskip("scipy.stats")
optimize = pytest.importorskip("scipy.optimize")
special = pytest.importorskip("scipy.special")

ROWS = {row["name"]: row for row in zelvo.families()}
# The per-observation statistics below take one mean per row; families with
# several linear predictors are checked through their fits (test_location_scale.py).
SINGLE = {name: row for name, row in ROWS.items() if row["num_predictors"] == 1}
SEED = 20261213


def _tweedie_logpdf(y, mu, p, phi):
    """log f(y) of the compound Poisson-gamma: N ~ Poisson(lam), Y = sum of N
    gamma(alpha, gam) variables, summed over N directly."""
    lam = mu ** (2 - p) / (phi * (2 - p))
    alpha = (2 - p) / (p - 1)
    gam = phi * (p - 1) * mu ** (p - 1)
    out = np.empty_like(y)
    for i, (yi, li, gi) in enumerate(zip(y, lam, gam)):
        if yi == 0:
            out[i] = -li
            continue
        n = np.arange(1, 400)
        terms = stats.poisson.logpmf(n, li) + stats.gamma.logpdf(yi, n * alpha, scale=gi)
        out[i] = special.logsumexp(terms)
    return out


def _ocat_logpmf(y, eta, cuts):
    edges = np.concatenate(([-np.inf], cuts, [np.inf]))
    k = y.astype(int)
    return np.log(stats.logistic.cdf(edges[k] - eta) - stats.logistic.cdf(edges[k - 1] - eta))


def _case(name, rng):
    """(y, mu, params, scale, reference log-density or None) of one family."""
    n = 40
    if name in ("bernoulli", "quasibinomial"):
        mu = rng.uniform(0.1, 0.9, n)
        y = (rng.uniform(size=n) < mu).astype(float)
        ref = lambda y, mu, s, q: stats.bernoulli.logpmf(y, mu)  # noqa: E731
        return y, mu, [], 1.0, ref
    if name in ("poisson", "quasipoisson"):
        mu = rng.uniform(0.5, 6.0, n)
        return rng.poisson(mu).astype(float), mu, [], 1.0, lambda y, mu, s, q: stats.poisson.logpmf(y, mu)
    if name == "gaussian":
        mu = rng.normal(size=n)
        return mu + rng.normal(scale=0.7, size=n), mu, [], 0.49, \
            lambda y, mu, s, q: stats.norm.logpdf(y, mu, np.sqrt(s))
    if name == "gamma":
        mu = rng.uniform(0.5, 3.0, n)
        y = rng.gamma(2.0, mu / 2.0)
        return y, mu, [], 0.5, lambda y, mu, s, q: stats.gamma.logpdf(y, 1 / s, scale=mu * s)
    if name == "inverse_gaussian":
        mu = rng.uniform(0.5, 3.0, n)
        y = rng.wald(mu, 2.0)
        return y, mu, [], 0.5, lambda y, mu, s, q: stats.invgauss.logpdf(y, mu * s, scale=1 / s)
    if name == "negbin":
        mu = rng.uniform(0.5, 8.0, n)
        theta = 1.7
        y = rng.negative_binomial(theta, theta / (theta + mu)).astype(float)
        return y, mu, [theta], 1.0, lambda y, mu, s, q: stats.nbinom.logpmf(y, q[0], q[0] / (q[0] + mu))
    if name == "tdist":
        mu = rng.normal(size=n)
        nu, sigma2 = 4.5, 0.8
        y = mu + np.sqrt(sigma2) * rng.standard_t(nu, n)
        return y, mu, [nu, sigma2], 1.0, \
            lambda y, mu, s, q: stats.t.logpdf(y, q[0], loc=mu, scale=np.sqrt(q[1]))
    if name == "tweedie":
        mu = rng.uniform(0.3, 4.0, n)
        y = np.where(rng.uniform(size=n) < 0.3, 0.0, rng.gamma(1.5, mu / 1.5))
        return y, mu, [1.4, 1.3], 1.0, lambda y, mu, s, q: _tweedie_logpdf(y, mu, q[0], q[1])
    if name == "ocat":
        eta = rng.normal(scale=1.5, size=n)
        cuts = [-1.0, 0.2, 1.5]
        y = rng.integers(1, 5, n).astype(float)
        return y, eta, cuts, 1.0, lambda y, eta, s, q: _ocat_logpmf(y, eta, np.array(q))
    if name == "elf":
        mu = rng.normal(size=n)
        return mu + rng.normal(size=n), mu, [0.3, 0.8, 0.5], 1.0, None
    return None


@pytest.fixture(params=sorted(SINGLE), ids=str)
def case(request):
    name = request.param
    rng = np.random.default_rng(SEED)
    made = _case(name, rng)
    assert made is not None, "family %r has no reference case in this test" % name
    return (name,) + made


def test_every_row_has_a_reference():
    for name in SINGLE:
        assert _case(name, np.random.default_rng(SEED)) is not None, name


def test_names_select_their_row_in_fit():
    """Every name and alias of a row fits; an unknown name lists the rows."""
    rng = np.random.default_rng(SEED)
    x = np.sort(rng.uniform(size=(120, 1)), axis=0)
    y = {"ocat": rng.integers(1, 4, 120).astype(float)}
    args = {"ocat": {"r": 3}}
    for name, row in ROWS.items():
        yy = y.get(name, (rng.uniform(size=120) < 0.5).astype(float) + 0.5)
        if name in ("bernoulli", "quasibinomial"):
            yy = yy - 0.5
        if row["num_predictors"] > 1:
            lists = [[(0, "cr", 5)]] * row["num_predictors"]
            fits = [zelvo.fit_additive(alias, x, yy, lists) for alias in (name, *row["aliases"])]
        else:
            fits = [zelvo.fit(alias, x, yy, k=5, **args.get(name, {})) for alias in (name, *row["aliases"])]
        for other in fits[1:]:
            assert other.serialize() == fits[0].serialize(), name
    with pytest.raises(ValueError) as err:
        zelvo.fit("Poisson", x, x[:, 0])
    assert str(err.value) == ('unknown family "Poisson"; supported: ' + ", ".join(ROWS))


def test_loglik_equals_an_independent_density(case):
    name, y, mu, params, scale, reference = case
    got = native.family_loglik(name, y, mu, None, scale, params)
    if not ROWS[name]["has_likelihood"]:
        assert got is None
        return
    expected = float(np.sum(reference(y, mu, scale, params)))
    assert got == pytest.approx(expected, rel=1e-10, abs=1e-10), (name, got, expected)


def test_integer_weights_count_as_repeated_rows():
    """For the families whose prior weights are frequencies, w = 2 doubles the row."""
    rng = np.random.default_rng(SEED)
    for name in ("bernoulli", "poisson", "negbin", "tdist", "ocat"):
        y, mu, params, scale, _ = _case(name, rng)
        w = rng.integers(1, 4, y.size).astype(float)
        weighted = native.family_loglik(name, y, mu, w, scale, params)
        repeated = native.family_loglik(name, np.repeat(y, w.astype(int)), np.repeat(mu, w.astype(int)),
                                        None, scale, params)
        assert weighted == pytest.approx(repeated, rel=1e-12), name


def test_deviance_vanishes_at_the_response(case):
    name, y, mu, params, _, _ = case
    if ROWS[name]["criterion"] == "ordinal":
        return  # -2 log P(y) is a probability, positive at every eta
    if name == "elf":
        tau, _, lam = params
        at_minimum = y - lam * np.log((1 - tau) / tau)
        np.testing.assert_allclose(native.family_unit_deviance(name, y, at_minimum, params), 0.0, atol=1e-12)
        return
    positive = np.where(y > 0, y, 0.5) if ROWS[name]["link"] != "logit" else np.clip(y, 0.2, 0.8)
    d = native.family_unit_deviance(name, positive, positive, params)
    np.testing.assert_allclose(d, 0.0, atol=1e-12)
    assert np.all(native.family_unit_deviance(name, positive, positive * 1.1 + 0.01, params) > 0)


def test_variance_matches_the_deviance_derivative(case):
    """dd/dmu = -2 (y - mu) / V(mu) for the families of a GLM variance function."""
    name, y, mu, params, _, _ = case
    if ROWS[name]["criterion"] in ("ordinal", "quantile") or name == "tdist":
        with pytest.raises(ValueError, match="no variance function") if name != "tdist" else _nothing():
            native.family_variance(name, mu, params)
        return
    yy = np.clip(y, 0.05, 0.95) if ROWS[name]["link"] == "logit" else np.maximum(y, 0.05)
    h = 1e-6 * mu
    slope = (native.family_unit_deviance(name, yy, mu + h, params)
             - native.family_unit_deviance(name, yy, mu - h, params)) / (2 * h)
    keep = np.abs(yy - mu) > 0.05
    V = native.family_variance(name, mu, params)
    np.testing.assert_allclose(-2 * (yy - mu)[keep] / slope[keep], V[keep], rtol=1e-6)


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_null_deviance_is_the_best_intercept(case):
    name, y, mu, params, _, _ = case
    rng = np.random.default_rng(SEED + 1)
    offset = rng.normal(scale=0.3, size=y.size)
    link = ROWS[name]["link"]
    inv = {"identity": lambda e: e, "log": np.exp, "logit": special.expit}[link]
    w = None if name == "elf" else rng.uniform(0.5, 2.0, y.size)

    def deviance(b):
        d = native.family_unit_deviance(name, y, inv(b + offset), params)
        return float(np.sum(d if w is None else w * d))

    best = optimize.minimize_scalar(deviance, bracket=(-1.0, 1.0), tol=1e-12)
    got = native.family_null_deviance(name, y, w, offset, params)
    assert got == pytest.approx(best.fun, rel=1e-8), name


def test_residuals_add_up_to_the_deviance(case):
    name, y, mu, params, _, _ = case
    w = np.random.default_rng(SEED + 2).uniform(0.5, 2.0, y.size)
    if name == "elf":
        for kind in ("deviance", "pearson"):
            with pytest.raises(ValueError, match="not defined for the elf family"):
                native.family_residuals(name, kind, y, mu, w, params)
        np.testing.assert_array_equal(native.family_residuals(name, "response", y, mu, w, params), y - mu)
        return
    dev = native.family_residuals(name, "deviance", y, mu, w, params)
    d = native.family_unit_deviance(name, y, mu, params)
    assert np.sum(dev ** 2) == pytest.approx(np.sum(w * d), rel=1e-12)
    response = native.family_residuals(name, "response", y, mu, w, params)
    assert np.all(np.sign(dev) == np.sign(response))
    pearson = native.family_residuals(name, "pearson", y, mu, w, params)
    if ROWS[name]["criterion"] != "ordinal":
        V = native.family_variance(name, mu, params)
        np.testing.assert_allclose(pearson, (y - mu) * np.sqrt(w / V), rtol=1e-12)
    else:
        probs = native.family_category_probabilities(name, mu, params)
        k = np.arange(1, probs.shape[1] + 1)
        mean = probs @ k
        sd = np.sqrt(probs @ k ** 2 - mean ** 2)
        np.testing.assert_allclose(response, y - mean, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(pearson, (y - mean) * np.sqrt(w) / sd, rtol=1e-10)


@pytest.mark.parametrize("name", ["negbin", "tdist", "tweedie"])
def test_shape_standard_errors_match_an_independent_information(name):
    """The SEs are sqrt of the inverse information of the log-likelihood in the
    shape coordinates (mu fixed), mapped to the natural scale: recomputed here
    from the independent densities with a wider difference step."""
    rng = np.random.default_rng(SEED + 3)
    y, mu, params, scale, reference = _case(name, rng)
    se = native.family_standard_errors(name, y, mu, None, params)
    # coordinates and the derivative of their decoding
    if name == "negbin":
        to = lambda c: [np.exp(c[0])]  # noqa: E731
        c0, slope = np.log(params), np.array(params)
    elif name == "tdist":
        to = lambda c: [2 + np.exp(c[0]), np.exp(c[1])]  # noqa: E731
        c0 = np.array([np.log(params[0] - 2), np.log(params[1])])
        slope = np.array([params[0] - 2, params[1]])
    else:
        to = lambda c: [1 + 1 / (1 + np.exp(-c[0])), np.exp(c[1])]  # noqa: E731
        p = params[0]
        c0 = np.array([np.log((p - 1) / (2 - p)), np.log(params[1])])
        slope = np.array([(p - 1) * (2 - p), params[1]])
    f = lambda c: -np.sum(reference(y, mu, scale, to(c)))  # noqa: E731
    m, h = len(c0), 1e-3
    H = np.empty((m, m))
    for a in range(m):
        for b in range(m):
            ea, eb = np.eye(m)[a] * h, np.eye(m)[b] * h
            H[a, b] = (f(c0 + ea + eb) - f(c0 + ea - eb) - f(c0 - ea + eb) + f(c0 - ea - eb)) / (4 * h * h)
    expected = slope * np.sqrt(np.diag(np.linalg.inv(H)))
    np.testing.assert_allclose(se, expected, rtol=1e-4)
    assert native.family_standard_errors("ocat", y, mu, None, [-1.0, 0.5]) is None


def test_family_values_are_checked():
    mu = np.ones(3)
    with pytest.raises(ValueError, match="the negbin family has 1 parameters; got 0"):
        native.family_variance("negbin", mu)
    with pytest.raises(ValueError, match="tweedie family parameter 0 is out of range; got 2"):
        native.family_variance("tweedie", mu, [2.0, 1.0])
    with pytest.raises(ValueError, match='unknown family "Gaussian"'):
        native.family_variance("Gaussian", mu)
    with pytest.raises(ValueError, match="argument 'mu' must have 2 values"):
        native.family_unit_deviance("gaussian", np.ones(2), mu)
    with pytest.raises(TypeError, match="params"):
        native.family_variance("negbin", mu, ["a"])


def test_fit_docstring_lists_every_row():
    doc = zelvo.fit.__doc__
    for name, row in ROWS.items():
        assert '"%s"' % name in doc and row["constructor"] in doc
        for p in row["parameters"]:
            assert "%s=%s" % (p["name"], p["default"]) in doc
