"""Ordered categorical fits from Python: the record, persistence, category
probabilities (against a 50-digit computation far into the tails), the
argument and data checks in order, awkward category counts, recovery of a
known truth, and agreement with statsmodels' OrderedModel where installed."""

import pickle
from decimal import Decimal, getcontext

import numpy as np
import pytest

import zelvo
from conftest import SEED

CUTS4 = np.array([-1.0, 0.0, 1.2])


def ocat_data(n, cuts, seed, eta_fn=None):
    """x ~ U(0, 1); y = the category of eta(x) + logistic noise."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    eta = 0.3 + 1.5 * np.sin(2.0 * np.pi * x) if eta_fn is None else eta_fn(x)
    u = rng.uniform(size=n)
    y = 1.0 + np.searchsorted(cuts, eta + np.log(u / (1.0 - u)))
    return x[:, None], y.astype(np.float64), eta


@pytest.fixture(scope="module")
def ocat4():
    x, y, _ = ocat_data(600, CUTS4, SEED)
    return x, y, zelvo.fit("ocat", x, y, r=4)


def test_record_of_an_ocat_fit(ocat4):
    x, _, fit = ocat4
    assert fit.converged
    assert fit.scale == 1.0
    assert fit.shape_params.shape == (2,)
    assert fit.rho.shape == (1,)
    np.testing.assert_array_equal(getattr(fit, "lambda"), np.exp(fit.rho))
    assert fit.n == 600
    p = fit.beta.shape[0]
    assert fit.vcov().shape == (p, p)
    eta = fit.predict(x)
    # Identity link: the latent location on both scales.
    np.testing.assert_array_equal(fit.predict_response(x), eta)
    link = fit.predict_ci(x, 0.9, "link")
    response = fit.predict_ci(x, 0.9, "response")
    for a, b in zip(link, response):
        np.testing.assert_array_equal(a, b)
    assert np.all(link[1] < eta) and np.all(eta < link[2])
    np.testing.assert_allclose(fit.evaluate_lpmatrix(x) @ fit.beta, eta, rtol=0, atol=1e-12)


def test_pickle_and_frame_round_trip(ocat4):
    x, _, fit = ocat4
    again = pickle.loads(pickle.dumps(fit))
    np.testing.assert_array_equal(again.shape_params, fit.shape_params)
    np.testing.assert_array_equal(again.predict(x), fit.predict(x))
    np.testing.assert_array_equal(zelvo.ocat_probabilities(again, x, 4), zelvo.ocat_probabilities(fit, x, 4))
    assert again.serialize() == fit.serialize()
    assert again.scale == 1.0


def test_probabilities_are_the_cumulative_logit_differences(ocat4):
    x, _, fit = ocat4
    grid = np.linspace(0.0, 1.0, 41)[:, None]
    prob = zelvo.ocat_probabilities(fit, grid, 4)
    assert prob.shape == (41, 4)
    assert np.all(prob >= 0.0)
    np.testing.assert_allclose(prob.sum(axis=1), 1.0, rtol=0, atol=4e-16)
    eta = fit.predict(grid)
    cuts = np.concatenate(([-np.inf, -1.0], -1.0 + np.cumsum(np.exp(fit.shape_params)), [np.inf]))
    cdf = 1.0 / (1.0 + np.exp(-(cuts[None, :] - eta[:, None])))  # moderate eta: the direct form is exact enough
    np.testing.assert_allclose(prob, np.diff(cdf, axis=1), rtol=1e-12, atol=1e-15)


class _FixedFit:
    """Just what ocat_probabilities reads from a fit."""

    def __init__(self, eta, theta):
        self._eta = np.asarray(eta, dtype=np.float64)
        self.shape_params = np.asarray(theta, dtype=np.float64)

    def predict(self, x, offset=None):
        return self._eta.copy() if offset is None else self._eta + offset


def _decimal_probabilities(eta, theta):
    getcontext().prec = 60
    cuts = [Decimal(-1)]
    for t in theta:
        cuts.append(cuts[-1] + Decimal(float(np.exp(t))))

    def cdf(v):
        return 1 / (1 + (-v).exp())

    rows = []
    for e in eta:
        e = Decimal(float(e))
        cum = [Decimal(0)] + [cdf(c - e) for c in cuts] + [Decimal(1)]
        rows.append([float(cum[k + 1] - cum[k]) for k in range(len(cuts) + 1)])
    return np.array(rows)


def test_probabilities_keep_their_precision_far_into_both_tails():
    eta = [-40.0, -25.0, -3.0, 0.0, 3.0, 25.0, 40.0]
    theta = [np.log(0.5), 0.2, -0.7]
    prob = zelvo.ocat_probabilities(_FixedFit(eta, theta), np.zeros((len(eta), 1)), 5)
    expected = _decimal_probabilities(eta, theta)
    assert expected.min() > 0.0
    np.testing.assert_allclose(prob, expected, rtol=1e-12, atol=0)


def test_probabilities_refuse_a_fit_of_another_shape(ocat4, gaussian_fit):
    x, _, fit = ocat4
    with pytest.raises(ValueError, match=r"r=5 categories has r - 2 = 3 shape parameters .* this fit has 2$"):
        zelvo.ocat_probabilities(fit, x, 5)
    with pytest.raises(ValueError, match="this fit has 0$"):
        zelvo.ocat_probabilities(gaussian_fit, x, 3)
    with pytest.raises(ValueError, match="requires r >= 3, got r=2"):
        zelvo.ocat_probabilities(fit, x, 2)
    with pytest.raises(TypeError):
        zelvo.ocat_probabilities(fit, x, 4.0)


X60, Y60, _ = ocat_data(60, CUTS4, SEED + 1)


def _with(values):
    y = Y60.copy()
    for row, value in values.items():
        y[row] = value
    return y


RESPONSE = "Ocat requires y to be an integer in 1..=4; got y="
EMPTY = ("Ocat category {} of 1..={} has no observations with non-zero weight; the cut points around it "
         "cannot be estimated (recode y to consecutive categories or lower r)")

CHECK_CASES = [
    # (id, y, keyword arguments, expected message)
    ("r absent", Y60, {"design": "bogus"}, "family='ocat' requires r=K (number of ordered categories, K >= 3)"),
    ("r=2", Y60, {"r": 2}, "ocat requires r >= 3, got r=2"),
    ("design before response", _with({0: 0.0}), {"r": 4, "design": "CR"},
     "design must be 'cr', 're', or 'cr_stable'; got \"CR\""),
    ("rows before response", _with({0: 0.0})[:59], {"r": 4},
     "x and y must have the same number of rows; got x.nrows()=60, y.len()=59"),
    ("weights before response", _with({0: 0.0}), {"r": 4, "weights": np.ones(5)},
     "prior_weights length must match x rows; got weights.len()=5, x.nrows()=60"),
    ("y=0", _with({3: 0.0, 8: 9.0}), {"r": 4}, RESPONSE + "0 at row 3"),
    ("y=R+1", _with({8: 5.0}), {"r": 4}, RESPONSE + "5 at row 8"),
    ("y=NaN", _with({1: float("nan")}), {"r": 4}, RESPONSE + "NaN at row 1"),
    ("y rounds to 0", _with({6: 0.49}), {"r": 4}, RESPONSE + "0.49 at row 6"),
    ("y rounds above R", _with({6: 4.5}), {"r": 4}, RESPONSE + "4.5 at row 6"),
    ("y=inf", _with({2: float("inf")}), {"r": 4}, RESPONSE + "inf at row 2"),
    ("empty category", np.where(Y60 == 2.0, 1.0, Y60), {"r": 4}, EMPTY.format(2, 4)),
    ("r beyond the data", Y60, {"r": 7}, EMPTY.format(5, 7)),
    ("huge r", Y60, {"r": 10 ** 15}, EMPTY.format(5, 10 ** 15)),
]


@pytest.mark.parametrize("y, kwargs, message", [c[1:] for c in CHECK_CASES], ids=[c[0] for c in CHECK_CASES])
def test_checks_in_order(y, kwargs, message):
    with pytest.raises(ValueError) as info:
        zelvo.fit("ocat", X60, y, **kwargs)
    assert str(info.value) == message


def test_non_integer_responses_count_by_their_rounded_category():
    rng = np.random.default_rng(SEED)
    y = Y60 + rng.uniform(-0.49, 0.49, 60)
    threes = np.flatnonzero(Y60 == 3.0)
    y[threes[:3]] = 2.5  # halves round away from zero
    exact = zelvo.fit("ocat", X60, Y60, r=4)
    rounded = zelvo.fit("ocat", X60, y, r=4)
    np.testing.assert_array_equal(rounded.beta, exact.beta)
    np.testing.assert_array_equal(rounded.shape_params, exact.shape_params)


def test_one_category_holding_almost_all_the_data():
    rng = np.random.default_rng(SEED)
    x = rng.uniform(0.0, 1.0, (2000, 1))
    y = np.full(2000, 2.0)
    y[rng.choice(2000, 6, replace=False)] = [1.0, 1.0, 1.0, 3.0, 3.0, 3.0]
    fit = zelvo.fit("ocat", x, y, r=3)
    assert fit.converged
    assert np.all(np.isfinite(fit.beta)) and np.all(np.isfinite(fit.shape_params))
    prob = zelvo.ocat_probabilities(fit, x, 3).mean(axis=0)
    share = np.array([3.0, 1994.0, 3.0]) / 2000.0
    binomial_se = np.sqrt(share * (1.0 - share) / 2000.0)
    assert np.all(np.abs(prob - share) < 3.0 * binomial_se), (prob, share)


def test_recovers_cut_points_and_is_calibrated():
    theta = np.log(np.diff(CUTS4))
    x, y, eta = ocat_data(2000, CUTS4, SEED + 2)
    fit = zelvo.fit("ocat", x, y, r=4)
    assert fit.converged
    # Three standard deviations of the estimates at this n (0.05 to 0.06 over seeds).
    np.testing.assert_allclose(fit.shape_params, theta, atol=0.18)
    prob = zelvo.ocat_probabilities(fit, x, 4)
    order = np.argsort(fit.predict(x))
    for chunk in np.array_split(order, 5):  # quintiles of the fitted location
        observed = np.array([np.mean(y[chunk] == k) for k in (1, 2, 3, 4)])
        np.testing.assert_allclose(observed, prob[chunk].mean(axis=0), atol=0.06)
    _, lo, hi = fit.predict_ci(x, 0.95, "link")
    assert np.mean((lo <= eta) & (eta <= hi)) > 0.8


def test_agrees_with_statsmodels_ordered_logit_on_a_linear_truth():
    ordinal = pytest.importorskip("statsmodels.miscmodels.ordinal_model")
    x, y, _ = ocat_data(1500, CUTS4, SEED + 4, eta_fn=lambda v: 2.0 * v - 1.0)
    fit = zelvo.fit("ocat", x, y, r=4)
    assert fit.edf_total < 2.05  # REML leaves only the linear part of the smooth
    ref = ordinal.OrderedModel(y, x[:, 0], distr="logit").fit(method="bfgs", disp=False, maxiter=1000)
    # statsmodels: P(y <= k) = F(c_k - b x), parameters (b, c_1, log(c_2 - c_1), log(c_3 - c_2)).
    # Here P(y <= k) = F(alpha_k - eta(x)) with alpha_1 = -1 and theta the log gaps, so
    # theta = (log(c_2 - c_1), log(c_3 - c_2)), eta(x) = -1 - c_1 + b x.
    slope, c1, gaps, se = ref.params[0], ref.params[1], ref.params[2:], ref.bse
    ends = fit.predict(np.array([[0.0], [1.0]]))
    # Both maximise the same likelihood once the smooth is linear: agreement
    # to a small fraction of a standard error (about 0.005 of one here).
    assert abs(fit.shape_params[0] - gaps[0]) < 0.25 * se[2]
    assert abs(fit.shape_params[1] - gaps[1]) < 0.25 * se[3]
    assert abs((ends[1] - ends[0]) - slope) < 0.25 * se[0]
    assert abs(ends[0] - (-1.0 - c1)) < 0.25 * se[1]


def test_offset_shifts_the_latent_location():
    x, y, _ = ocat_data(400, CUTS4, SEED + 5)
    plain = zelvo.fit("ocat", x, y, r=4)
    shifted = zelvo.fit("ocat", x, y, r=4, offset=np.full(400, 0.7))
    # A constant offset is absorbed by the intercept; nothing else moves.
    np.testing.assert_allclose(shifted.shape_params, plain.shape_params, rtol=0, atol=1e-6)
    np.testing.assert_allclose(shifted.beta[0], plain.beta[0] - 0.7, rtol=0, atol=1e-6)
    np.testing.assert_allclose(shifted.beta[1:], plain.beta[1:], rtol=0, atol=1e-6)
    np.testing.assert_allclose(zelvo.ocat_probabilities(shifted, x, 4, offset=np.full(400, 0.7)),
                               zelvo.ocat_probabilities(plain, x, 4), rtol=0, atol=1e-7)


def test_fixed_smoothing_parameter_leaves_the_cut_points_to_estimate(ocat4):
    x, y, free = ocat4
    fixed = zelvo.fit("ocat", x, y, r=4, sp=np.array([2.5]))
    assert fixed.rho[0] == np.log(2.5)
    assert fixed.converged and fixed.shape_params.shape == (2,)
    # Fixed at the value REML chose, the cut points are those of the free fit.
    again = zelvo.fit("ocat", x, y, r=4, sp=np.exp(free.rho))
    np.testing.assert_allclose(again.shape_params, free.shape_params, rtol=0, atol=1e-4)


def test_offset_and_data_checks_keep_the_ocat_order():
    offset = np.zeros(60)
    offset[3] = float("nan")
    with pytest.raises(ValueError) as info:
        zelvo.fit("ocat", X60, _with({5: float("nan")}), r=4, offset=offset)
    assert str(info.value) == RESPONSE + "NaN at row 5"
    with pytest.raises(ValueError) as info:
        zelvo.fit("ocat", X60, Y60, r=4, offset=offset)
    assert str(info.value) == "offset must be finite; got NaN at row 3"
    with pytest.raises(ValueError) as info:
        zelvo.fit("ocat", X60, _with({5: 0.0}), r=4, offset=np.zeros(7))
    assert str(info.value) == "offset length must match x rows; got offset.len()=7, x.nrows()=60"
