"""zelvo.gam with the families that carry their own parameters on models the
standard families take (several smooths, tensor products, random effects,
factors, covariates, offsets, weights, fixed smoothing parameters), the
agreement of a nearly unpenalised negative binomial fit with statsmodels'
maximum-likelihood fit, and the routes that do not fit these families."""
import numpy as np
import pytest

import zelvo
import zelvo.chunked

pd = pytest.importorskip("pandas")
pytest.importorskip("formulaic")

SEED = 20261214
SHAPE_FAMILIES = {"negbin": {}, "tdist": {}, "tweedie": {}, "ocat": {"r": 3}, "quantile": {"tau": 0.7}}


def insurance_frame(n, seed=SEED, theta=2.0):
    """Doctor visits in the style of a health-insurance table: two smooth
    effects (disease count, log income), a coinsurance factor, binary
    covariates and overdispersed counts."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "disea": rng.gamma(2.0, 5.0, n),
        "lpi": rng.uniform(0.0, 7.0, n),
        "lncoins": rng.choice(["0", "25", "50", "95"], n),
        "idp": (rng.uniform(0, 1, n) < 0.3).astype(float),
        "physlm": (rng.uniform(0, 1, n) < 0.15).astype(float),
        "exposure": rng.uniform(0.5, 1.5, n),
    })
    coins = df.lncoins.map({"0": 0.0, "25": -0.2, "50": -0.3, "95": -0.5}).to_numpy()
    eta = (0.2 + 0.6 * np.log1p(df.disea / 10) - 0.15 * (df.lpi - 3.5) ** 2 / 4 + coins
           - 0.2 * df.idp + 0.4 * df.physlm + np.log(df.exposure))
    df["exposure_log"] = np.log(df.exposure)
    mu = np.exp(eta)
    df["mdvis"] = rng.negative_binomial(theta, theta / (theta + mu)).astype(float)
    return df


def response_for(family, df, rng):
    eta = 0.3 + 0.5 * np.sin(df.lpi.to_numpy()) + 0.4 * np.log1p(df.disea.to_numpy() / 10) - 0.2 * df.idp.to_numpy()
    if family == "negbin":
        return df.mdvis.to_numpy()
    if family == "tweedie":
        mu = np.exp(eta)
        counts = rng.poisson(mu ** 0.5 / 0.5)
        return np.array([rng.gamma(1.0, 0.5 * m ** 0.5, c).sum() for c, m in zip(counts, mu)])
    if family == "ocat":
        latent = eta + rng.logistic(size=len(eta))
        return 1.0 + (latent > 0.0) + (latent > 1.0)
    return eta + 0.3 * rng.standard_t(5, len(eta))


FORMULAS = [
    "y ~ s(disea) + s(lpi) + C(lncoins) + idp + physlm",
    "y ~ te(disea, lpi, k=(4, 4)) + s(grp, bs='re') + idp",
    "y ~ s(disea, bs='cr_stable', k=6) + lpi + offset(log(exposure))",
]


@pytest.mark.parametrize("formula", FORMULAS, ids=["factor", "tensor-re", "stable-offset"])
@pytest.mark.parametrize("family", sorted(SHAPE_FAMILIES))
def test_every_family_takes_every_formula(family, formula):
    rng = np.random.default_rng(SEED)
    df = insurance_frame(600)
    df["grp"] = rng.choice(list("abcdef"), len(df))
    df["y"] = response_for(family, df, rng)
    res = zelvo.gam(formula, df, family=family, **SHAPE_FAMILIES[family])
    assert res.converged
    assert res.family == ("elf" if family == "quantile" else family)
    assert res.family_args == SHAPE_FAMILIES[family]
    assert len(res.sp) == len(res.native.rho) == sum(2 if t.kind == "te" else 1 for t in res.smooth_terms)
    # Parameters ride along as today: shape coordinates in the record, and the
    # whole results object through save and load.
    expected_shape = {"negbin": 1, "tdist": 2, "tweedie": 2, "ocat": 1, "quantile": 2}[family]
    assert len(res.native.shape_params) == expected_shape
    again = zelvo.persistence.results_from_bytes(res.to_bytes())
    assert again.native.serialize() == res.native.serialize()
    np.testing.assert_array_equal(again.predict(df.iloc[:5], scale="link"), res.predict(df.iloc[:5], scale="link"))


def test_weights_and_fixed_smoothing_parameters_reach_the_fit():
    df = insurance_frame(500)
    df["y"] = df.mdvis
    formula = "y ~ s(disea) + s(lpi) + idp"
    free = zelvo.gam(formula, df, family="negbin")
    fixed = zelvo.gam(formula, df, family="negbin", sp=[2.0, float("nan")])
    assert fixed.native.rho[0] == np.log(2.0)
    assert fixed.native.rho[1] != free.native.rho[1]
    # For ordered categories (whose criterion has no saturated term) a
    # weight of 2 on every row is the same model as every row twice.
    df["y"] = response_for("ocat", df, np.random.default_rng(SEED))
    weighted = zelvo.gam(formula, df, family="ocat", r=3, weights=np.full(len(df), 2.0))
    doubled = zelvo.gam(formula, pd.concat([df, df], ignore_index=True), family="ocat", r=3)
    # The two outer iterations stop at their own points within the gradient
    # test, which pins the coefficients down to about 1e-4 (the smooth of
    # disea is all but linear here: its rho lies in a flat valley beyond 15).
    np.testing.assert_allclose(weighted.native.beta, doubled.native.beta, rtol=1e-3, atol=1e-4)
    np.testing.assert_allclose(weighted.native.shape_params, doubled.native.shape_params, atol=1e-3)


@pytest.mark.parametrize("family", sorted(SHAPE_FAMILIES))
def test_single_term_additive_fit_is_the_single_smooth_fit(family):
    rng = np.random.default_rng(SEED)
    df = insurance_frame(400)
    y = response_for(family, df, rng)
    x = df[["lpi"]].to_numpy()
    offset = 0.1 * np.cos(np.arange(len(y)))
    single = zelvo.fit(family, x, y, k=8, offset=offset, **SHAPE_FAMILIES[family])
    additive = zelvo.fit_additive(family, x, y, [(0, "cr", 8)], offset=offset, **SHAPE_FAMILIES[family])
    np.testing.assert_allclose(additive.rho, single.rho, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(additive.shape_params, single.shape_params, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(additive.beta, single.beta, rtol=1e-7, atol=1e-9)
    assert additive.scale == pytest.approx(single.scale, rel=1e-7)
    assert additive.reml_value == pytest.approx(single.reml_value, rel=1e-12)


def test_negbin_matches_statsmodels_on_the_same_unpenalised_columns():
    sm = pytest.importorskip("statsmodels.api")
    df = insurance_frame(20000)
    df["y"] = df.mdvis
    # Small bases and smoothing parameters fixed near zero: an unpenalised
    # regression on the spline columns, which statsmodels fits by maximum
    # likelihood with the same columns.
    res = zelvo.gam("y ~ s(disea, k=5) + s(lpi, k=5) + C(lncoins) + idp + physlm",
                    df, family="negbin", sp=[1e-8, 1e-8], offset="exposure_log")
    x_model = res.native.evaluate_lpmatrix(res._x)
    ref = sm.NegativeBinomial(df.y.to_numpy(), x_model, offset=df.exposure_log.to_numpy()).fit(
        method="newton", maxiter=100, disp=False)
    coef, se = ref.params[:-1], ref.bse[:-1]
    beta = np.asarray(res.native.beta)
    assert np.all(np.abs(beta - coef) < se), np.abs(beta - coef) / se
    theta = res.native.scale
    alpha, alpha_se = ref.params[-1], ref.bse[-1]
    assert abs(1.0 / theta - alpha) < alpha_se, (1.0 / theta, alpha, alpha_se)


@pytest.mark.parametrize("family", sorted(SHAPE_FAMILIES))
def test_chunked_route_names_the_route_that_fits_the_family(family):
    x = np.random.default_rng(SEED).uniform(0, 1, (50, 1))
    y = np.ones(50)
    with pytest.raises(ValueError, match="needs the in-memory fit"):
        zelvo.chunked.fit_chunked(family, (x, y))
    with pytest.raises(ValueError, match="needs the in-memory fit"):
        zelvo.chunked.fit_additive_chunked(family, (x, y), [(0, "cr")])


@pytest.mark.parametrize("family", sorted(SHAPE_FAMILIES))
def test_dask_frames_name_the_route_that_fits_the_family(family):
    dd = pytest.importorskip("dask.dataframe")
    df = insurance_frame(60)
    df["y"] = 1.0
    with pytest.raises(ValueError, match="needs a pandas DataFrame"):
        zelvo.gam("y ~ s(disea)", dd.from_pandas(df, npartitions=2), family=family)


@pytest.mark.parametrize("family", sorted(SHAPE_FAMILIES))
def test_ml_criterion_is_refused_with_the_families_that_have_it(family):
    x = np.random.default_rng(SEED).uniform(0, 1, (50, 2))
    with pytest.raises(ValueError, match='method "ML" is available for the gaussian, .*use method "REML"'):
        zelvo.fit_additive(family, x, np.ones(50), [(0, "cr"), (1, "cr")], method="ML", **SHAPE_FAMILIES[family])
