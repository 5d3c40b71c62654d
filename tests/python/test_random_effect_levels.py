"""Random intercepts with many levels (the structured route) against an
independent fit of the same linear mixed model, and through the public
methods a fitted model offers."""

import pickle

import numpy as np
import pytest

import zelvo

SEED = 3141


def intercept_data(levels=300, n=3000, seed=SEED, family="gaussian"):
    rng = np.random.default_rng(seed)
    g = rng.integers(0, levels, n).astype(np.float64) * 2.5 - 11.0
    x = rng.uniform(0.0, 1.0, n)
    b = rng.normal(0.0, 0.6, levels)
    eta = 0.4 + 0.8 * x + b[((g + 11.0) / 2.5).astype(int)]
    if family == "gaussian":
        y = eta + rng.normal(0.0, 1.0, n)
    else:
        y = np.array([rng.poisson(m) for m in np.exp(0.3 * eta)], dtype=np.float64)
    return np.column_stack([g, x]), y


def test_gaussian_random_intercept_matches_mixed_model_reml():
    # A ridge on the level effects with REML-chosen lambda is the linear
    # mixed model's REML fit: variance = scale / lambda.
    smf = pytest.importorskip("statsmodels.formula.api")
    pd = pytest.importorskip("pandas")
    x, y = intercept_data()
    fit = zelvo.fit_additive("gaussian", x, y, terms=[(0, "re"), (1, "linear")])
    frame = pd.DataFrame({"y": y, "g": x[:, 0], "x": x[:, 1]})
    mixed = smf.mixedlm("y ~ x", frame, groups=frame["g"]).fit(reml=True)
    variance = fit.scale / np.asarray(getattr(fit, "lambda"))[0]
    # Both optimisers stop near, not at, the optimum of a flat criterion.
    assert variance == pytest.approx(float(mixed.cov_re.iloc[0, 0]), rel=2e-3)
    assert fit.scale == pytest.approx(float(mixed.scale), rel=2e-4)
    beta = np.asarray(fit.beta)
    assert beta[-1] == pytest.approx(float(mixed.fe_params["x"]), rel=1e-3)


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_many_level_fit_predicts_intervals_and_round_trips(family):
    x, y = intercept_data(levels=200, n=2000, family=family)
    fit = zelvo.fit_additive(family, x, y, terms=[(1, "cr", 6), (0, "re")])
    p = len(fit.beta)
    assert p == 1 + 5 + 200
    assert fit.converged
    vcov = np.asarray(fit.vcov())
    assert vcov.shape == (p, p)
    np.testing.assert_allclose(vcov, vcov.T, rtol=0, atol=1e-14 * np.abs(vcov).max())
    assert np.all(np.linalg.eigvalsh(vcov) > 0)
    # The training rows' lpmatrix times beta is the fit's own prediction.
    lp = np.asarray(fit.evaluate_lpmatrix(x[:50]))
    np.testing.assert_allclose(lp @ np.asarray(fit.beta), fit.predict(x[:50]), rtol=1e-12, atol=1e-12)
    mean, lo, hi = fit.predict_ci(x[:50], 0.95, scale="link")
    se = np.sqrt(np.einsum("ij,jk,ik->i", lp, vcov, lp))
    np.testing.assert_allclose(np.asarray(hi) - np.asarray(mean), 1.959963984540054 * se, rtol=1e-8)
    back = pickle.loads(pickle.dumps(fit))
    np.testing.assert_array_equal(back.predict(x[:50]), fit.predict(x[:50]))
    assert back.serialize() == fit.serialize()


def test_wide_model_keeps_factored_covariance_through_save():
    # Beyond 8,000 coefficients the covariance stays factored: intervals
    # read it, and the frame carries it as its own member.
    x, y = intercept_data(levels=9000, n=27000)
    fit = zelvo.fit_additive("gaussian", x, y, terms=[(0, "re"), (1, "linear")])
    assert len(fit.beta) == 2 + len(np.unique(x[:, 0])) > 8000
    frame = fit.serialize()
    assert b'"level_vcov"' in frame
    rows = x[:20]
    mean, lo, hi = fit.predict_ci(rows, 0.9, scale="link")
    width = np.asarray(hi) - np.asarray(lo)
    assert np.all(np.isfinite(width)) and np.all(width > 0)
    back = pickle.loads(pickle.dumps(fit))
    np.testing.assert_array_equal(back.predict_ci(rows, 0.9, scale="link")[2], hi)
    assert back.serialize() == frame
