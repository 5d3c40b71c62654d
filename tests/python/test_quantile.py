"""Smooth quantile regression through zelvo.fit("quantile" | "elf", ...):
argument handling, the fitted record and its use, calibration of the
automatic loss scale and width on data with a known quantile function, and
independent routes (SciPy's minimiser of the same objective, statsmodels'
linear quantile regression on the same columns, the sample quantile)."""
import math
import pickle

import numpy as np
import pytest

import zelvo



def heteroscedastic(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    y = np.sin(2.0 * math.pi * x) + (0.2 + x) * rng.standard_normal(n)
    return x[:, None], y


X, Y = heteroscedastic(400, 7)


@pytest.mark.parametrize("tau, shown", [(0.0, "0"), (1.0, "1"), (float("nan"), "NaN"), (-0.5, "-0.5"),
                                        (1.5, "1.5")])
def test_tau_outside_the_open_unit_interval(tau, shown):
    for family in ("quantile", "elf"):
        with pytest.raises(ValueError) as info:
            zelvo.fit(family, X, Y, tau=tau)
        assert str(info.value) == "elf/quantile tau must be in (0, 1); got tau=" + shown


def test_non_finite_response_is_refused():
    y = Y.copy()
    y[3] = np.inf
    with pytest.raises(ValueError) as info:
        zelvo.fit("quantile", X, y)
    assert str(info.value) == "y must be finite; got inf at row 3"


def test_record_predictions_and_persistence():
    gam = zelvo.fit("quantile", X, Y, tau=0.25, k=8)
    assert gam.converged
    assert gam.shape_params[0] == 0.25  # (tau, width of the loss)
    assert 0 < gam.shape_params[1] < gam.scale
    assert gam.n == 400 and gam.rho.shape == (1,) and gam.beta.shape == (8,)
    eta = gam.predict(X)
    np.testing.assert_array_equal(gam.predict_response(X), eta)  # identity link
    np.testing.assert_allclose(gam.evaluate_lpmatrix(X) @ gam.beta, eta, rtol=1e-12, atol=1e-12)
    mean, lo, hi = gam.predict_ci(X[:5], 0.9, "link")
    assert np.all(lo < mean) and np.all(mean < hi)
    for restored in (zelvo.FittedGam.deserialize(gam.serialize()), pickle.loads(pickle.dumps(gam))):
        np.testing.assert_array_equal(restored.predict(X), eta)
        assert restored.scale == gam.scale and restored.serialize() == gam.serialize()
    # "tau" absent is the median; "elf" is the same family.
    np.testing.assert_array_equal(zelvo.fit("elf", X, Y).beta, zelvo.fit("quantile", X, Y, tau=0.5).beta)


@pytest.mark.parametrize("kwargs", [{"elf_sigma": 0.0}, {"elf_sigma": -1.0}, {"elf_sigma": float("nan")},
                                    {"elf_lambda": -2}, {"elf_lambda": float("nan"), "elf_sigma": 0}])
def test_unusable_sigma_or_lambda_selects_the_automatic_value(kwargs):
    auto = zelvo.fit("quantile", X, Y, tau=0.7)
    gam = zelvo.fit("quantile", X, Y, tau=0.7, **kwargs)
    np.testing.assert_array_equal(gam.beta, auto.beta)
    assert gam.scale == auto.scale


def test_user_sigma_is_the_reported_scale():
    assert zelvo.fit("quantile", X, Y, elf_sigma=0.4, elf_lambda=0.1).scale == 0.4


def test_interpolating_warm_start_uses_the_variance_floor():
    x = np.linspace(0.0, 1.0, 60)[:, None]
    y = 2.0 + 0.5 * x[:, 0]
    gam = zelvo.fit("quantile", x, y, tau=0.3, k=6)
    # The fit runs in units where y varies by about 1: y / c, c the smallest
    # power of two at least the standard deviation of y (0.144 here).
    unit = 2.0 ** math.ceil(math.log2(np.std(y)))
    assert unit == 0.25
    floor_sigma = 0.3 * 0.7 * math.sqrt(2 * math.pi * 1e-6)
    assert gam.scale == pytest.approx(floor_sigma * unit, rel=1e-6)
    np.testing.assert_allclose(gam.predict(x), y, atol=1e-3)


def test_a_loss_scale_that_would_overflow_is_refused():
    # With sigma = 1e-160 the outlier's loss, 2/sigma * tau * 1e150, would
    # overflow at every coefficient vector; such a sigma is far outside the
    # range the data support and is refused before fitting.
    y = Y.copy()
    y[5] = 1e150
    with pytest.raises(ValueError, match="elf_sigma=1e-160 is outside"):
        zelvo.fit("quantile", X, y, elf_sigma=1e-160)


def test_covariance_is_in_units_of_y_squared():
    # Rescaling y rescales the automatic sigma and lambda with it; the fit
    # is the same up to the outer tolerance, and the covariance of the
    # coefficients must scale with the square of the unit.
    small = zelvo.fit("quantile", X, Y, tau=0.3)
    large = zelvo.fit("quantile", X, 10.0 * Y, tau=0.3)
    assert large.scale == pytest.approx(10.0 * small.scale, rel=1e-9)
    np.testing.assert_allclose(large.beta, 10.0 * small.beta, rtol=1e-3, atol=1e-3)
    np.testing.assert_allclose(large.vcov(), 100.0 * small.vcov(), rtol=1e-2, atol=1e-6 * np.abs(large.vcov()).max())


@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_default_curve_is_calibrated(tau):
    # The share of responses below the curve is tau within binomial sampling
    # error (3 sd); a loss width that did not shrink with n left the 10% curve
    # near the 7% quantile here.
    x, y = heteroscedastic(4000, 11)
    gam = zelvo.fit("quantile", x, y, tau=tau)
    below = np.mean(y < gam.predict(x))
    assert abs(below - tau) < 3.0 * math.sqrt(tau * (1 - tau) / y.size), below
    # The loss scale follows the density at the quantile: sigma = tau (1 - tau) / f,
    # here within a factor 2 of the marginal value for this mixture of normals.
    assert 0.5 < gam.scale / (tau * (1 - tau) * 0.7 * math.sqrt(2 * math.pi)) * math.exp(
        -0.5 * {0.1: 1.2816, 0.5: 0.0, 0.9: 1.2816}[tau] ** 2) < 2.0


def test_width_shrinks_with_the_sample_size():
    # lambda = sigma n^(-1/3): an eight times larger sample has half the width
    # relative to sigma.
    ratios = []
    for n in (1000, 8000):
        x, y = heteroscedastic(n, 5)
        gam = zelvo.fit("quantile", x, y, tau=0.3)
        ratios.append(gam.shape_params[1] / gam.scale)
    assert ratios == pytest.approx([1000 ** (-1 / 3), 8000 ** (-1 / 3)], rel=1e-12)


def elf_objective_parts(tau, sigma, width):
    def loss(r):
        u = r / width
        softplus = np.logaddexp(0.0, u)
        entropy = tau * math.log(tau) + (1 - tau) * math.log(1 - tau)
        return (2.0 / sigma) * (width * softplus - (1 - tau) * r + width * entropy)

    def half_gradient(r):
        return (0.5 * (1.0 + np.tanh(0.5 * r / width)) + tau - 1.0) / sigma

    return loss, half_gradient


@pytest.mark.parametrize("tau", [0.2, 0.5, 0.85])
def test_coefficients_minimise_the_penalised_loss(tau):
    # The random-effect design has penalty diag(0, 1, ..., 1), so F(beta) is
    # known in full here and SciPy can minimise it on its own.
    optimize = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(3)
    levels = rng.integers(0, 8, 500).astype(float)
    y = 0.3 * levels + rng.standard_normal(500) * (0.5 + 0.1 * levels)
    x = levels[:, None]
    gam = zelvo.fit("quantile", x, y, tau=tau, design="re")
    xm = gam.evaluate_lpmatrix(x)
    penalty = np.eye(xm.shape[1]) * getattr(gam, "lambda")[0]
    penalty[0, 0] = 0.0
    sigma = gam.scale
    loss, half_gradient = elf_objective_parts(tau, sigma, gam.shape_params[1])

    def objective(beta):
        return np.sum(loss(y - xm @ beta)) + beta @ penalty @ beta

    def gradient(beta):
        return -2.0 * xm.T @ half_gradient(y - xm @ beta) + 2.0 * penalty @ beta

    start = np.full(xm.shape[1], 0.0)
    start[0] = np.quantile(y, tau)
    best = optimize.minimize(objective, start, jac=gradient, method="BFGS", options={"gtol": 1e-10, "maxiter": 5000})
    scale = np.abs(best.x).max()
    np.testing.assert_allclose(gam.beta, best.x, rtol=0, atol=1e-5 * scale)


@pytest.mark.parametrize("tau", [0.1, 0.5, 0.9])
def test_curve_agrees_with_quantreg_on_the_same_columns(tau):
    # At large n the penalty hardly matters: statsmodels' linear quantile
    # regression on zelvo's own spline columns (unpenalised) must give a curve
    # inside zelvo's 95% band nearly everywhere, and never far outside it.
    sm = pytest.importorskip("statsmodels.api")
    x, y = heteroscedastic(20000, 23)
    gam = zelvo.fit("quantile", x, y, tau=tau, k=8)
    reference = sm.QuantReg(y, gam.evaluate_lpmatrix(x)).fit(q=tau)
    grid = np.linspace(0.01, 0.99, 99)[:, None]
    mean, lo, hi = gam.predict_ci(grid, 0.95, "link")
    other = gam.evaluate_lpmatrix(grid) @ reference.params
    half = 0.5 * (hi - lo)
    assert np.mean(np.abs(other - mean) <= half) >= 0.9
    assert np.max(np.abs(other - mean) / half) < 2.0


@pytest.mark.parametrize("tau", [0.05, 0.3, 0.5, 0.9])
def test_constant_model_gives_the_sample_quantile(tau):
    # One random-effect level: the fit is a constant, which must sit at the
    # sample tau-quantile within half its standard error (the smoothed loss
    # averages a few order statistics around it; the width of the earlier
    # default moved the 5% curve by several standard errors here).
    rng = np.random.default_rng(31)
    y = rng.gamma(2.0, 1.0, 5000)
    gam = zelvo.fit("quantile", np.zeros((y.size, 1)), y, tau=tau, design="re")
    fitted = gam.predict(np.zeros((1, 1)))[0]
    sample = np.quantile(y, tau)
    density = np.mean(np.abs(y - sample) < 0.05) / 0.1
    se = math.sqrt(tau * (1 - tau) / y.size) / density
    assert abs(fitted - sample) < 0.5 * se, (fitted, sample, se)


def test_offset_and_fixed_smoothing_parameter():
    base = zelvo.fit("quantile", X, Y, tau=0.6)
    offset = np.full(Y.size, 0.5)
    shifted = zelvo.fit("quantile", X, Y + offset, tau=0.6, offset=offset)
    np.testing.assert_allclose(shifted.beta, base.beta, rtol=1e-6, atol=1e-8)
    fixed = zelvo.fit("quantile", X, Y, tau=0.6, sp=[3.0])
    assert getattr(fixed, "lambda")[0] == pytest.approx(3.0, rel=1e-12)
    assert fixed.n_iters == 0


def test_several_levels_over_arrays():
    fits = zelvo.fit_quantiles(X, Y, [0.75, 0.25], k=8)
    assert fits.taus == (0.25, 0.75)
    single = zelvo.fit("quantile", X, Y, tau=0.75, k=8)
    np.testing.assert_array_equal(fits.fits[1].beta, single.beta)
    grid = np.linspace(-1.0, 2.0, 61)[:, None]  # far out, where curves may cross
    raw = fits.predict(grid, rearrange=False)
    assert raw.shape == (61, 2)
    np.testing.assert_array_equal(fits.predict(grid), np.sort(raw, axis=1))
    rows, low, high, gap = fits.crossings(grid)
    np.testing.assert_array_equal(rows, np.flatnonzero(raw[:, 0] > raw[:, 1]))
    assert np.all(gap > 0) and np.all(low == 0.25) and np.all(high == 0.75)
    restored = pickle.loads(pickle.dumps(fits))
    np.testing.assert_array_equal(restored.predict(grid), fits.predict(grid))
    with pytest.raises(ValueError, match="more than once"):
        zelvo.fit_quantiles(X, Y, [0.5, 0.5])
