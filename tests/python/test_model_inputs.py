"""Models a user writes down: linear terms beside smooths, offsets, fixed
smoothing parameters, and the refusal of non-finite data. Checked against
independent routes where one exists (the same model written another way, a
one-dimensional search of the criterion)."""

import os
import pickle

import numpy as np
import pytest

import zelvo
from conftest import IS_PYPY

SEED = 20240613
CORPUS = os.path.join(os.path.dirname(__file__), "..", "fuzz", "corpus")


def exposure_counts(n=300, seed=SEED):
    """Column 0 smooth, column 1 linear on the log scale, counts with exposure."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 3))
    exposure = rng.uniform(0.5, 4.0, n)
    mean = exposure * np.exp(0.3 + np.sin(2.0 * np.pi * x[:, 0]) + 0.8 * x[:, 1])
    y = np.array([rng.poisson(m) for m in mean], dtype=np.float64)  # scalar draws: see conftest
    return x, y, exposure


@pytest.fixture(scope="module")
def counts():
    return exposure_counts()


@pytest.fixture(scope="module")
def rate_fit(counts):
    x, y, exposure = counts
    return zelvo.fit_additive("poisson", x, y, [(0, "cr", 8), (1, "linear")], offset=np.log(exposure))


# ---------------------------------------------------------------- offsets

def test_log_exposure_offset_is_the_weighted_rate_model(counts, rate_fit):
    # Counts with offset log(exposure), and rates count / exposure with prior
    # weights exposure, have the same likelihood in beta.
    x, y, exposure = counts
    rate = zelvo.fit_additive("poisson", x, y / exposure, [(0, "cr", 8), (1, "linear")], weights=exposure)
    assert rate_fit.converged and rate.converged
    np.testing.assert_allclose(rate_fit.beta, rate.beta, rtol=0, atol=1e-8)
    np.testing.assert_allclose(rate_fit.rho, rate.rho, rtol=0, atol=1e-6)
    np.testing.assert_allclose(rate_fit.vcov(), rate.vcov(), rtol=1e-6, atol=1e-12)
    assert abs(rate_fit.beta[-1] - 0.8) < 0.2  # the simulated slope


def test_offset_enters_predictions_on_the_link_scale(counts, rate_fit):
    x, _, exposure = counts
    offset = np.log(exposure[:5])
    eta = rate_fit.predict(x[:5])
    np.testing.assert_array_equal(rate_fit.predict(x[:5], offset=offset), eta + offset)
    np.testing.assert_allclose(rate_fit.predict_response(x[:5], offset), np.exp(eta + offset), rtol=1e-15)
    mean, lo, hi = rate_fit.predict_ci(x[:5], 0.9, "link", offset)
    base = rate_fit.predict_ci(x[:5], 0.9, "link")
    for shifted, plain in zip((mean, lo, hi), base):
        np.testing.assert_allclose(shifted, plain + offset, rtol=1e-15, atol=1e-15)
    mu, mu_lo, mu_hi = rate_fit.predict_ci(x[:5], offset=offset)
    np.testing.assert_allclose((mu, mu_lo, mu_hi), np.exp(rate_fit.predict_ci(x[:5], scale="link", offset=offset)),
                               rtol=1e-15)
    # predict_diff compares two inputs; an offset would cancel, so it takes none.
    np.testing.assert_array_equal(rate_fit.predict_diff(x[:5], x[:5])[0], np.zeros(5))


@pytest.mark.parametrize("method", ["predict", "predict_response", "predict_ci"])
def test_prediction_offset_length_is_checked(rate_fit, counts, method):
    x = counts[0]
    with pytest.raises(ValueError, match=r"^offset length must match x_new rows; got offset.len\(\)=2, "
                                         r"x_new.nrows\(\)=3$"):
        getattr(rate_fit, method)(x[:3], offset=np.zeros(2))
    with pytest.raises(TypeError, match="offset"):
        getattr(rate_fit, method)(x[:3], offset=[0.0, 0.0, 0.0])


def test_zero_offset_and_free_sp_change_nothing(counts):
    # The generic paths with neutral values compute what the plain fit does
    # (the rounding of the residuals may differ, nothing else).
    x, y, _ = counts
    terms = [(0, "cr", 8), (2, "cr", 6)]
    pairs = [(zelvo.fit_additive("poisson", x, y, terms),
              zelvo.fit_additive("poisson", x, y, terms, offset=np.zeros(len(y)), sp=[np.nan, -1.0])),
             (zelvo.fit("gaussian", x, y, k=7), zelvo.fit("gaussian", x, y, k=7, offset=np.zeros(len(y)), sp=[-2.0]))]
    for plain, neutral in pairs:
        assert neutral.n_iters == plain.n_iters
        np.testing.assert_allclose(neutral.rho, plain.rho, rtol=0, atol=1e-9)
        np.testing.assert_allclose(neutral.beta, plain.beta, rtol=0, atol=1e-10)


# ----------------------------------------------------------- linear terms

def test_linear_term_is_one_unpenalised_column(counts, rate_fit):
    x = counts[0]
    assert rate_fit.term_col_ranges() == [(1, 8), (8, 9)]
    assert len(rate_fit.rho) == len(getattr(rate_fit, "lambda")) == len(rate_fit.edf_per_term) == 1
    lp = rate_fit.evaluate_lpmatrix(x[:20])
    np.testing.assert_array_equal(lp[:, 8], x[:20, 1])
    # The smooth's edf plus one per unpenalised column (intercept, slope).
    assert abs(rate_fit.edf_per_term[0] + 2 - rate_fit.edf_total) < 1e-8


def test_model_with_linear_term_survives_save_and_pickle(counts, rate_fit):
    x = counts[0]
    frame = rate_fit.serialize()
    assert b'{"kind":"linear"}' in frame
    loaded = zelvo.FittedGam.deserialize(frame)
    assert loaded.serialize() == frame
    clone = pickle.loads(pickle.dumps(rate_fit))
    for fit in (loaded, clone):
        np.testing.assert_array_equal(fit.predict(x), rate_fit.predict(x))
        np.testing.assert_array_equal(fit.predict_ci(x[:4])[1], rate_fit.predict_ci(x[:4])[1])
        np.testing.assert_array_equal(fit.predict_diff(x[:4], x[4:8])[2], rate_fit.predict_diff(x[:4], x[4:8])[2])
        assert fit.term_col_ranges() == rate_fit.term_col_ranges()


@pytest.mark.parametrize("name", ["frame_cr", "frame_re"])
def test_existing_frames_reload_and_reserialise_byte_for_byte(name):
    with open(os.path.join(CORPUS, name), "rb") as handle:
        frame = handle.read()
    assert zelvo.FittedGam.deserialize(frame).serialize() == frame


def test_factor_as_dummy_columns():
    # A three-level factor: two dummies beside a smooth, the first level in the intercept.
    rng = np.random.default_rng(SEED + 1)
    n = 240
    level = rng.integers(0, 3, n)
    x = np.column_stack([rng.uniform(0, 1, n), level == 1, level == 2]).astype(np.float64)
    effect = np.array([0.0, 1.0, -0.5])[level]
    y = np.sin(2 * np.pi * x[:, 0]) + effect + rng.normal(0, 0.2, n)
    fit = zelvo.fit_additive("gaussian", x, y, [(0, "cr", 8), (1, "linear"), (2, "linear")])
    np.testing.assert_allclose(fit.beta[-2:], [1.0, -0.5], atol=0.1)
    diff, lo, hi = fit.predict_diff(np.array([[0.5, 1.0, 0.0]]), np.array([[0.5, 0.0, 0.0]]))
    assert lo[0] < 1.0 < hi[0] and diff[0] == fit.beta[-2]


@pytest.mark.parametrize("terms, message", [
    ([(0, "cr"), (2, "linear")], r"^Additive term 1 \(linear in column 2\) is constant on the data"),
    ([(1, "linear"), (1, "linear")], r"^Additive terms 0 and 1 both enter column 1 linearly"),
    ([(0, "cr"), (0, "linear")],
     r"^Additive terms 0 and 1 both contain the unpenalised linear function of column 0"),
    ([(0, "linear"), ((0, 1), "te", (4, 4))],
     r"^Additive terms 0 and 1 both contain the unpenalised linear function of column 0"),
    ([(1, "linear"), (3, "linear")], r"^Additive term 1 \(linear in column 3\) is, on the data, a linear combination"),
    ([(0, "cr"), (4, "linear")], r"^Additive term 1 reads column 4 but x has only 4 columns$"),
])
def test_unidentifiable_linear_terms_are_value_errors(terms, message):
    rng = np.random.default_rng(SEED + 2)
    x = rng.uniform(0, 1, (60, 4))
    x[:, 2] = 7.0
    x[:, 3] = 1.0 - 2.0 * x[:, 1]
    with pytest.raises(ValueError, match=message):
        zelvo.fit_additive("gaussian", x, rng.normal(size=60), terms)


def test_unknown_basis_message_is_unchanged():
    with pytest.raises(ValueError) as caught:
        zelvo.fit_additive("gaussian", np.zeros((5, 1)), np.zeros(5), [(0, "lin")])
    assert str(caught.value) == "fit_additive: term 0 basis must be 'cr', 'cr_stable', 'cc', 're', 'te', 'ti', 'by', 'fs' or 'tp'; got \"lin\""


# ---------------------------------------------- fixed smoothing parameters

def test_sp_fixed_at_lambda_hat_reproduces_the_fit(rate_fit, counts):
    x, y, exposure = counts
    fixed = zelvo.fit_additive("poisson", x, y, [(0, "cr", 8), (1, "linear")], offset=np.log(exposure),
                               sp=getattr(rate_fit, "lambda"))
    assert fixed.n_iters == 0 and fixed.converged
    np.testing.assert_allclose(fixed.beta, rate_fit.beta, rtol=0, atol=1e-12)
    assert abs(fixed.reml_value - rate_fit.reml_value) < 1e-9 * abs(rate_fit.reml_value)


@pytest.mark.skipif(IS_PYPY, reason="needs SciPy (CPython only)")
def test_fixing_one_of_two_gives_the_reml_optimum_of_the_other():
    from scipy.optimize import minimize_scalar

    rng = np.random.default_rng(SEED + 3)
    x = rng.uniform(0.0, 1.0, (200, 2))
    y = np.sin(2 * np.pi * x[:, 0]) + np.exp(1.5 * x[:, 1]) + rng.normal(0, 0.3, 200)
    terms = [(0, "cr", 8), (1, "cr", 6)]
    sp0 = 3.0
    partly = zelvo.fit_additive("gaussian", x, y, terms, sp=[sp0, np.nan])
    assert partly.converged and partly.rho[0] == np.log(sp0)

    # Independently: the criterion as a function of rho_1 alone, each value
    # from a fit with both smoothing parameters fixed (no outer iteration).
    def criterion(rho1):
        return zelvo.fit_additive("gaussian", x, y, terms, sp=[sp0, np.exp(rho1)]).reml_value

    best = minimize_scalar(criterion, bounds=(-10.0, 15.0), method="bounded", options={"xatol": 1e-7})
    assert abs(partly.rho[1] - best.x) < 1e-4, (partly.rho[1], best.x)
    assert partly.reml_value <= best.fun + 1e-9 * abs(best.fun)


@pytest.mark.parametrize("sp", [[1.0, 2.0], (1.0, 2.0), np.array([1.0, 2.0])])
def test_sp_accepts_lists_tuples_and_arrays(counts, sp):
    x, y, _ = counts
    fit = zelvo.fit_additive("gaussian", x, y, [(0, "cr", 6), (2, "cr", 6)], sp=sp)
    np.testing.assert_array_equal(getattr(fit, "lambda"), [1.0, 2.0])
    assert fit.n_iters == 0


@pytest.mark.parametrize("sp, error, message", [
    ([1.0], ValueError, r"^sp must have one entry per smoothing parameter; got sp.len\(\)=1 for a model with 2 "),
    ([1.0, 0.0], ValueError, r"^sp\[1\]=0 cannot fix a smoothing parameter"),
    ([np.inf, 1.0], ValueError, r"^sp\[0\]=inf cannot fix a smoothing parameter"),
    (["a", 1.0], TypeError, "sp"),
    (np.array([[1.0, 2.0]]), TypeError, "sp"),
])
def test_bad_sp_is_refused(counts, sp, error, message):
    x, y, _ = counts
    with pytest.raises(error, match=message):
        zelvo.fit_additive("gaussian", x, y, [(0, "cr", 6), (2, "cr", 6)], sp=sp)


# ------------------------------------------------------- non-finite data

FAMILIES = ["gaussian", "poisson", "quasipoisson", "bernoulli", "quasibinomial", "gamma", "inverse_gaussian",
            "negbin", "tdist", "tweedie", "elf"]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("argument, value", [("y", np.inf), ("weights", np.nan), ("weights", -np.inf),
                                             ("offset", np.nan), ("offset", np.inf)])
def test_non_finite_data_is_refused_for_every_family(family, argument, value):
    x = np.linspace(0.0, 1.0, 40)[:, None]
    data = {"y": np.full(40, 0.5), "weights": np.ones(40), "offset": np.zeros(40)}
    data[argument][[5, 9]] = value
    text = {np.inf: "inf", -np.inf: "-inf"}.get(value, "NaN")
    expected = "%s must be finite; got %s at row 5" % (argument, text)
    if argument == "y" and family in ("bernoulli", "quasibinomial"):
        # Their domain check comes first and keeps its own message.
        expected = "%s requires y in [0, 1]; got y=inf at row 5" % family.capitalize().replace("binomial", "Binomial")
    with pytest.raises(ValueError) as caught:
        zelvo.fit(family, x, data["y"], weights=data["weights"], k=5, offset=data["offset"])
    assert str(caught.value) == expected


@pytest.mark.parametrize("family", ["gaussian", "poisson", "gamma"])
def test_nan_response_is_refused(family):
    x = np.linspace(0.0, 1.0, 40)[:, None]
    y = np.full(40, 1.0)
    y[3] = np.nan
    with pytest.raises(ValueError, match=r"^y must be finite; got NaN at row 3$"):
        zelvo.fit(family, x, y)
    with pytest.raises(ValueError, match=r"^y must be finite; got NaN at row 3$"):
        zelvo.fit_additive(family, x, y, [(0, "cr", 5)])


@pytest.mark.parametrize("family", ["negbin", "tdist", "tweedie", "elf"])
def test_single_smooth_families_check_offset_and_sp(family):
    x = np.linspace(0.0, 1.0, 30)[:, None]
    with pytest.raises(ValueError, match=r"^offset length must match x rows"):
        zelvo.fit(family, x, np.ones(30), offset=np.zeros(29))
    with pytest.raises(ValueError, match=r"^sp must have one entry per smoothing parameter; got sp.len\(\)=2 "):
        zelvo.fit(family, x, np.ones(30), sp=[1.0, 2.0])


def test_offset_length_is_checked_at_the_fit():
    x = np.linspace(0.0, 1.0, 30)[:, None]
    with pytest.raises(ValueError, match=r"^offset length must match x rows; got offset.len\(\)=29, "
                                         r"x.nrows\(\)=30$"):
        zelvo.fit("poisson", x, np.ones(30), offset=np.zeros(29))


def test_negative_weights_are_refused_naming_the_row():
    x = np.linspace(0.0, 1.0, 50)[:, None]
    y = np.sin(6 * x[:, 0])
    w = np.ones(50)
    w[10] = -0.5
    with pytest.raises(ValueError, match="weights must be >= 0; got -0.5 at row 10"):
        zelvo.fit("gaussian", x, y, weights=w)