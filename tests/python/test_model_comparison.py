"""Comparing models and predicting new observations.

Nested-model tests against the classical F test of linear models, ML and
REML against a mixed-model fit, prediction intervals by their coverage of
simulated new observations, concurvity on constructed covariates, and the
basis-dimension check on rows in different orders.
"""

import itertools
import re
import warnings

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("formulaic")
stats = pytest.importorskip("scipy.stats")

import zelvo  # noqa: E402
from conftest import SEED  # noqa: E402
from zelvo.checks import _TiedOrder  # noqa: E402


def linear_data(n=200, seed=SEED):
    rng = np.random.default_rng(seed)
    d = pd.DataFrame({"x": rng.uniform(0, 1, n), "z": rng.uniform(0, 1, n),
                      "g": rng.choice(list("abcd"), n)})
    d["y"] = 1.0 + 2.0 * d.x + 0.4 * d.z + d.g.map({"a": 0, "b": .3, "c": -.2, "d": .1}) \
        + rng.normal(0, 0.5, n)
    return d


def grouped_data(n_groups=12, per_group=15, seed=SEED):
    rng = np.random.default_rng(seed)
    names = ["firm_%02d" % i for i in range(n_groups)]
    g = np.repeat(names, per_group)
    effect = dict(zip(names, rng.normal(0, 0.8, n_groups)))
    x = rng.uniform(0, 1, len(g))
    y = 0.5 + 1.5 * x + np.array([effect[v] for v in g]) + rng.normal(0, 0.6, len(g))
    return pd.DataFrame({"g": g, "x": x, "y": y})


# -- check_k on tied covariates -------------------------------------------------------


def test_tied_neighbour_differences_are_their_average_over_tie_orders():
    # Exact average over every order of the tied rows, enumerated.
    x = np.array([0.0, 0.0, 0.0, 1.0, 1.0, 2.0])
    r = np.array([0.3, -1.2, 0.8, 2.0, -0.5, 0.1])
    ties = [np.flatnonzero(x == v) for v in np.unique(x)]
    totals = []
    for orders in itertools.product(*[list(itertools.permutations(t)) for t in ties]):
        seq = r[np.concatenate([list(o) for o in orders])]
        totals.append(np.mean(np.diff(seq) ** 2))
    assert _TiedOrder(x).mean_square_difference(r) == pytest.approx(np.mean(totals), rel=1e-12)


def test_check_k_ignores_the_order_of_rows_with_tied_covariates():
    # Binary data on a coarse grid, stored sorted by covariate and outcome
    # (the order that made the old index flag every smooth).
    rng = np.random.default_rng(SEED)
    n = 600
    d = pd.DataFrame({"x": rng.integers(0, 12, n) / 11.0, "z": rng.integers(0, 8, n) / 7.0})
    d["y"] = (rng.random(n) < 1 / (1 + np.exp(-np.sin(2 * np.pi * d.x)))).astype(float)
    d = d.sort_values(["x", "y"]).reset_index(drop=True)
    shuffled = d.sample(frac=1.0, random_state=3).reset_index(drop=True)
    a = zelvo.gam("y ~ s(x, k=8) + s(z, k=6)", d, family="binomial").check_k(n_perm=100)
    b = zelvo.gam("y ~ s(x, k=8) + s(z, k=6)", shuffled, family="binomial").check_k(n_perm=100)
    np.testing.assert_allclose(a.k_index, b.k_index, rtol=1e-6)
    np.testing.assert_allclose(a.p_value, b.p_value, atol=0.02)
    assert np.all(a.k_index > 0.8), a


# -- anova ---------------------------------------------------------------------------


def test_anova_of_linear_models_is_the_classical_f_test():
    d = linear_data()
    m0 = zelvo.gam("y ~ x", d)
    m1 = zelvo.gam("y ~ x + z + C(g)", d)
    table = zelvo.anova(m0, m1)
    X0 = np.column_stack([np.ones(len(d)), d.x])
    X1 = np.column_stack([X0, d.z, pd.get_dummies(d.g, drop_first=True).to_numpy(float)])
    rss = [np.sum((d.y - X @ np.linalg.lstsq(X, d.y, rcond=None)[0]) ** 2) for X in (X0, X1)]
    df = X1.shape[1] - X0.shape[1]
    f = (rss[0] - rss[1]) / df / (rss[1] / (len(d) - X1.shape[1]))
    assert table.attrs["statistic"] == "F"
    assert table.loc[2, "df"] == pytest.approx(df, abs=1e-8)
    assert table.loc[2, "statistic"] == pytest.approx(f, rel=1e-8)
    assert table.loc[2, "p_value"] == pytest.approx(stats.f.sf(f, df, len(d) - X1.shape[1]),
                                                    rel=1e-6)


def test_anova_of_poisson_models_refers_the_deviance_drop_to_chi_square():
    rng = np.random.default_rng(SEED)
    d = pd.DataFrame({"x": rng.uniform(0, 1, 300), "z": rng.uniform(0, 1, 300)})
    d["y"] = rng.poisson(np.exp(0.5 + np.sin(2 * np.pi * d.x) + 0.8 * d.z)).astype(float)
    m0, m1 = zelvo.gam("y ~ s(x)", d, family="poisson"), \
        zelvo.gam("y ~ s(x) + s(z)", d, family="poisson")
    table = zelvo.anova([m0, m1])
    assert table.attrs["statistic"] == "Chi.sq"
    assert table.loc[2, "deviance"] == pytest.approx(m0.deviance - m1.deviance)
    assert table.loc[2, "p_value"] < 1e-4


@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_anova_p_values_under_a_true_null_are_not_anti_conservative(family):
    # A fast version of the calibration in bench/anova_calibration.py: the
    # smaller model is right; a wrong reference distribution (scale left
    # out, df of the coefficients instead of the edf) rejects far more often.
    rng = np.random.default_rng(SEED + 7)
    p_values = []
    for _ in range(30):
        d = pd.DataFrame({"x": rng.uniform(0, 1, 150), "z": rng.uniform(0, 1, 150)})
        eta = np.sin(2 * np.pi * d.x)
        d["y"] = eta + rng.normal(0, 0.5, 150) if family == "gaussian" else \
            rng.poisson(np.exp(0.5 + eta)).astype(float)
        t = zelvo.anova(zelvo.gam("y ~ s(x)", d, family=family),
                        zelvo.gam("y ~ s(x) + s(z)", d, family=family))
        p_values.append(t.loc[2, "p_value"])
    p_values = np.array(p_values)
    assert np.mean(p_values < 0.05) <= 0.2, p_values
    assert np.mean(p_values) > 0.3, p_values


def test_anova_refusals_name_the_problem():
    d = linear_data()
    m0, m1 = zelvo.gam("y ~ x", d), zelvo.gam("y ~ x + z", d)
    other = zelvo.gam("y ~ x + z", d.iloc[:150])
    with pytest.raises(ValueError, match="fitted to 200 rows and model 2 to 150"):
        zelvo.anova(m0, other)
    shifted = zelvo.gam("y ~ x + z", d.assign(y=d.y + 1.0))
    with pytest.raises(ValueError, match="different data"):
        zelvo.anova(m0, shifted)
    with pytest.raises(ValueError, match="the same model"):
        zelvo.anova(m1, m1)
    with pytest.raises(ValueError, match=r"not nested in model 2"):
        zelvo.anova(zelvo.gam("y ~ z", d), zelvo.gam("y ~ x + C(g)", d))
    with pytest.raises(ValueError, match="two or more"):
        zelvo.anova(m0)


def test_term_anova_tests_a_factor_jointly_as_the_classical_f_test():
    d = linear_data()
    m = zelvo.gam("y ~ x + C(g) + s(z)", d, sp=[1e6])
    table = m.anova()
    assert list(table.index) == ["x", "C(g)", "s(z)"]
    assert table.loc["C(g)", "df"] == 3
    X0 = np.column_stack([np.ones(len(d)), d.x, d.z])
    X1 = np.column_stack([X0, pd.get_dummies(d.g, drop_first=True).to_numpy(float)])
    rss = [np.sum((d.y - X @ np.linalg.lstsq(X, d.y, rcond=None)[0]) ** 2) for X in (X0, X1)]
    # A very heavily penalised s(z) is the straight line in z (one edf).
    f = (rss[0] - rss[1]) / 3 / (rss[1] / (len(d) - X1.shape[1]))
    assert table.loc["C(g)", "statistic"] == pytest.approx(f, rel=1e-3)


# -- ML and REML ------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["ML", "REML"])
def test_random_intercept_variance_components_match_a_mixed_model_fit(method):
    smf = pytest.importorskip("statsmodels.formula.api")
    d = grouped_data()
    m = zelvo.gam("y ~ x + s(g, bs='re')", d, method=method)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = smf.mixedlm("y ~ x", d, groups=d["g"]).fit(reml=(method == "REML"), method="bfgs",
                                                        gtol=1e-10)
    vc = m.variance_components()
    assert vc.loc["scale", "variance"] == pytest.approx(ref.scale, rel=1e-4)
    assert vc.loc["s(g)", "variance"] == pytest.approx(float(ref.cov_re.iloc[0, 0]), rel=1e-4)
    assert vc.loc["s(g)", "lower"] < vc.loc["s(g)", "variance"] < vc.loc["s(g)", "upper"]
    np.testing.assert_allclose(m.coefficients[["Intercept", "x"]], ref.fe_params, rtol=1e-4)
    if method == "ML":
        assert -m.ml == pytest.approx(ref.llf, rel=1e-6)
        assert np.isnan(m.reml)
    else:
        assert np.isnan(m.ml) and np.isfinite(m.reml)
    blups = m.random_effects()
    assert list(blups.index.get_level_values("level")) == sorted(set(d.g))
    ref_blups = np.array([ref.random_effects[k].iloc[0] for k in sorted(set(d.g))])
    np.testing.assert_allclose(blups.estimate, ref_blups, atol=1e-3)


def test_ml_is_refused_where_it_is_not_defined():
    rng = np.random.default_rng(SEED)
    d = pd.DataFrame({"x": rng.uniform(0, 1, 100)})
    d["y"] = rng.poisson(np.exp(1 + d.x)).astype(float)
    with pytest.raises(ValueError, match=r"method \"ML\" is available for the gaussian.*negbin"):
        zelvo.gam("y ~ s(x)", d, family="negbin", method="ML")
    with pytest.raises(ValueError, match="method must be 'REML' or 'ML'; got 'ml'"):
        zelvo.gam("y ~ s(x)", d, method="ml")
    with pytest.raises(ValueError, match=r"method must be \"REML\" or \"ML\"; got \"GCV\""):
        zelvo.fit("gaussian", np.asarray(d[["x"]]), np.asarray(d.y), method="GCV")


# -- AIC, BIC, compare ------------------------------------------------------------------


def test_compare_tabulates_information_criteria():
    d = linear_data()
    models = [zelvo.gam("y ~ s(x)", d, method="ML"), zelvo.gam("y ~ s(x) + z", d, method="ML")]
    table = zelvo.compare(models)
    assert list(table.columns) == ["family", "n", "edf", "dev_explained", "AIC", "BIC",
                                   "method", "criterion"]
    assert list(table.index) == ["y ~ s(x)", "y ~ s(x) + z"]
    for (_, row), m in zip(table.iterrows(), models):
        k = m.edf_total + 1.0  # the Gaussian scale counts
        assert row.BIC - row.AIC == pytest.approx((np.log(m.nobs) - 2.0) * k, rel=1e-9)
        assert row.criterion == m.ml
    assert zelvo.compare(models[0], models[0]).index.tolist() == ["model 1", "model 2"]


def test_corrected_aic_adds_the_spread_of_the_coefficients_over_smoothing_parameters():
    from zelvo.random_effects import criterion_curvature

    d = linear_data()
    d["y"] = np.sin(2 * np.pi * d.x) + np.random.default_rng(SEED).normal(0, 0.4, len(d))
    m = zelvo.gam("y ~ s(x)", d)
    H, J = criterion_curvature(m)
    # Gaussian: beta(rho) = A^-1 X'y with A = X'X + lambda S = phi V^-1, so
    # d beta / d rho = -A^-1 lambda S beta = -beta + V X'X beta / phi.
    X = m.native.evaluate_lpmatrix(m._x)
    beta, V = m.native.beta, m.native.vcov()
    expected = -beta + V @ (X.T @ (X @ beta)) / m.scale
    np.testing.assert_allclose(J[:, 0], expected, atol=1e-3 * np.abs(expected).max())
    assert H[0, 0] > 0
    assert m.aic < m.aic_corrected < m.aic + 2.0
    assert zelvo.compare(m, corrected=True).loc["y ~ s(x)", "AIC_corrected"] == m.aic_corrected


# -- prediction intervals and simulation ----------------------------------------------


def _coverage(family, draw, n=400, n_new=3000, seed=SEED):
    rng = np.random.default_rng(seed)
    d = pd.DataFrame({"x": rng.uniform(0, 1, n)})
    mu = lambda x: np.exp(0.8 + 0.6 * np.sin(2 * np.pi * x))  # noqa: E731
    d["y"] = draw(rng, mu(d.x.to_numpy()))
    m = zelvo.gam("y ~ s(x)", d, family=family)
    new = pd.DataFrame({"x": rng.uniform(d.x.min(), d.x.max(), n_new)})
    y_new = draw(rng, mu(new.x.to_numpy()))
    band = m.predict(new, interval=0.95, kind="prediction", n_draws=1000, seed=1)
    return np.mean((y_new >= band.lower) & (y_new <= band.upper))


@pytest.mark.parametrize("family, draw, upper", [
    ("gaussian", lambda rng, mu: mu + rng.normal(0, 0.5, len(mu)), 0.98),
    ("gamma", lambda rng, mu: rng.gamma(4.0, mu / 4.0), 0.98),
    # Integer responses: the interval's ends are attained values, so it covers more.
    ("poisson", lambda rng, mu: rng.poisson(mu).astype(float), 0.995),
])
def test_prediction_intervals_cover_new_observations(family, draw, upper):
    assert 0.92 <= _coverage(family, draw) <= upper


@pytest.mark.parametrize("family, draw, support", [
    ("binomial", lambda rng, mu: (rng.random(len(mu)) < mu / (1 + mu)).astype(float),
     lambda y: np.isin(y, [0.0, 1.0])),
    ("inverse_gaussian", lambda rng, mu: rng.wald(mu, 20.0), lambda y: y > 0),
    ("negbin", lambda rng, mu: rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float),
     lambda y: (y >= 0) & (y == np.round(y))),
    ("tweedie", lambda rng, mu: rng.poisson(mu) * rng.gamma(2.0, 0.5, len(mu)), lambda y: y >= 0),
    ("tdist", lambda rng, mu: mu + rng.standard_t(5, len(mu)) * 0.3, np.isfinite),
])
def test_simulated_observations_follow_the_family(family, draw, support):
    rng = np.random.default_rng(SEED)
    d = pd.DataFrame({"x": rng.uniform(0, 1, 200)})
    d["y"] = draw(rng, np.exp(0.5 + np.sin(2 * np.pi * d.x)))
    m = zelvo.gam("y ~ s(x, k=6)", d, family=family)
    sims = m.simulate(50, seed=1)
    assert sims.shape == (200, 50) and np.all(support(sims)), family
    band = m.predict(d.iloc[:20], interval=0.9, kind="prediction", n_draws=500, seed=1)
    assert np.all(band.lower <= band.upper)
    # The mean of the simulated observations follows the fitted mean.
    fitted = m.fitted_values.to_numpy()
    assert np.corrcoef(sims.mean(axis=1), fitted)[0, 1] > 0.8, family


@pytest.mark.parametrize("family, y, says", [
    ("quasipoisson", lambda rng, n: rng.poisson(3.0, n).astype(float), "refit with family='poisson'"),
    ("quasibinomial", lambda rng, n: rng.integers(0, 2, n).astype(float), "refit with family='binomial'"),
    ("ocat", lambda rng, n: rng.integers(1, 4, n).astype(float), "has no response distribution"),
])
def test_families_without_a_distribution_refuse_to_simulate(family, y, says):
    from zelvo import simulation

    # The drawable families are named as the registry names them.
    assert set(simulation.DRAWS) <= {row["name"] for row in zelvo.families()}
    rng = np.random.default_rng(SEED)
    d = pd.DataFrame({"x": rng.uniform(0, 1, 150)})
    d["y"] = y(rng, 150)
    m = zelvo.gam("y ~ s(x, k=5)", d, family=family, **({"r": 3} if family == "ocat" else {}))
    with pytest.raises(ValueError, match="cannot be simulated for the %s family.*%s" % (family, re.escape(says))):
        m.simulate(5, seed=1)


def test_gaussian_prediction_interval_adds_the_scale_to_the_mean_variance():
    d = linear_data()
    m = zelvo.gam("y ~ s(x)", d)
    new = pd.DataFrame({"x": [0.1, 0.5, 0.9]})
    conf = m.predict(new, interval=0.9)
    pred = m.predict(new, interval=0.9, kind="prediction")
    z = stats.norm.ppf(0.95)
    se = (conf.upper - conf.lower) / (2 * stats.norm.ppf(0.95))
    np.testing.assert_allclose(pred.upper - pred.fit, z * np.sqrt(se ** 2 + m.scale), rtol=1e-6)


def test_posterior_draws_have_the_fitted_mean_and_covariance():
    m = zelvo.gam("y ~ s(x, k=5)", linear_data())
    draws = m.posterior_draws(40000, seed=2)
    assert list(draws.columns) == m.coef_names()
    V = m.vcov.to_numpy()
    se = np.sqrt(np.diag(V))
    np.testing.assert_allclose(draws.mean(), m.coefficients, atol=float(4 * se.max() / 200))
    np.testing.assert_allclose(np.cov(draws.to_numpy().T), V, atol=float(0.05 * np.abs(V).max()))


def test_simulation_is_seeded_and_refuses_what_it_cannot_draw():
    d = linear_data()
    d["count"] = np.round(np.exp(d.x) * 3)
    m = zelvo.gam("count ~ s(x)", d, family="poisson")
    a, b = m.simulate(5, seed=4), m.simulate(5, seed=4)
    assert a.shape == (len(d), 5) and np.array_equal(a, b)
    assert np.all(a == np.round(a)) and np.all(a >= 0)
    new = m.simulate(3, d.iloc[:7], seed=1)
    assert new.shape == (7, 3)
    for bad in (0, -3, 2.5):
        with pytest.raises(ValueError, match="n_draws must be a positive integer"):
            m.simulate(bad)
        with pytest.raises(ValueError, match="n_draws must be a positive integer"):
            m.posterior_draws(bad)
    quasi = zelvo.gam("count ~ s(x)", d, family="quasipoisson")
    with pytest.raises(ValueError, match="quasipoisson family.*only a mean and a variance"):
        quasi.predict(d.iloc[:3], interval=0.95, kind="prediction")
    with pytest.raises(ValueError, match="quasipoisson"):
        quasi.simulate(10)
    with pytest.raises(ValueError, match="use scale='response'"):
        m.predict(d.iloc[:3], interval=0.95, kind="prediction", scale="link")
    with pytest.raises(ValueError, match="kind must be 'confidence'"):
        m.predict(d.iloc[:3], kind="mean")


# -- concurvity, warnings, weights -------------------------------------------------


def test_concurvity_is_near_one_for_near_copies_and_near_zero_for_independent_covariates():
    rng = np.random.default_rng(SEED)
    n = 400
    d = pd.DataFrame({"x": rng.uniform(0, 1, n), "w": rng.uniform(0, 1, n)})
    d["x2"] = d.x + rng.normal(0, 1e-3, n)
    d["y"] = np.sin(2 * np.pi * d.x) + d.w + rng.normal(0, 0.3, n)
    c = zelvo.gam("y ~ s(x, k=6) + s(x2, k=6) + s(w, k=6)", d).concurvity()
    assert c.loc["s(x)", "worst"] > 0.99 and c.loc["s(x2)", "worst"] > 0.99
    assert c.loc["s(w)", "worst"] < 0.1 and c.loc["s(w)", "estimate"] < 0.1
    assert np.all((c.to_numpy() >= 0) & (c.to_numpy() <= 1))


def test_prediction_outside_the_fitted_range_warns_once_naming_the_columns():
    d = linear_data()
    m = zelvo.gam("y ~ s(x) + s(z)", d)
    hi = d.x.max()
    with pytest.warns(UserWarning) as record:
        m.predict(pd.DataFrame({"x": [hi + 0.5, 0.5], "z": [0.5, d.z.min() - 0.25]}))
    assert len(record) == 1
    text = str(record[0].message)
    assert "'x' up to" in text and "0.5 above" in text and "'z' down to" in text
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.predict(d.iloc[:5])


def test_negative_prior_weights_are_refused_by_row():
    d = linear_data()
    w = np.ones(len(d))
    w[[7, 9]] = -1.0
    with pytest.raises(ValueError, match=r"weights must be >= 0.*got -1 at row 7 and 1 more"):
        zelvo.gam("y ~ s(x)", d, weights=w)


def test_summary_shows_variance_components_and_levels():
    d = grouped_data()
    text = str(zelvo.gam("y ~ x + s(g, bs='re')", d).summary())
    assert "Variance components" in text and "firm_03" in text and "BIC" in text
