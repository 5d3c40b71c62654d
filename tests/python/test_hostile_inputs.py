"""Inputs that used to come back as garbage, hang or end the process: negative
or ignored weights, values whose scale overflows the arithmetic, shape
arguments far outside what data can support, exact responses, huge k, and
unclear failures. Each reproducer below returned a meaningless fit, ran for
minutes or raised an unhelpful error before."""

import os
import re
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import zelvo
import zelvo.chunked
from conftest import interrupt_child

RNG = np.random.default_rng(29)
N = 120
X = np.sort(RNG.uniform(0.0, 1.0, N))[:, None]
F = np.sin(6.0 * X[:, 0])
Y = F + RNG.normal(0.0, 0.3, N)
COUNTS = np.array([RNG.poisson(m) for m in np.exp(1.0 + 0.5 * F)], dtype=float)
CATS = np.digitize(F + RNG.normal(0.0, 0.4, N), [-0.5, 0.5]) + 1.0
BINARY = (F > 0).astype(float)
MINUS = np.where(np.arange(N) == 7, -1.0, 1.0)  # one negative weight, at row 7
X3 = RNG.uniform(0.0, 1.0, (N, 3))

WIDE = RNG.uniform(0.0, 1.0, (3100, 2))  # 3100 distinct values per column
WIDE_Y = RNG.normal(0.0, 1.0, 3100)
NEGATIVE_WEIGHT = "weights must be >= 0; got -1 at row 7"
OVERFLOW_ADVICE = "Rescale x, y or the weights to moderate units"


def _separated():
    x = np.linspace(0.0, 1.0, 60)[:, None]
    return x, (x[:, 0] > 0.5).astype(float)


# (id, call, exception class, text the message contains). Every call returned a
# fit (or failed with an unclear error) before.
REPRODUCERS = [
    # Weights mean what they say.
    ("quantile negative weight", lambda: zelvo.fit("quantile", X, Y, weights=MINUS), ValueError, NEGATIVE_WEIGHT),
    ("ocat negative weight", lambda: zelvo.fit("ocat", X, CATS, weights=MINUS, r=3), ValueError, NEGATIVE_WEIGHT),
    ("gaussian negative weight", lambda: zelvo.fit("gaussian", X, Y, weights=MINUS), ValueError, NEGATIVE_WEIGHT),
    ("negbin negative weight", lambda: zelvo.fit("negbin", X, COUNTS, weights=MINUS), ValueError, NEGATIVE_WEIGHT),
    ("additive negative weight", lambda: zelvo.fit_additive("poisson", X3, COUNTS, [(0, "cr"), (1, "cr")], MINUS),
     ValueError, NEGATIVE_WEIGHT),
    ("chunked negative weight", lambda: zelvo.chunked.fit_chunked("gaussian", (X, Y, MINUS)), ValueError,
     NEGATIVE_WEIGHT),
    ("weights near overflow", lambda: zelvo.fit("gaussian", X, Y, weights=np.full(N, 1e300)), ValueError,
     "weights must be at most 1e+150; got 1e+300 at row 0"),
    # No garbage returned as a fit.
    ("x near overflow", lambda: zelvo.fit("gaussian", X * 1e300, Y), ValueError, "rescale"),
    ("chunked x near overflow", lambda: zelvo.chunked.fit_chunked("gaussian", (X * 1e300, Y)), ValueError,
     "rescale"),
    ("y near overflow", lambda: zelvo.fit("gaussian", X, Y * 1e300), zelvo.NonFiniteFitError, OVERFLOW_ADVICE),
    ("chunked y near overflow", lambda: zelvo.chunked.fit_chunked("gaussian", (X, Y * 1e300)),
     zelvo.NonFiniteFitError, OVERFLOW_ADVICE),
    ("chunked poisson y near overflow", lambda: zelvo.chunked.fit_chunked("poisson", (X, COUNTS * 1e300)),
     zelvo.NonFiniteFitError, OVERFLOW_ADVICE),
    ("poisson y near overflow", lambda: zelvo.fit("poisson", X, COUNTS * 1e300), zelvo.NonFiniteFitError,
     OVERFLOW_ADVICE),
    ("negbin y near overflow", lambda: zelvo.fit("negbin", X, COUNTS * 1e300), zelvo.NonFiniteFitError,
     OVERFLOW_ADVICE),
    # Its scale sigma^2 leaves the doubles (it failed as "Cholesky failed" before).
    ("tdist y near overflow", lambda: zelvo.fit("tdist", X, Y * 1e300), zelvo.NonFiniteFitError, OVERFLOW_ADVICE),
    ("tdist y near underflow", lambda: zelvo.fit("tdist", X, Y * 1e-300), zelvo.NonFiniteFitError,
     "scale sigma^2 = 0"),
    ("tau next to 0", lambda: zelvo.fit("quantile", X, Y, tau=1e-300), ValueError, "tau=1e-300 is outside"),
    ("elf_sigma huge", lambda: zelvo.fit("quantile", X, Y, elf_sigma=1e300), ValueError, "elf_sigma=1e+300"),
    ("elf_lambda huge", lambda: zelvo.fit("quantile", X, Y, elf_lambda=1e300), ValueError, "elf_lambda=1e+300"),
    ("theta huge", lambda: zelvo.fit("negbin", X, COUNTS, theta=1e300), ValueError, "theta=1e+300 is outside"),
    ("nu huge", lambda: zelvo.fit("tdist", X, Y, nu=1e300), ValueError, "nu=1e+300 is outside"),
    ("sigma2 huge", lambda: zelvo.fit("tdist", X, Y, sigma2=1e300), ValueError, "sigma2=1e+300"),
    ("tweedie_phi huge", lambda: zelvo.fit("tweedie", X, COUNTS, tweedie_phi=1e300), ValueError,
     "tweedie_phi=1e+300"),
    ("sp huge", lambda: zelvo.fit("gaussian", X, Y, sp=[1e300]), ValueError, "sp[0]=1e+300 is outside"),
    # Bounded work.
    ("k above the distinct values", lambda: zelvo.fit("gaussian", X[:40], Y[:40], k=2000), ValueError,
     "k=2000 is more than the 40 distinct values"),
    ("tensor k above the distinct values",
     lambda: zelvo.fit_additive("gaussian", X3, Y, [((0, 1), "te", (3000, 3000))]), ValueError,
     "k=3000 is more than the 120 distinct values"),
    ("k of 2^30", lambda: zelvo.fit("gaussian", X, Y, k=2 ** 30), ValueError, "k=1073741824 is more than"),
    ("tensor too large for memory",
     lambda: zelvo.fit_additive("gaussian", WIDE, WIDE_Y, [((0, 1), "te", (3000, 3000))]), ValueError,
     "tensor term k=(3000, 3000) has 9e+06 coefficients"),
    # Messages.
    ("single row", lambda: zelvo.fit("gaussian", X[:1], Y[:1]), ValueError, "x has a single row"),
    ("five-row binomial", lambda: zelvo.fit("binomial", X[:5], BINARY[:5]), ValueError,
     "k=10 is more than the 5 distinct values"),
    ("x in tiny units", lambda: zelvo.fit("gaussian", X * 1e-300, Y), ValueError, "rescale it"),
    ("term tuple with extra items", lambda: zelvo.fit_additive("gaussian", X3, Y, [(0, "cr", 6, 7, 8)]),
     ValueError, "term 0 tuple has 5 elements"),
    ("perfect separation", lambda: zelvo.fit("binomial", *_separated()), ValueError, "separat"),
    # Returned a "converged" fit with coefficients running off to infinity.
    ("parametric separation",
     lambda: zelvo.fit_additive("binomial", X3, (X3[:, 1] > 0.5).astype(float), [(0, "cr", 6), (1, "linear")]),
     zelvo.NonFiniteFitError, "term 1 alone puts every 1 on one side"),
]


@pytest.mark.parametrize("call, error, text", [r[1:] for r in REPRODUCERS], ids=[r[0] for r in REPRODUCERS])
def test_reproducers_are_refused_with_a_message(call, error, text):
    start = time.monotonic()
    with pytest.raises(error) as caught:
        call()
    assert text in str(caught.value)
    # Refused before the work starts, not after minutes of it.
    assert time.monotonic() - start < 30


def test_the_overflow_error_is_a_runtime_error():
    assert issubclass(zelvo.NonFiniteFitError, RuntimeError)
    assert issubclass(zelvo.NonFiniteFitError, ValueError)
    assert issubclass(zelvo.ExactFitWarning, UserWarning)


def test_the_separated_fit_names_the_remedies():
    with pytest.raises(ValueError) as caught:
        zelvo.fit("binomial", *_separated())
    assert "sp=" in str(caught.value)


@pytest.mark.parametrize("formula, term, remedy", [
    ("y ~ x + s(z)", "'x'", "leave it out"),
    ("y ~ z + s(x)", "'s(x)'", "sp="),
    ("y ~ s(z) + s(x)", "'s(x)'", "sp="),
], ids=["parametric", "smooth beside parametric", "smooth beside smooth"])
def test_the_separating_term_is_named_with_its_remedy(formula, term, remedy):
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(7)
    d = pd.DataFrame({"x": rng.uniform(0.0, 1.0, 200), "z": rng.uniform(0.0, 1.0, 200)})
    d["y"] = (d.x > 0.5).astype(float)
    with pytest.raises(zelvo.NonFiniteFitError) as caught:
        zelvo.gam(formula, d, family="binomial")
    text = str(caught.value)
    assert "formula term %s" % term in text and "perfectly separated" in text and remedy in text, text


def test_a_factor_level_of_one_class_is_named():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(8)
    d = pd.DataFrame({"z": rng.uniform(0.0, 1.0, 200), "g": np.repeat(["a", "b", "c", "d"], 50)})
    d["y"] = np.where(d.g == "c", 1.0, (rng.uniform(size=200) < 0.5).astype(float))
    with pytest.raises(zelvo.NonFiniteFitError, match=r"formula term 'g\[T.c\]'.*perfectly separated"):
        zelvo.gam("y ~ g + s(z)", d, family="binomial")


def test_overlapping_classes_still_fit():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(7)
    d = pd.DataFrame({"x": rng.uniform(0.0, 1.0, 200), "z": rng.uniform(0.0, 1.0, 200)})
    d["y"] = ((d.x > 0.5) != (rng.uniform(size=200) < 0.1)).astype(float)
    assert zelvo.gam("y ~ x + s(z)", d, family="binomial").converged


def test_the_refused_k_fits_at_the_largest_allowed_value():
    fit = zelvo.fit("gaussian", X[:40], Y[:40], k=40)
    assert np.isfinite(fit.beta).all() and fit.edf_total > 2


# ---- the quantile family honours prior weights ------------------------------------

@pytest.mark.parametrize("tau", [0.5, 0.2])
def test_a_quantile_weight_of_two_is_the_row_twice(tau):
    weights = np.where(np.arange(N) % 3 == 0, 2.0, 1.0)
    weighted = zelvo.fit("quantile", X, Y, weights=weights, tau=tau, k=8)
    rows = np.repeat(np.arange(N), weights.astype(int))
    repeated = zelvo.fit("quantile", X[rows], Y[rows], tau=tau, k=8)
    # Same loss, warm start, scale and criterion; the knots see the same
    # distinct values. Only the order of the sums differs.
    np.testing.assert_allclose(weighted.rho, repeated.rho, rtol=0, atol=1e-6)
    np.testing.assert_allclose(weighted.predict(X), repeated.predict(X), rtol=0, atol=1e-6)
    # The loss scale comes from a difference of two residual quantiles, which
    # carries the rounding of the two least-squares starts at about 1e-9.
    assert weighted.scale == pytest.approx(repeated.scale, rel=1e-8)
    np.testing.assert_allclose(weighted.shape_params, repeated.shape_params, rtol=1e-8)
    # The robust covariance counts the row's gradient variance twice, too
    # (compared through the bands: the centring of the two bases differs).
    bands = [gam.predict_ci(X[:20], 0.95, "link") for gam in (weighted, repeated)]
    np.testing.assert_allclose(bands[0][2] - bands[0][1], bands[1][2] - bands[1][1], rtol=1e-4)


@pytest.mark.parametrize("family", ["gaussian", "gamma", "poisson", "bernoulli"])
def test_a_weight_of_two_is_the_row_twice_at_given_smoothing_parameters(family):
    y = {"gaussian": Y, "gamma": np.exp(Y), "poisson": COUNTS, "bernoulli": (Y > 0).astype(float)}[family]
    weights = np.where(np.arange(N) % 3 == 0, 2.0, 1.0)
    rows = np.repeat(np.arange(N), weights.astype(int))
    weighted = zelvo.fit(family, X, y, weights=weights, k=8, sp=[3.0])
    repeated = zelvo.fit(family, X[rows], y[rows], k=8, sp=[3.0])
    np.testing.assert_allclose(weighted.predict(X), repeated.predict(X), rtol=0, atol=1e-10)
    if family in ("poisson", "bernoulli"):
        # A fixed scale: REML chooses the same smoothing parameter, up to the
        # optimiser's stopping test.
        free = [zelvo.fit(family, X, y, weights=weights, k=8), zelvo.fit(family, X[rows], y[rows], k=8)]
        np.testing.assert_allclose(free[0].rho, free[1].rho, atol=1e-3)


def test_a_zero_quantile_weight_leaves_the_row_out():
    # Extra rows at covariate values already present (so the same knots),
    # with wild responses and weight 0.
    extra = np.arange(0, N, 5)
    x = np.vstack([X, X[extra]])
    y = np.concatenate([Y, 50.0 + Y[extra]])
    weights = np.concatenate([np.ones(N), np.zeros(len(extra))])
    weighted = zelvo.fit("quantile", x, y, weights=weights, k=8)
    dropped = zelvo.fit("quantile", X, Y, k=8)
    np.testing.assert_allclose(weighted.predict(X), dropped.predict(X), rtol=0, atol=1e-6)


def test_quantile_weights_move_the_fit():
    weights = np.where(X[:, 0] > 0.5, 10.0, 0.1)
    plain = zelvo.fit("quantile", X, Y, k=8)
    weighted = zelvo.fit("quantile", X, Y, weights=weights, k=8)
    assert np.max(np.abs(plain.beta - weighted.beta)) > 1e-3


# ---- exact responses fit, with a warning ------------------------------------------

LINE = np.linspace(0.0, 1.0, 50)[:, None]


@pytest.mark.parametrize("family, x, y", [
    ("gaussian", np.array([[0.1], [0.5], [0.9]]), np.array([1.0, 1.5, 2.0])),
    ("gaussian", LINE, 3.0 - 2.0 * LINE[:, 0]),
    ("gaussian", LINE, np.full(50, 7.25)),
    ("gamma", LINE, np.full(50, 0.5)),
    ("gamma", LINE, np.exp(0.5 - LINE[:, 0])),
], ids=["three points", "straight line", "constant", "gamma constant", "gamma log line"])
def test_exact_responses_fit_exactly_with_a_warning(family, x, y):
    with pytest.warns(zelvo.ExactFitWarning, match="reproduces y exactly"):
        fit = zelvo.fit(family, x, y, k=3 if len(x) == 3 else 10)
    assert fit.converged and fit.scale == 0.0
    np.testing.assert_allclose(fit.predict_response(x), y, rtol=1e-7, atol=0)
    # The smooth sits in its unpenalised part: one parameter for the line.
    assert fit.edf_total == pytest.approx(2.0, abs=1e-4)


def test_an_exact_additive_fit_keeps_every_smooth_in_its_null_space():
    y = 1.0 + 2.0 * X3[:, 0] - X3[:, 1]
    with pytest.warns(zelvo.ExactFitWarning):
        fit = zelvo.fit_additive("gaussian", X3, y, [(0, "cr", 8), (1, "cr", 8), (2, "cr", 8)])
    np.testing.assert_allclose(fit.predict(X3), y, rtol=0, atol=1e-7)
    assert fit.edf_total == pytest.approx(4.0, abs=1e-3)


def test_exact_fits_through_the_formula_interface_warn_too():
    pd = pytest.importorskip("pandas")
    d = pd.DataFrame({"x": LINE[:, 0], "y": 1.0 + LINE[:, 0]})
    with pytest.warns(zelvo.ExactFitWarning):
        res = zelvo.gam("y ~ s(x)", d)
    np.testing.assert_allclose(np.ravel(res.predict(d)), d.y, rtol=1e-8)


# ---- Tweedie fits do not depend on the units of y ---------------------------------

def _tweedie_data(seed=4, n=300):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 1.0, n))[:, None]
    mean = np.exp(0.3 + np.sin(5.0 * x[:, 0]))
    counts = np.array([rng.poisson(m) for m in mean])
    y = np.array([rng.gamma(2.0 * c, 0.5) if c > 0 else 0.0 for c in counts])
    return x, y


_tweedie_reference = {}


def _tweedie_reference_fit():
    if not _tweedie_reference:
        x, y = _tweedie_data()
        _tweedie_reference["fit"] = (x, y, zelvo.fit("tweedie", x, y, k=10))
    return _tweedie_reference["fit"]


def tweedie_power(fit):
    return 1.0 + 1.0 / (1.0 + np.exp(-fit.shape_params[1]))


@settings(max_examples=13, deadline=None)
@given(power=st.integers(-6, 6))
def test_rescaling_y_keeps_the_tweedie_power_and_scales_the_means(power):
    x, y, base = _tweedie_reference_fit()
    c = 10.0 ** power
    fit = zelvo.fit("tweedie", x, y * c, k=10)
    assert fit.converged == base.converged
    assert tweedie_power(fit) == pytest.approx(tweedie_power(base), rel=1e-4)
    np.testing.assert_allclose(fit.predict_response(x), c * base.predict_response(x), rtol=1e-4)
    p = tweedie_power(base)
    assert fit.scale == pytest.approx(base.scale * c ** (2.0 - p), rel=1e-3)


def test_a_tweedie_fit_of_a_huge_response_ends_quickly_with_a_fit():
    x, y = _tweedie_data()
    start = time.monotonic()
    fit = zelvo.fit("tweedie", x, y * 1e300, k=10)
    assert time.monotonic() - start < 30
    _, _, base = _tweedie_reference_fit()
    assert tweedie_power(fit) == pytest.approx(tweedie_power(base), rel=1e-4)


# ---- scaled t and quantile fits do not depend on the units of y --------------------

# Heavy-tailed noise, so that the t's degrees of freedom are well determined.
T_Y = F + 0.3 * np.array([RNG.standard_t(4.0) for _ in range(N)])
UNIT_FAMILIES = {"tdist": {}, "quantile": {"tau": 0.3}}


def _fit_in_units(family, c, **kwargs):
    return zelvo.fit(family, X, T_Y * c, k=10, **UNIT_FAMILIES[family], **kwargs)


# Before, the t fit in units of 1e10 failed in its first inner fit ("Cholesky
# failed") and in units of 1e-100 never converged; the quantile fit in units of
# 1e10 had 0 effective degrees of freedom and in units of 1e-100 fitted a line.
@pytest.mark.parametrize("family", sorted(UNIT_FAMILIES))
@pytest.mark.parametrize("k", [-400, -33, 5, 33, 400])
def test_a_power_of_two_unit_scales_the_fit_exactly(family, k):
    base, fit = _fit_in_units(family, 1.0), _fit_in_units(family, 2.0 ** k)
    c = 2.0 ** k
    np.testing.assert_array_equal(fit.beta, c * base.beta)
    np.testing.assert_array_equal(fit.vcov(), c * c * base.vcov())
    assert fit.edf_total == base.edf_total and fit.converged == base.converged
    np.testing.assert_allclose(fit.rho + 2.0 * k * np.log(2.0), base.rho, rtol=0, atol=1e-12)


@pytest.mark.parametrize("family", sorted(UNIT_FAMILIES))
@pytest.mark.parametrize("c", [1e-3, 1e3])
def test_a_fit_in_other_units_is_the_fit_at_its_own_parameters(family, c):
    # A fit with every smoothing parameter fixed runs in the caller's units:
    # at the parameters the free fit reports, it must give the same
    # coefficients, covariance and criterion (lambda, scale, the loss's width
    # and the criterion all carry units; an offset is part of the mean).
    offset = 0.5 * c * np.cos(3.0 * X[:, 0])
    fit = zelvo.fit(family, X, T_Y * c + offset, k=10, offset=offset, **UNIT_FAMILIES[family])
    if family == "quantile":
        scales = {"elf_sigma": fit.scale, "elf_lambda": fit.shape_params[1]}
    else:
        scales = {"sigma2": fit.scale, "nu": 2.0 + np.exp(fit.shape_params[1])}
    again = zelvo.fit(family, X, T_Y * c + offset, k=10, offset=offset, sp=np.exp(fit.rho),
                      **UNIT_FAMILIES[family], **scales)
    assert fit.converged and again.converged
    # The fixed fit's own search over the t's shape stops within its tolerance.
    np.testing.assert_allclose(again.beta / c, fit.beta / c, rtol=0, atol=1e-6)
    # The fixed quantile fit's inner solver stops on a gradient test in the
    # caller's units, which at c = 1e3 leaves its covariance 0.3% off that of
    # its fit in units where y varies by about 1 (exact there, see above).
    scale = np.max(np.abs(fit.vcov()))
    np.testing.assert_allclose(again.vcov() / scale, fit.vcov() / scale, rtol=0, atol=1e-2)
    # The criterion moves by (n - M_p) log c, 815 at c = 1e3; in the caller's
    # units it carries that much rounding and its floors, about 5e-3.
    assert again.reml_value == pytest.approx(fit.reml_value, abs=0.02)


# ---- Ctrl-C ends long fits# ---- Ctrl-C ends long fits --------------------------------------------------------

INTERRUPTED = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import zelvo

    case = sys.argv[1]
    rng = np.random.default_rng(1)
    if case == "tweedie":
        n = 400000
        x = rng.uniform(0.0, 1.0, (n, 1))
        y = rng.gamma(0.5, 2.0, n) * (rng.uniform(size=n) < 0.7)
        call = lambda: zelvo.fit("tweedie", x, y, k=20)
    elif case == "wide tensor":
        # p = 400: one pass over the rows, and the design build, take
        # seconds each on one thread.
        n = 60000
        x = rng.uniform(0.0, 1.0, (n, 2))
        y = rng.poisson(np.exp(np.sin(3.0 * x[:, 0]) * np.cos(2.0 * x[:, 1]))).astype(float)
        call = lambda: zelvo.fit_additive("poisson", x, y, [((0, 1), "te", (20, 20))])
    else:
        n = 3000
        x = rng.uniform(0.0, 1.0, (n, 1))
        y = np.sin(6.0 * x[:, 0]) + rng.normal(0.0, 0.3, n)
        call = lambda: zelvo.fit("gaussian", x, y, k=1000)
    print("fitting", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
        sys.exit(0)
    sys.exit("the fit ended before the SIGINT")
    """
)


# (case, seconds before the SIGINT): the wide tensor is interrupted once in
# its design build and once inside a pass over the rows.
@pytest.mark.parametrize("case, delay", [("tweedie", 1.0), ("large k", 1.0), ("wide tensor", 0.5),
                                         ("wide tensor", 8.0)])
def test_ctrl_c_ends_a_long_fit_within_about_a_second(case, delay):
    latencies, _ = interrupt_child(INTERRUPTED, [case], delay, env=dict(os.environ, ZELVO_NUM_THREADS="1"),
                                   timeout=300)
    assert len(latencies) == 1 and latencies[0] < 2.5


# ---- memory limits end in MemoryError, never in an exit ---------------------------

UNDER_A_LIMIT = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    import zelvo

    n, k, headroom = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    zelvo.set_num_threads(int(sys.argv[4]))
    rng = np.random.default_rng(0)
    x = rng.uniform(0.0, 1.0, (n, 1))
    y = np.sin(6.0 * x[:, 0]) + rng.normal(0.0, 0.3, n)
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom * 2 ** 20, resource.RLIM_INFINITY))
    try:
        zelvo.fit("gaussian", x, y, k=k)
        print("fitted")
    except MemoryError:
        print("MemoryError")
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc are Linux's")
@pytest.mark.skipif(os.environ.get("ZELVO_SANITIZED") == "1",
                    reason="the address sanitizer reserves terabytes of shadow memory, which no address-space "
                           "limit leaves room for")
@pytest.mark.parametrize("n, k, headroom, threads", [(20000, 400, 100, 1), (20000, 400, 100, 2), (5000, 1000, 70, 1),
                                                     (200000, 50, 20, 1), (200000, 50, 20, 4)])
def test_a_fit_under_a_memory_limit_raises_memory_error_or_fits(n, k, headroom, threads):
    # The first cases used to end the process inside the BLAS library
    # ("Memory allocation still failed after 10 retries, giving up"): on one
    # thread, and then still on two, whose second thread mapped its BLAS
    # buffer in its first product of the fit.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", UNDER_A_LIMIT, str(n), str(k), str(headroom), str(threads)],
                            capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] in ("fitted", "MemoryError"), result.stdout + result.stderr
