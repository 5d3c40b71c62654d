"""The formula interface: fitting from data frames, results, prediction, persistence."""

import pickle

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("formulaic")
pytest.importorskip("scipy")

import zelvo  # noqa: E402
from conftest import SEED  # noqa: E402


def make_frame(n=300, seed=SEED):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "age": rng.uniform(20, 70, n),
        "income": rng.uniform(0, 1, n).astype(np.float32),
        "lon": rng.uniform(0, 1, n), "lat": rng.uniform(0, 1, n),
        "region": rng.choice(["north", "south", "east", "west"], n),
        "visits": rng.integers(0, 30, n),
        "flag": rng.uniform(0, 1, n) < 0.5,
    })
    effects = {"north": -0.4, "south": 0.1, "east": 0.5, "west": -0.2}
    df["y"] = (np.sin(df.age / 8) + df.income ** 2 + np.cos(3 * df.lon) * df.lat
               + df.region.map(effects) + rng.normal(0, 0.3, n))
    df["count"] = rng.poisson(np.exp(0.3 + np.sin(df.age / 8))).astype(np.int64)
    return df


@pytest.fixture(scope="module")
def frame():
    return make_frame()


FORMULA = "y ~ s(age) + s(income, bs='cr_stable', k=6) + te(lon, lat, k=(4, 4)) + s(region, bs='re')"


@pytest.fixture(scope="module")
def res(frame):
    return zelvo.gam(FORMULA, frame)


def native_inputs(frame):
    """The same model as FORMULA, written for the low-level interface."""
    levels = sorted(frame.region.unique())
    codes = frame.region.map({lv: i for i, lv in enumerate(levels)}).to_numpy(np.float64)
    x = np.column_stack([frame.age, frame.income.astype(np.float64), frame.lon, frame.lat, codes])
    terms = [(0, "cr", 10), (1, "cr_stable", 6), ((2, 3), "te", (4, 4)), (4, "re")]
    return np.ascontiguousarray(x), frame.y.to_numpy(), terms


def test_formula_fit_equals_the_low_level_fit(frame, res):
    x, y, terms = native_inputs(frame)
    low = zelvo.fit_additive("gaussian", x, y, terms)
    # Same arrays, same terms: the same computation.
    np.testing.assert_array_equal(res.coefficients.to_numpy(), low.beta)
    np.testing.assert_array_equal(res.sp.to_numpy(), getattr(low, "lambda"))
    assert res.reml == low.reml_value and res.scale == low.scale
    np.testing.assert_array_equal(res.fitted_values.to_numpy(), low.predict_response(x))


def test_labels_and_term_edf(res):
    assert list(res.edf.index) == ["s(age)", "s(income)", "te(lon,lat)", "s(region)"]
    assert list(res.sp.index) == ["s(age)", "s(income)", "te(lon,lat)[1]", "te(lon,lat)[2]",
                                  "s(region)"]
    names = res.coef_names()
    assert names[0] == "Intercept" and names[1] == "s(age).1" and names[-1] == "s(region).4"
    assert len(names) == len(res.coefficients) == res.vcov.shape[0]
    assert list(res.vcov.columns) == names
    # Term edfs (a tensor's from both of its penalties) add up to the model's.
    assert res.edf.sum() == pytest.approx(res.edf_total - 1.0, rel=1e-9)


def test_gaussian_statistics_match_direct_formulas(frame, res):
    y = frame.y.to_numpy()
    mu = res.fitted_values.to_numpy()
    assert res.deviance == pytest.approx(np.sum((y - mu) ** 2), rel=1e-12)
    assert res.null_deviance == pytest.approx(np.sum((y - y.mean()) ** 2), rel=1e-12)
    assert res.deviance_explained == pytest.approx(1 - res.deviance / res.null_deviance)
    ll = np.sum(-0.5 * ((y - mu) ** 2 / res.scale + np.log(2 * np.pi * res.scale)))
    assert res.aic == pytest.approx(-2 * ll + 2 * (res.edf_total + 1), rel=1e-12)
    np.testing.assert_allclose(res.resid("response"), y - mu)
    np.testing.assert_allclose(res.resid("deviance"), y - mu)
    np.testing.assert_allclose(res.resid("working"), y - mu)


def test_poisson_residuals_and_null_deviance(frame):
    res = zelvo.gam("count ~ s(age)", frame, family="poisson")
    y, mu = frame["count"].to_numpy(float), res.fitted_values.to_numpy()
    np.testing.assert_allclose(res.resid("pearson"), (y - mu) / np.sqrt(mu), rtol=1e-12)
    np.testing.assert_allclose(res.resid("working"), (y - mu) / mu, rtol=1e-12)
    assert np.sum(res.resid("deviance") ** 2) == pytest.approx(res.deviance, rel=1e-12)
    ybar = y.mean()
    null = 2 * np.sum(np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / ybar), 0) - (y - ybar))
    assert res.null_deviance == pytest.approx(null, rel=1e-10)
    assert 0 < res.deviance < res.null_deviance
    with pytest.raises(ValueError, match="kind must be one of"):
        res.resid("raw")


def test_columns_of_other_types_are_converted(frame):
    """int, bool and float32 columns fit as their float64 values; dicts work like frames."""
    a = zelvo.gam("y ~ s(visits, k=8) + s(income, k=6)", frame)
    conv = frame.assign(visits=frame.visits.astype(float), income=frame.income.astype(float))
    b = zelvo.gam("y ~ s(visits, k=8) + s(income, k=6)", conv)
    np.testing.assert_array_equal(a.coefficients, b.coefficients)
    c = zelvo.gam("y ~ s(visits, k=8) + s(income, k=6)",
                  {name: frame[name].to_numpy() for name in ("y", "visits", "income")})
    np.testing.assert_array_equal(a.coefficients, c.coefficients)
    flagged = zelvo.gam("flag ~ s(age)", frame, family="binomial")
    assert flagged.converged and 0 < flagged.fitted_values.mean() < 1


def test_save_load_and_pickle_are_exact(tmp_path, frame, res):
    path = tmp_path / "model.zelvo"
    res.save(str(path))
    back = zelvo.load(str(path))
    again = pickle.loads(pickle.dumps(res))
    new = frame.iloc[::7]
    for other in (back, again):
        assert other.formula == res.formula
        np.testing.assert_array_equal(other.coefficients, res.coefficients)
        pd.testing.assert_frame_equal(other.predict(new, interval=0.9), res.predict(new, interval=0.9))
        assert str(other.summary()) == str(res.summary())
        assert other.native.serialize() == res.native.serialize()
    (tmp_path / "junk").write_bytes(b"not a model")
    with pytest.raises(ValueError, match="not a model saved by GamResults.save"):
        zelvo.load(str(tmp_path / "junk"))


def test_prediction_uses_names_not_positions(frame, res):
    new = frame.iloc[:25]
    shuffled = new[["region", "lat", "y", "income", "age", "lon"]]
    pd.testing.assert_frame_equal(res.predict(new), res.predict(shuffled))
    np.testing.assert_allclose(res.predict(new)["fit"], res.fitted_values.iloc[:25], rtol=1e-12)
    with pytest.raises(ValueError, match="has no columns 'lon', 'lat'"):
        res.predict(new.drop(columns=["lon", "lat"]))


def test_prediction_intervals_and_scales(frame):
    res = zelvo.gam("count ~ s(age)", frame, family="poisson")
    new = frame.iloc[:10]
    link = res.predict(new, scale="link", interval=0.95)
    resp = res.predict(new, interval=0.95)
    np.testing.assert_allclose(resp.to_numpy(), np.exp(link.to_numpy()), rtol=1e-12)
    assert np.all(link.lower < link.fit) and np.all(link.fit < link.upper)
    assert list(res.predict(new).columns) == ["fit"]
    with pytest.raises(ValueError, match="scale must be 'response' or 'link'"):
        res.predict(new, scale="mean")


def test_unseen_random_effect_level_predicts_the_population_mean(frame, res):
    row = frame.iloc[:1].assign(region="atlantis")
    mean_level = frame.iloc[:1].assign(region="north")
    effect = res.partial_effect("region").set_index("region")["effect"]
    diff = res.predict(mean_level)["fit"].iloc[0] - res.predict(row)["fit"].iloc[0]
    assert diff == pytest.approx(effect["north"], rel=1e-10)


def test_partial_effect_matches_the_lpmatrix(res):
    pe = res.partial_effect("s(age)", n=50)
    assert list(pe.columns) == ["age", "effect", "se", "lower", "upper"] and len(pe) == 50
    term = res.term("age")
    x = res._base_x(50)
    x[:, term.native_cols[0]] = pe.age
    X = res.native.evaluate_lpmatrix(x)[:, term.coef_slice]
    np.testing.assert_allclose(pe.effect, X @ res.native.beta[term.coef_slice], rtol=1e-12)
    V = res.native.vcov()[term.coef_slice, term.coef_slice]
    np.testing.assert_allclose(pe.se, np.sqrt(np.einsum("ij,jk,ik->i", X, V, X)), rtol=1e-10)
    np.testing.assert_allclose(pe.upper - pe.effect, 1.959963984540054 * pe.se, rtol=1e-9)
    assert len(res.partial_effect("te(lon,lat)", n=12)) == 144
    assert list(res.partial_effect("region").region) == ["east", "north", "south", "west"]
    with pytest.raises(KeyError, match="no term 'nothing'"):
        res.partial_effect("nothing")


def test_contrast_is_the_difference_of_predictions(frame, res):
    a, b = frame.iloc[:5], frame.iloc[5:10]
    con = res.contrast(a, b, level=0.9)
    expected = res.predict(a, scale="link")["fit"].to_numpy() - \
        res.predict(b, scale="link")["fit"].to_numpy()
    np.testing.assert_allclose(con.difference, expected, atol=1e-12)
    assert np.all(con.lower <= con.difference) and np.all(con.difference <= con.upper)
    assert len(res.contrast(frame.iloc[:1], b)) == 5


def test_summary_tables_and_text(res):
    s = res.summary()
    table = s.smooth_table
    assert list(table.index) == ["s(age)", "s(income)", "te(lon,lat)", "s(region)"]
    assert list(table.columns) == ["k", "edf", "ref_df", "statistic", "p_value"]
    assert list(table.k) == [10, 6, 16, 4]
    assert np.all(table.p_value < 1e-6)  # every term is real in make_frame
    assert list(s.parametric_table.columns) == ["estimate", "std_error", "t", "p_value"]
    text = str(s)
    for piece in ("formula: " + FORMULA, "s(age)", "te(lon,lat)", "deviance explained",
                  "REML", "Intercept"):
        assert piece in text, piece
    assert "<table" in s._repr_html_()


def test_summary_of_a_null_term_is_not_significant(frame):
    rng = np.random.default_rng(SEED + 1)
    res = zelvo.gam("y ~ s(age) + s(noise)", frame.assign(noise=rng.uniform(0, 1, len(frame))))
    table = res.summary().smooth_table
    assert table.loc["s(noise)", "p_value"] > 0.05
    assert table.loc["s(age)", "p_value"] < 1e-10
    assert res.summary().test_kind == "t"
    assert zelvo.gam("count ~ s(age)", frame, family="poisson").summary().test_kind == "z"


BAD_INPUT = [
    # (id, formula, data change, keyword arguments, exception, message)
    ("wrong column names", "y ~ s(agee) + s(incme)", None, {}, ValueError,
     "data has no columns 'agee', 'incme'"),
    ("unknown function", "y ~ s(age) + frobnicate(income)", None, {}, ValueError,
     "unknown function 'frobnicate'"),
    ("empty frame", "y ~ s(age)", "empty", {}, ValueError, "data has no rows"),
    ("categorical response", "region ~ s(age)", None, {}, ValueError,
     "the response 'region' is categorical"),
    ("categorical smooth", "y ~ s(region)", None, {}, ValueError,
     "needs a numeric column, but 'region' holds"),
    ("missing values raise", "y ~ s(age) + s(income)", "nan", {}, ValueError,
     "missing values in 2 rows, in 'age' (2), 'income' (1); pass na_action='drop'"),
    ("bad na_action", "y ~ s(age)", None, {"na_action": "omit"}, ValueError,
     "na_action must be 'raise' or 'drop'"),
    ("unknown family", "y ~ s(age)", None, {"family": "gaussain"}, ValueError,
     "unknown family 'gaussain'"),
    ("unknown argument", "y ~ s(age)", None, {"thetta": 2}, TypeError, "'thetta'"),
    ("weights length", "y ~ s(age)", None, {"weights": np.ones(3)}, ValueError,
     "weights must have one value per row"),
    ("not a frame", "y ~ s(age)", "list", {}, TypeError, "pandas DataFrame or a dict"),
    ("intercept only", "y ~ 1", None, {}, ValueError, "has no terms besides the intercept"),
    ("linear beside its smooth", "y ~ s(age) + age", None, {}, ValueError,
     "formula term 'age': Additive term 0 (linear in column 0) is, on the data, a linear"),
    ("factor twice", "y ~ s(age) + C(region) + region", None, {}, ValueError,
     "formula term 'region[T.north]'"),
    ("ocat without r, two smooths", "y ~ s(age) + s(income)", None, {"family": "ocat"},
     ValueError, "family='ocat' requires r=K"),
    ("negbin response, factor", "y ~ s(age) + C(region)", None, {"family": "negbin"},
     ValueError, "NegBin requires y \u2265 0; got y="),
]


@pytest.mark.parametrize("formula, change, kwargs, exc, message", [c[1:] for c in BAD_INPUT],
                         ids=[c[0] for c in BAD_INPUT])
def test_bad_input(frame, formula, change, kwargs, exc, message):
    data = frame
    if change == "empty":
        data = frame.iloc[:0]
    elif change == "nan":
        data = frame.copy()
        data.loc[[3, 8], "age"] = np.nan
        data.loc[8, "income"] = np.nan
    elif change == "list":
        data = [1, 2, 3]
    with pytest.raises(exc) as info:
        zelvo.gam(formula, data, **kwargs)
    assert message in str(info.value)


def test_missing_values_dropped_are_reported(frame):
    data = frame.copy()
    data.loc[[3, 8], "age"] = np.nan
    data.loc[[8, 11], "y"] = None
    res = zelvo.gam("y ~ s(age)", data, na_action="drop")
    assert res.nobs == len(frame) - 3
    assert res.na_info == {"dropped": 3, "by_column": {"y": 2, "age": 2}}
    assert "3 rows with missing values dropped (y: 2, age: 2)" in str(res.summary())
    assert list(res.fitted_values.index[:4]) == [0, 1, 2, 4]
    full = zelvo.gam("y ~ s(age)", frame.drop(index=[3, 8, 11]))
    np.testing.assert_array_equal(res.coefficients, full.coefficients)
    with pytest.raises(ValueError, match="no rows left"):
        zelvo.gam("y ~ s(age)", data.assign(age=np.nan), na_action="drop")


def test_weights_by_column_name(frame):
    w = np.random.default_rng(3).uniform(0.5, 2, len(frame))
    a = zelvo.gam("y ~ s(age)", frame.assign(w=w), weights="w")
    b = zelvo.gam("y ~ s(age)", frame, weights=w)
    np.testing.assert_array_equal(a.coefficients, b.coefficients)


def test_repr_is_one_readable_line_pair(res):
    text = repr(res)
    assert text.startswith("<GamResults y ~ s(age)") and "family=gaussian" in text
    assert "n=300" in text


@pytest.fixture(scope="module")
def count_frame():
    rng = np.random.default_rng(SEED + 2)
    n = 400
    d = pd.DataFrame({"age": rng.uniform(0, 1, n), "dose": rng.uniform(0, 2, n),
                      "site": pd.Categorical(rng.choice(["a", "b", "c"], n)),
                      "exposure": rng.uniform(0.5, 4.0, n)})
    eta = (np.sin(2 * np.pi * d.age) + 0.3 * d.dose
           + d.site.astype(str).map({"a": 0.0, "b": 0.4, "c": -0.3}))
    d["cases"] = rng.poisson(d.exposure * np.exp(eta.astype(float)))
    return d


def test_parametric_terms_and_offset_equal_the_low_level_fit(count_frame):
    d = count_frame
    res = zelvo.gam("cases ~ s(age) + C(site) + dose + offset(log(exposure))", d,
                    family="poisson")
    x = np.column_stack([(d.site == "b").astype(float), (d.site == "c").astype(float),
                         d.dose, d.age])
    terms = [(0, "linear"), (1, "linear"), (2, "linear"), (3, "cr", 10)]
    low = zelvo.fit_additive("poisson", x, d.cases.to_numpy(float), terms,
                             offset=np.log(d.exposure.to_numpy()))
    np.testing.assert_allclose(res.coefficients.to_numpy(), low.beta, rtol=1e-12, atol=1e-14)
    assert list(res.coefficients.index[:4]) == ["Intercept", "C(site)[T.b]", "C(site)[T.c]", "dose"]
    table = res.summary().parametric_table
    assert list(table.columns) == ["estimate", "std_error", "z", "p_value"]
    assert table.loc["dose", "estimate"] == pytest.approx(0.3, abs=0.1)
    # The offset comes from the data again: doubling the exposure doubles the mean.
    new = d.head(5)
    ratio = res.predict(new.assign(exposure=2 * new.exposure))["fit"] / res.predict(new)["fit"]
    np.testing.assert_allclose(ratio, 2.0, rtol=1e-12)
    np.testing.assert_allclose(res.predict(d)["fit"], res.fitted_values, rtol=1e-12)


def test_null_deviance_with_an_offset_is_the_rate_model(count_frame):
    d = count_frame
    res = zelvo.gam("cases ~ s(age) + offset(log(exposure))", d, family="poisson")
    y, e = d.cases.to_numpy(float), d.exposure.to_numpy()
    mu0 = e * y.sum() / e.sum()   # intercept-only Poisson with offset log(e), closed form
    null = 2 * np.sum(np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu0), 0) - (y - mu0))
    assert res.null_deviance == pytest.approx(null, rel=1e-10)


def test_offset_given_as_an_array_is_passed_again_at_prediction(count_frame):
    d = count_frame
    off = np.log(d.exposure.to_numpy())
    by_array = zelvo.gam("cases ~ s(age)", d, family="poisson", offset=off)
    by_formula = zelvo.gam("cases ~ s(age) + offset(log(exposure))", d, family="poisson")
    np.testing.assert_allclose(by_array.coefficients, by_formula.coefficients, rtol=1e-12)
    np.testing.assert_allclose(by_array.predict(d, offset=off)["fit"],
                               by_formula.predict(d)["fit"], rtol=1e-12)
    np.testing.assert_allclose(by_array.predict(d)["fit"], by_formula.predict(
        d.assign(exposure=1.0))["fit"], rtol=1e-12)


def test_unseen_factor_level_is_refused_by_name(count_frame):
    d = count_frame
    res = zelvo.gam("cases ~ s(age) + C(site) + dose:C(site)", d, family="poisson")
    with pytest.raises(ValueError) as info:
        res.predict(d.head(3).assign(site=["a", "zz", "b"]))
    assert "level 'zz' of 'site' was not seen" in str(info.value)
    assert "'a', 'b', 'c'" in str(info.value)
    text = zelvo.gam("cases ~ s(age) + site", d.assign(site=d.site.astype(str)), family="poisson")
    with pytest.raises(ValueError, match="level 'q' of 'site'"):
        text.predict(d.head(1).assign(site="q"))


def test_fixed_smoothing_parameters_pass_through(frame):
    free = zelvo.gam("y ~ s(age) + s(income)", frame)
    fixed = zelvo.gam("y ~ s(age) + s(income)", frame, sp=free.sp.to_numpy())
    np.testing.assert_allclose(fixed.coefficients, free.coefficients, rtol=1e-7, atol=1e-9)
    half = zelvo.gam("y ~ s(age) + s(income)", frame, sp=[10.0, np.nan])
    assert half.sp["s(age)"] == pytest.approx(10.0, rel=1e-14)
