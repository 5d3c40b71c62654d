"""The results layer of every family: parameters on their natural scale,
log-likelihood and AIC (or "not defined"), residuals, diagnostics plots and
the ocat category probabilities, on single-smooth formula fits."""

import numpy as np
import pytest

pytest.importorskip("formulaic")
pd = pytest.importorskip("pandas")
stats = pytest.importorskip("scipy.stats")

import zelvo  # noqa: E402

SEED = 7


def _frame(family, n=600, seed=SEED):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0, 1, n))
    f = np.sin(2 * np.pi * x)
    if family in ("poisson", "quasipoisson"):
        y = rng.poisson(np.exp(1 + 0.5 * f)).astype(float)
    elif family == "negbin":
        mu = np.exp(1 + 0.5 * f)
        y = rng.negative_binomial(2.0, 2.0 / (2.0 + mu)).astype(float)
    elif family == "tweedie":
        mu = np.exp(0.5 * f)
        counts = rng.poisson(mu ** 0.5 / (1.2 * 0.5), n)
        y = np.array([rng.gamma(1.0, 1.2 * 0.5 * m ** 0.5, c).sum() for c, m in zip(counts, mu)])
    elif family == "tdist":
        y = f + 0.3 * rng.standard_t(4.0, n)
    elif family == "ocat":
        latent = 2 * f + rng.logistic(size=n)
        y = 1.0 + np.digitize(latent, [-1.0, 0.5, 1.5])
    else:
        y = f + rng.normal(scale=0.5, size=n)
    return pd.DataFrame({"y": y, "x": x})


# family, family arguments, reported parameters, AIC's count of extra parameters or None
CASES = [
    ("gaussian", {}, [], 1),
    ("poisson", {}, [], 0),
    ("quasipoisson", {}, [], None),
    ("negbin", {}, ["theta"], 1),
    ("tdist", {}, ["nu", "sigma2"], 2),
    ("tweedie", {}, ["p", "phi"], 2),
    ("ocat", {"r": 4}, ["cut_1", "cut_2", "cut_3"], 2),
    ("quantile", {"tau": 0.8}, ["tau", "sigma", "lambda"], None),
]


@pytest.fixture(scope="module", params=CASES, ids=[c[0] for c in CASES])
def fitted(request):
    family, args, names, extra = request.param
    frame = _frame(family)
    return family, frame, zelvo.gam("y ~ s(x, k=8)", frame, family=family, **args), names, extra


def test_parameters_are_named_on_their_natural_scale(fitted):
    family, _, res, names, _ = fitted
    table = res.family_parameters
    assert list(table.index) == names
    text = str(res.summary())
    if names:
        assert "Family parameters:" in text
        for name in names:
            assert "\n" + name in text
        assert "scale =" not in text  # negbin theta is no longer printed as a scale
    else:
        assert "scale = " in text


def test_shape_estimates_have_standard_errors_where_the_criterion_gives_them(fitted):
    family, _, res, names, _ = fitted
    table = res.family_parameters
    if family in ("negbin", "tdist", "tweedie"):
        assert np.all(table["std_error"] > 0) and table["estimated"].all()
    elif family == "ocat":
        assert not table.loc["cut_1", "estimated"] and table["estimated"].iloc[1:].all()
        assert table["std_error"].isna().all()
        assert "not available" in str(res.summary()) and "fixed" in str(res.summary())
    elif family == "quantile":
        assert not table["estimated"].any()
        assert table.loc["tau", "estimate"] == 0.8
        assert table.loc["sigma", "estimate"] == res.scale
        # The automatic width: sigma n^(-1/3), recorded by the fit.
        assert table.loc["lambda", "estimate"] == pytest.approx(res.scale * res.nobs ** (-1 / 3), rel=1e-12)


def test_negbin_theta_is_recovered_within_its_standard_error():
    """theta = 2 simulated at n = 4000: the estimate lies within 4 standard errors."""
    res = zelvo.gam("y ~ s(x, k=8)", _frame("negbin", n=4000, seed=11), family="negbin")
    theta, se = res.family_parameters.loc["theta", ["estimate", "std_error"]]
    assert theta == res.scale
    assert abs(theta - 2.0) < 4 * se, (theta, se)


def test_loglik_and_aic_or_not_defined(fitted):
    family, frame, res, _, extra = fitted
    text = str(res.summary())
    if extra is None:
        assert res.loglik is None and res.aic is None
        assert "AIC = not defined" in text and "log-likelihood = not defined" in text
        return
    assert np.isfinite(res.loglik)
    assert res.aic == pytest.approx(-2 * res.loglik + 2 * (res.edf_total + extra), rel=1e-12)
    if family == "negbin":
        theta = res.family_parameters.loc["theta", "estimate"]
        mu = res.fitted_values.to_numpy()
        expected = stats.nbinom.logpmf(frame.y, theta, theta / (theta + mu)).sum()
        assert res.loglik == pytest.approx(expected, rel=1e-10)
    if family == "tdist":
        nu, sigma2 = res.family_parameters["estimate"]
        expected = stats.t.logpdf(frame.y, nu, loc=res.fitted_values, scale=np.sqrt(sigma2)).sum()
        assert res.loglik == pytest.approx(expected, rel=1e-10)


def test_residuals_of_every_kind_the_family_defines(fitted):
    family, frame, res, _, _ = fitted
    response = res.resid("response").to_numpy()
    if family == "quantile":
        np.testing.assert_allclose(response, frame.y - res.fitted_values)
        for kind in ("deviance", "pearson"):
            with pytest.raises(ValueError, match="not defined for the elf family"):
                res.resid(kind)
        np.testing.assert_array_equal(res.resid().to_numpy(), response)  # the default kind
        assert res.share_below == pytest.approx(0.8, abs=0.05)
        text = str(res.summary())
        for shown in ("tau = 0.8", "share of y below the fitted quantile", "loss width lambda",
                      "learning rate 1/sigma", "covariance: robust"):
            assert shown in text
        bins = res.share_below_by_bin(bins=7)
        assert bins["rows"].sum() == res.nobs and len(bins) == 7
        assert np.all(np.diff(bins["lower"]) > 0)
        assert np.sum(bins["rows"] * bins["share_below"]) / res.nobs == pytest.approx(res.share_below)
        return
    deviance = res.resid("deviance").to_numpy()
    assert np.sum(deviance ** 2) == pytest.approx(res.deviance, rel=1e-10)
    pearson = res.resid("pearson").to_numpy()
    assert np.all(np.sign(pearson) == np.sign(response))
    if family == "ocat":
        # category scale: observed category minus its fitted expectation
        probs = res.predict(frame, scale="probabilities").to_numpy()
        np.testing.assert_allclose(response, frame.y - probs @ np.arange(1, 5), atol=1e-12)
        assert abs(response.mean()) < 0.05
        # latent scale: a Newton step from eta; the partial residuals build on it
        working = res.resid("working").to_numpy()
        eta, cuts, h = res.linear_predictor, res._family.params, 1e-4
        dev = [zelvo._zelvo_native.family_unit_deviance("ocat", frame.y.to_numpy(), eta + s * h, cuts)
               for s in (-1, 0, 1)]
        g, hess = (dev[2] - dev[0]) / (2 * h), (dev[2] - 2 * dev[1] + dev[0]) / h ** 2
        np.testing.assert_allclose(working, -g / hess, rtol=1e-5, atol=1e-8)
        assert res.partial_residuals("s(x)").shape == (len(frame),)
    else:
        np.testing.assert_allclose(response, frame.y - res.fitted_values, rtol=1e-12)
    assert 0 < res.deviance_explained < 1


def test_plot_diagnostics_for_every_family(fitted, tmp_path):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    family, _, res, _, _ = fitted
    path = tmp_path / ("%s.png" % family)
    fig = res.plot_diagnostics(path=str(path))
    assert path.stat().st_size > 0
    first = fig.axes[0].get_title()
    # A quantile fit is checked by the share below its curve along x, not by a Q-Q plot.
    assert first == ("Share below by x" if family == "quantile" else "Q-Q plot")


def test_ocat_probabilities_from_the_formula_model():
    frame = _frame("ocat")
    res = zelvo.gam("y ~ s(x, k=8)", frame, family="ocat", r=4)
    new = frame.iloc[::50]
    probs = res.predict(new, scale="probabilities")
    assert list(probs.columns) == ["P(y=1)", "P(y=2)", "P(y=3)", "P(y=4)"]
    assert list(probs.index) == list(new.index)
    np.testing.assert_allclose(probs.sum(axis=1), 1.0, rtol=1e-14)
    pd.testing.assert_frame_equal(zelvo.ocat_probabilities(res, new), probs)
    low = zelvo.ocat_probabilities(res.native, new[["x"]].to_numpy(), 4)
    np.testing.assert_allclose(low, probs.to_numpy(), rtol=1e-14)
    # the probabilities of the observed categories give the log-likelihood
    all_probs = res.predict(frame, scale="probabilities").to_numpy()
    observed = all_probs[np.arange(len(frame)), frame.y.astype(int) - 1]
    assert res.loglik == pytest.approx(np.log(observed).sum(), rel=1e-10)
    with pytest.raises(ValueError, match="r=5 categories"):
        zelvo.ocat_probabilities(res, new, 5)
    gaussian = zelvo.gam("y ~ s(x, k=8)", frame)
    with pytest.raises(ValueError, match="scale='probabilities' is for ocat fits"):
        gaussian.predict(new, scale="probabilities")


def test_parameters_survive_save_and_load(tmp_path, fitted):
    _, frame, res, _, _ = fitted
    path = tmp_path / "m.zelvo"
    res.save(str(path))
    back = zelvo.load(str(path))
    pd.testing.assert_frame_equal(back.family_parameters, res.family_parameters)
    assert str(back.summary()) == str(res.summary())


@pytest.mark.parametrize("family, args", [("negbin", {}), ("tweedie", {}), ("ocat", {"r": 4}),
                                          ("quantile", {"tau": 0.3})])
def test_results_of_multi_term_fits(family, args):
    """Two smooths and a factor: the results layer reads the same family values."""
    rng = np.random.default_rng(SEED + 1)
    n = 800
    d = pd.DataFrame({"x": rng.uniform(size=n), "z": rng.uniform(size=n), "g": rng.choice(["a", "b", "c"], n)})
    eta = np.sin(2 * np.pi * d.x) + 0.5 * d.z + 0.3 * (d.g == "b")
    mu = np.exp(1 + 0.5 * eta)
    d["y"] = rng.negative_binomial(2, 2 / (2 + mu)).astype(float)
    d["c"] = 1 + np.digitize(eta + rng.logistic(size=n), [-1.0, 0.0, 1.0])
    res = zelvo.gam(("c" if family == "ocat" else "y") + " ~ s(x) + s(z) + C(g)", d, family=family, **args)
    table = res.family_parameters
    response = res.resid("response").to_numpy()
    assert response.shape == (n,) and np.all(np.isfinite(response))
    if family == "negbin":
        theta = table.loc["theta", "estimate"]
        expected = stats.nbinom.logpmf(d.y, theta, theta / (theta + res.fitted_values)).sum()
        assert res.loglik == pytest.approx(expected, rel=1e-10)
        assert table.loc["theta", "std_error"] > 0
    elif family == "tweedie":
        assert 1 < table.loc["p", "estimate"] < 2 and np.all(table["std_error"] > 0)
        assert np.isfinite(res.aic)
    elif family == "ocat":
        probs = res.predict(d.head(5), scale="probabilities")
        np.testing.assert_allclose(probs.sum(axis=1), 1.0, rtol=1e-14)
        assert list(table.index) == ["cut_1", "cut_2", "cut_3"]
    else:
        assert res.aic is None and abs(res.share_below - 0.3) < 0.05
