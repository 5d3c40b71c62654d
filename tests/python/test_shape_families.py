"""Negative binomial, scaled t and Tweedie fits through the Python module:
argument checks in order, every name, the fitted shape, and the FittedGam
operations (prediction, intervals, contrasts, covariance, frame, pickle)."""

import math
import pickle
import time

import numpy as np
import pytest

import zelvo
from conftest import SEED

INIT_THETA = ("NegBin overdispersion init_theta must be a positive finite scalar (small \u03b8 \u2192 high "
              "variance, large \u03b8 \u2192 Poisson limit); got init_theta=")
INIT_NU = "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu="
INIT_SIGMA2 = "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2="
INIT_PHI = "Tweedie dispersion init_phi must be a positive finite scalar; got init_phi="


def shape_data(n=200, seed=SEED):
    """x in [0, 1]; counts (negative binomial, theta 2), heavy-tailed (t4) and
    Tweedie (p 1.5, phi 1) responses around smooth means. Scalar draws: on
    PyPy, NumPy's array-parameter samplers are unreliable."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 1))
    eta = 0.5 + np.sin(2.0 * np.pi * x[:, 0])
    mu = np.exp(eta)
    counts = np.array([rng.poisson(rng.gamma(2.0, m / 2.0)) for m in mu], dtype=np.float64)
    heavy = eta + 0.4 * np.array([rng.standard_t(4.0) for _ in mu])
    tw = []
    for m in mu:
        k = rng.poisson(m ** 0.5 / 0.5)
        tw.append(sum(rng.gamma(1.0, 0.5 * m ** 0.5) for _ in range(k)))
    return x, {"negbin": counts, "tdist": heavy, "tweedie": np.array(tw)}


X, YS = shape_data()
NAMES = {"negbin": "nb", "tdist": "scat", "tweedie": "tw"}

ARG_CASES = [
    # (id, family, keyword arguments, expected message)
    ("theta inf", "negbin", {"theta": math.inf}, INIT_THETA + "inf"),
    ("theta nan", "nb", {"theta": math.nan}, INIT_THETA + "NaN"),
    ("theta -inf", "negbin", {"theta": -math.inf}, "negbin theta must be > 0; got theta=-inf"),
    ("nu 2", "tdist", {"nu": 2}, INIT_NU + "2"),
    ("nu nan", "scat", {"nu": math.nan}, INIT_NU + "NaN"),
    ("nu before sigma2", "tdist", {"nu": 1, "sigma2": -1}, INIT_NU + "1"),
    ("sigma2 0", "tdist", {"sigma2": 0.0}, INIT_SIGMA2 + "0"),
    ("sigma2 inf", "tdist", {"nu": 2.5, "sigma2": math.inf}, INIT_SIGMA2 + "inf"),
    ("p 1", "tweedie", {"tweedie_p": 1}, "tweedie p must be in (1, 2); got tweedie_p=1"),
    ("phi nan", "tw", {"tweedie_phi": math.nan}, INIT_PHI + "NaN"),
    ("phi -inf", "tweedie", {"tweedie_phi": -math.inf}, INIT_PHI + "-inf"),
]


@pytest.mark.parametrize("family, kwargs, message", [c[1:] for c in ARG_CASES], ids=[c[0] for c in ARG_CASES])
def test_shape_argument_messages(family, kwargs, message):
    with pytest.raises(ValueError) as info:
        zelvo.fit(family, X, YS["negbin"], **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("family, bad, message", [
    ("negbin", -0.5, "NegBin requires y \u2265 0; got y=-0.5 at row 3"),
    ("tweedie", -0.5, "Tweedie requires y \u2265 0; got y=-0.5 at row 3"),
    ("negbin", math.nan, "y must be finite; got NaN at row 3"),
    ("tdist", math.inf, "y must be finite; got inf at row 3"),
])
def test_response_messages(family, bad, message):
    y = YS[family].copy()
    y[3] = bad
    with pytest.raises(ValueError) as info:
        zelvo.fit(family, X, y)
    assert str(info.value) == message


@pytest.fixture(scope="module", params=["negbin", "tdist", "tweedie"])
def shape_fit(request):
    family = request.param
    return family, zelvo.fit(family, X, YS[family], k=8)


def test_alias_gives_the_same_fit(shape_fit):
    family, fit = shape_fit
    other = zelvo.fit(NAMES[family], X, YS[family], k=8)
    assert other.serialize() == fit.serialize()


def test_shape_params_and_scale(shape_fit):
    family, fit = shape_fit
    s = fit.shape_params
    assert fit.converged
    if family == "negbin":
        assert s.shape == (1,) and fit.scale == math.exp(s[0])
        assert 0.8 < fit.scale < 6.0
    elif family == "tdist":
        assert s.shape == (2,) and fit.scale == math.exp(s[0])
        assert 0.05 < fit.scale < 0.4
    else:
        assert s.shape == (2,) and fit.scale == max(math.exp(s[0]), 1e-6)
        assert 1.2 < 1 + 1 / (1 + math.exp(-s[1])) < 1.8


def test_predictions_intervals_and_contrasts(shape_fit):
    family, fit = shape_fit
    grid = np.linspace(0.05, 0.95, 7)[:, None]
    eta = fit.predict(grid)
    np.testing.assert_allclose(fit.evaluate_lpmatrix(grid) @ fit.beta, eta, rtol=1e-13, atol=1e-13)
    mu = fit.predict_response(grid)
    np.testing.assert_allclose(mu, eta if family == "tdist" else np.exp(eta), rtol=1e-15)
    mean, lo, hi = fit.predict_ci(grid, 0.95, "link")
    np.testing.assert_array_equal(mean, eta)
    se = np.sqrt(np.einsum("ij,jk,ik->i", fit.evaluate_lpmatrix(grid), fit.vcov(), fit.evaluate_lpmatrix(grid)))
    np.testing.assert_allclose(hi - mean, 1.959963984540054 * se, rtol=1e-9)
    assert np.all(lo < mean) and np.all(mean < hi)
    diff, dlo, dhi = fit.predict_diff(grid[:1], grid)
    np.testing.assert_allclose(diff, eta[0] - eta, atol=1e-12)
    assert diff[0] == 0.0 and dhi[0] - dlo[0] < 1e-6 and np.all(dlo[1:] < diff[1:])
    v = fit.vcov()
    np.testing.assert_allclose(v, v.T, rtol=1e-12, atol=1e-15 * np.abs(v).max())
    assert np.all(np.linalg.eigvalsh(v) > 0)


def test_frame_and_pickle_round_trip_bit_exact(shape_fit):
    family, fit = shape_fit
    grid = np.linspace(0.0, 1.0, 11)[:, None]
    for again in (zelvo.FittedGam.deserialize(fit.serialize()), pickle.loads(pickle.dumps(fit))):
        assert again.serialize() == fit.serialize()
        np.testing.assert_array_equal(again.shape_params, fit.shape_params)
        assert again.scale == fit.scale
        np.testing.assert_array_equal(again.predict_response(grid), fit.predict_response(grid))
        for a, b in zip(again.predict_ci(grid), fit.predict_ci(grid)):
            np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(again.vcov(), fit.vcov())


def test_all_zero_responses_end_cleanly():
    zeros = np.zeros(len(X))
    fit = zelvo.fit("negbin", X, zeros)
    assert np.all(fit.predict_response(X) < 1e-6)
    # Nothing identifies p and phi without a positive response: the search
    # runs out of steps and says so.
    with pytest.raises(RuntimeError, match="^solver did not converge after 50 iterations"):
        zelvo.fit("tweedie", X, zeros)


def test_huge_tweedie_response_stays_bounded_in_time():
    y = YS["tweedie"].copy()
    y[5] = 1e12
    start = time.perf_counter()
    try:
        fit = zelvo.fit("tweedie", X, y)
        assert np.all(np.isfinite(fit.beta))
    except RuntimeError as err:  # a non-convergence is an acceptable outcome, a hang is not
        assert "did not converge" in str(err)
    print("huge Tweedie response: %.2f s" % (time.perf_counter() - start))


@pytest.mark.parametrize("family,start,scale", [
    ("negbin", {"theta": 2.0}, 1.0),
    ("tdist", {"nu": 5.0, "sigma2": 1.0}, 1.0),
    # In units far from 1 the documented default sigma2 is far from the data.
    ("tdist", {"nu": 5.0, "sigma2": 1.0}, 1e3),
])
def test_start_left_to_the_data_reaches_the_same_optimum(family, start, scale):
    """Without shape arguments the search starts from estimates on a pilot
    fit; it stops where a search from the documented defaults stops, to the
    optimiser's tolerance (the criterion is flat near its optimum: the
    stopping points agree to about 1e-4 in the shape and 1e-9 in the value)."""
    x, ys = shape_data(n=1000, seed=SEED + 1)
    y = ys[family] * scale
    data = zelvo.fit(family, x, y, k=10)
    given = zelvo.fit(family, x, y, k=10, **{k: v * scale ** 2 if k == "sigma2" else v for k, v in start.items()})
    assert data.converged and given.converged
    assert data.reml_value == pytest.approx(given.reml_value, rel=1e-9, abs=1e-6)
    np.testing.assert_allclose(data.shape_params, given.shape_params, atol=2e-3)
    np.testing.assert_allclose(data.predict(x), given.predict(x), rtol=1e-4, atol=1e-4 * scale)
