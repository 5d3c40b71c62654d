"""The FittedGam object: attributes, prediction, intervals and persistence."""

import json
import pickle
import struct

import numpy as np
import pytest

import zelvo
from zelvo import FittedGam
from conftest import smooth_data

# normal_quantile(0.975) of the library (Acklam's approximation).
Z95 = 1.959963986120195


def test_attribute_types(gaussian_fit, data):
    x, _ = data
    f = gaussian_fit
    for name in ("beta", "rho", "lambda", "edf_per_term", "shape_params"):
        value = getattr(f, name)
        assert isinstance(value, np.ndarray) and value.dtype == np.float64 and value.ndim == 1, name
        assert value.flags.c_contiguous and value.flags.writeable, name
    assert len(f.beta) == 10 and len(f.rho) == 1 and len(f.shape_params) == 0
    np.testing.assert_array_equal(getattr(f, "lambda"), np.exp(f.rho))
    assert type(f.n) is int and f.n == len(x)
    assert type(f.n_iters) is int
    assert type(f.converged) is bool and f.converged
    for name in ("scale", "edf_total", "reml_value"):
        assert type(getattr(f, name)) is float, name
    assert 1.0 < f.edf_total <= 10.0
    assert f.edf_per_term.sum() == pytest.approx(f.edf_total - 1.0, rel=1e-10)


def test_every_access_returns_a_new_array(data):
    x, y = data
    f = zelvo.fit("gaussian", x, y)
    before = f.predict(x)
    beta = f.beta
    assert beta is not f.beta
    beta[:] = 1e6
    v = f.vcov()
    v[:] = 0.0
    getattr(f, "lambda")[:] = 0.0
    np.testing.assert_array_equal(f.predict(x), before)
    assert not np.array_equal(f.beta, beta)
    assert np.all(np.diag(f.vcov()) > 0)


def test_fit_recovers_a_known_curve(gaussian_fit):
    grid = np.linspace(0.05, 0.95, 50)[:, None]
    truth = np.sin(2.0 * np.pi * grid[:, 0])
    # The noise sd is 0.3 with 120 points; a smooth fit is far closer than that.
    assert np.sqrt(np.mean((gaussian_fit.predict(grid) - truth) ** 2)) < 0.12
    assert gaussian_fit.scale == pytest.approx(0.09, rel=0.35)


def test_predictions_match_the_lpmatrix_route(poisson_fit):
    """predict / predict_ci against plain NumPy algebra on the lpmatrix and vcov."""
    grid = np.random.default_rng(7).uniform(0.0, 1.0, (25, 2))
    X = poisson_fit.evaluate_lpmatrix(grid)
    assert X.shape == (25, len(poisson_fit.beta)) and np.all(X[:, 0] == 1.0)
    eta = X @ poisson_fit.beta
    # Same sums, possibly in another order: a few ulps of the largest term.
    np.testing.assert_allclose(poisson_fit.predict(grid), eta, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(poisson_fit.predict_response(grid), np.exp(eta), rtol=1e-12)
    se = np.sqrt(np.einsum("ij,jk,ik->i", X, poisson_fit.vcov(), X))
    mean, lo, hi = poisson_fit.predict_ci(grid, 0.95, "link")
    np.testing.assert_allclose(mean, eta, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(hi - mean, Z95 * se, rtol=1e-9)
    np.testing.assert_allclose(mean - lo, Z95 * se, rtol=1e-9)
    mean_r, lo_r, hi_r = poisson_fit.predict_ci(grid)  # response scale by default
    np.testing.assert_allclose(mean_r, np.exp(mean), rtol=1e-12)
    np.testing.assert_allclose(lo_r, np.exp(lo), rtol=1e-12)
    np.testing.assert_allclose(hi_r, np.exp(hi), rtol=1e-12)


def test_predict_ci_by_position_and_keyword(gaussian_fit, data):
    x, _ = data
    by_position = gaussian_fit.predict_ci(x, 0.9, "link")
    by_keyword = gaussian_fit.predict_ci(scale="link", x_new=x, level=0.9)
    for a, b in zip(by_position, by_keyword):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(by_position[0], gaussian_fit.predict(x))


@pytest.mark.parametrize(
    "args, message",
    [((0.95, "Link"), "scale must be 'link' or 'response', got \"Link\""),
     ((2.0, "x"), "scale must be 'link' or 'response', got \"x\""),
     ((1.0, "link"), "level must be in (0, 1); got level=1"),
     ((float("nan"), "response"), "level must be in (0, 1); got level=NaN")])
def test_predict_ci_messages(gaussian_fit, args, message):
    with pytest.raises(ValueError) as info:
        gaussian_fit.predict_ci(np.zeros((2, 1)), *args)
    assert str(info.value) == message


def test_predict_diff_broadcasts(poisson_fit):
    grid = np.random.default_rng(3).uniform(0.0, 1.0, (5, 2))
    one = grid[2:3]
    diff, lo, hi = poisson_fit.predict_diff(one, grid)
    assert diff.shape == lo.shape == hi.shape == (5,)
    np.testing.assert_allclose(diff, poisson_fit.predict(one)[0] - poisson_fit.predict(grid), atol=1e-12)
    assert diff[2] == 0.0 and lo[2] == 0.0 and hi[2] == 0.0
    flipped, _, _ = poisson_fit.predict_diff(grid, one, level=0.9)
    np.testing.assert_allclose(flipped, -diff, atol=1e-12)
    assert np.all(lo <= diff) and np.all(diff <= hi)
    zero, zlo, zhi = poisson_fit.predict_diff(grid, grid)
    assert not zero.any() and not zlo.any() and not zhi.any()
    with pytest.raises(ValueError) as info:
        poisson_fit.predict_diff(grid[:3], grid)
    assert str(info.value) == ("predict_diff: row counts must match or one must be 1 (broadcast); "
                               "got a=3, b=5")


def test_term_col_ranges_of_a_single_smooth(gaussian_fit):
    assert gaussian_fit.term_col_ranges() == [(1, 10)]


def test_zero_row_prediction(gaussian_fit):
    assert gaussian_fit.predict(np.empty((0, 1))).shape == (0,)
    assert gaussian_fit.evaluate_lpmatrix(np.empty((0, 1))).shape == (0, 10)


# ---- persistence ----

def reloaded_fits():
    x, y = smooth_data(n=80, seed=11)
    rng = np.random.default_rng(12)
    x2 = np.column_stack([x[:, 0], np.arange(80) % 4, rng.uniform(size=(80, 2))])
    yield "gaussian cr", zelvo.fit("gaussian", x, y, k=12), x
    yield "gaussian cr_stable", zelvo.fit("gaussian", x, y, design="cr_stable"), x
    yield "bernoulli cr", zelvo.fit("bernoulli", x, (y > 0).astype(float), k=6), x
    yield "additive", zelvo.fit_additive("gaussian", x2, y, [(0, "cr", 6), (1, "re"), ((2, 3), "te", (4, 3))]), x2


@pytest.mark.parametrize("name, fit, x", list(reloaded_fits()), ids=lambda v: v if isinstance(v, str) else "")
def test_reload_is_bit_exact(name, fit, x):
    frame = fit.serialize()
    assert isinstance(frame, bytes) and frame[:5] == b"ZELVO"
    loaded = FittedGam.deserialize(frame)
    assert loaded.serialize() == frame
    np.testing.assert_array_equal(loaded.predict(x), fit.predict(x))
    np.testing.assert_array_equal(loaded.vcov(), fit.vcov())
    for a, b in zip(loaded.predict_ci(x), fit.predict_ci(x)):
        np.testing.assert_array_equal(a, b)
    assert loaded.term_col_ranges() == fit.term_col_ranges()


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_is_bit_identical(poisson_fit, protocol):
    stream = pickle.dumps(poisson_fit, protocol=protocol)
    assert b"zelvo._zelvo_native" in stream and b"FittedGam" in stream
    clone = pickle.loads(stream)
    assert type(clone) is FittedGam
    grid = np.random.default_rng(5).uniform(0.0, 1.0, (40, 2))
    np.testing.assert_array_equal(clone.predict(grid), poisson_fit.predict(grid))
    np.testing.assert_array_equal(clone.predict_response(grid), poisson_fit.predict_response(grid))
    for name in ("beta", "rho", "edf_per_term", "shape_params"):
        np.testing.assert_array_equal(getattr(clone, name), getattr(poisson_fit, name))
    assert (clone.n, clone.n_iters, clone.converged, clone.scale, clone.reml_value) == (
        poisson_fit.n, poisson_fit.n_iters, poisson_fit.converged, poisson_fit.scale, poisson_fit.reml_value)


def with_nan_scale(frame):
    """The frame of a fit whose scale could not be estimated: scale and vcov
    NaN, which the writer stores as null."""
    body = json.loads(frame[17:])
    body["scale"] = None
    body["vcov"]["data"] = [None] * len(body["vcov"]["data"])
    text = json.dumps(body, separators=(",", ":")).encode()
    return frame[:9] + struct.pack("<Q", len(text)) + text


def test_fit_with_inestimable_scale_still_pickles(gaussian_fit, data):
    x, _ = data
    fit = FittedGam.deserialize(with_nan_scale(gaussian_fit.serialize()))
    assert np.isnan(fit.scale) and np.isnan(fit.vcov()).all()
    clone = pickle.loads(pickle.dumps(fit))
    assert np.isnan(clone.scale) and np.isnan(clone.vcov()).all()
    np.testing.assert_array_equal(clone.predict(x), fit.predict(x))
    assert clone.serialize() == fit.serialize()
    # Its intervals are NaN, not zero-width intervals that look real.
    mean, lo, hi = fit.predict_ci(x[:5], 0.9, "link")
    np.testing.assert_array_equal(mean, gaussian_fit.predict(x[:5]))
    assert np.isnan(lo).all() and np.isnan(hi).all()
    diff, lo, hi = fit.predict_diff(x[:1], x[1:4])
    assert np.isfinite(diff).all() and np.isnan(lo).all() and np.isnan(hi).all()


def test_reduce_uses_the_class_method(gaussian_fit):
    loader, args = gaussian_fit.__reduce__()
    assert loader == FittedGam.deserialize
    assert args == (gaussian_fit.serialize(),)


@pytest.mark.parametrize(
    "frame, message",
    [(b"", "FittedGam::deserialize: buffer too short (0 < 17 header bytes)"),
     (b"ZELVX" + bytes(12), "FittedGam::deserialize: bad magic; expected [90, 69, 76, 86, 79], "
                            "got [90, 69, 76, 86, 88]")])
def test_bad_frames_raise_value_error(frame, message):
    with pytest.raises(ValueError) as info:
        FittedGam.deserialize(frame)
    assert str(info.value) == message


def test_truncated_frames_never_load(gaussian_fit):
    frame = gaussian_fit.serialize()
    for cut in (17, 18, len(frame) // 2, len(frame) - 1):
        with pytest.raises(ValueError, match="^FittedGam::deserialize: "):
            FittedGam.deserialize(frame[:cut])
