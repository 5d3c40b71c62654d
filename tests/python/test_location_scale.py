"""Gaussian location-scale GAMs (family="gaussian_ls"): a smooth mean and a
smooth log standard deviation fitted jointly.

Independent routes: the penalised likelihood is written here in NumPy and
maximised by SciPy on the model's own columns; the REML criterion is
rebuilt densely (log-determinant of the observed penalised Hessian of both
predictors, log|S|_+ per penalty); the penalties come from Gaussian fits of
the same terms (S_lambda = scale * vcov^-1 - X'X), not from the
location-scale fit.
"""

import io
import pickle

import numpy as np
import pytest

import zelvo
import zelvo._zelvo_native as native

optimize = pytest.importorskip("scipy.optimize")
pd = pytest.importorskip("pandas")

SEED = 20261213
LOG_2PI = np.log(2.0 * np.pi)


def _simulate(n, seed, log_sd=lambda x: -1.0 + 1.5 * x):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    mean = np.sin(2 * np.pi * x)
    y = mean + np.exp(log_sd(x)) * rng.standard_normal(n)
    return x, y


TERMS = [[(0, "cr", 10)], [(0, "cr", 8)]]


def _penalty(x, y, terms, lam):
    """S_lambda of one predictor's terms at smoothing parameter lam, from a
    Gaussian fit of the same terms: vcov = scale (X'X + S_lambda)^-1."""
    g = native.fit_additive("gaussian", x[:, None], y, terms, sp=np.array([lam]))
    X = g.evaluate_lpmatrix(x[:, None])
    S = g.scale * np.linalg.inv(g.vcov()) - X.T @ X
    return 0.5 * (S + S.T)


def _neg_loglik_parts(y, eta1, eta2, floor):
    """sum f_i, its gradient in (eta1, eta2) and the three Hessian entries per row,
    with sd = exp(eta2) + floor."""
    e = np.exp(eta2)
    s = e + floor
    a, r = e / s, y - eta1
    u = r * r / (s * s)
    value = np.sum(np.log(s) + 0.5 * u + 0.5 * LOG_2PI)
    g1, g2 = -r / s ** 2, a * (1 - u)
    h11, h12, h22 = 1 / s ** 2, 2 * a * r / s ** 2, a * (1 - a) * (1 - u) + 2 * a * a * u
    return value, (g1, g2), (h11, h12, h22)


class _Problem:
    """The penalised negative log-likelihood of a fit on its own columns."""

    def __init__(self, fit, x, y, lams):
        self.y = y
        self.floor = fit.shape_params[0]
        self.X = [fit.predictor_lpmatrix(x[:, None], k) for k in range(2)]
        self.ranges = fit.predictor_coef_ranges()
        self.S = [_penalty(x, y, TERMS[k], lams[k]) for k in range(2)]

    def split(self, b):
        return [b[a:c] for a, c in self.ranges]

    def objective(self, b):
        b1, b2 = self.split(b)
        value, (g1, g2), _ = _neg_loglik_parts(self.y, self.X[0] @ b1, self.X[1] @ b2, self.floor)
        value += 0.5 * (b1 @ self.S[0] @ b1 + b2 @ self.S[1] @ b2)
        grad = np.concatenate([self.X[0].T @ g1 + self.S[0] @ b1, self.X[1].T @ g2 + self.S[1] @ b2])
        return value, grad

    def hessian(self, b):
        b1, b2 = self.split(b)
        _, _, (h11, h12, h22) = _neg_loglik_parts(self.y, self.X[0] @ b1, self.X[1] @ b2, self.floor)
        X1, X2 = self.X
        top = np.hstack([X1.T @ (h11[:, None] * X1) + self.S[0], X1.T @ (h12[:, None] * X2)])
        bottom = np.hstack([X2.T @ (h12[:, None] * X1), X2.T @ (h22[:, None] * X2) + self.S[1]])
        return np.vstack([top, bottom])


@pytest.fixture(scope="module")
def hetero():
    x, y = _simulate(300, SEED)
    fit = native.fit_additive("gaussian_ls", x[:, None], y, TERMS)
    return x, y, fit


def test_coefficients_maximise_the_penalised_likelihood(hetero):
    x, y, _ = hetero
    sp = np.array([0.3, 4.0])
    fit = native.fit_additive("gaussian_ls", x[:, None], y, TERMS, sp=sp)
    problem = _Problem(fit, x, y, sp)
    start = np.zeros(len(fit.beta))
    start[0], start[problem.ranges[1][0]] = y.mean(), np.log(y.std())
    found = optimize.minimize(problem.objective, start, jac=True, method="BFGS",
                              options={"gtol": 1e-10, "maxiter": 5000})
    ours = problem.objective(np.asarray(fit.beta))[0]
    # SciPy reaches the same minimum (within its own tolerance), never a lower one.
    assert ours <= found.fun + 1e-9 * abs(found.fun), (ours, found.fun)
    np.testing.assert_allclose(fit.beta, found.x, rtol=0, atol=2e-5 * np.abs(found.x).max())


def test_criterion_equals_the_dense_reference_at_the_optimum(hetero):
    x, y, fit = hetero
    assert fit.converged
    lams = np.asarray(getattr(fit, "lambda"))
    problem = _Problem(fit, x, y, lams)
    beta = np.asarray(fit.beta)
    H = problem.hessian(beta)
    log_det_h = np.linalg.slogdet(H)[1]
    half_log_s, ranks = 0.0, 0
    for S, lam in zip(problem.S, lams):
        ev = np.linalg.eigvalsh(S / lam)
        kept = ev[ev > 1e-10 * max(ev.max(), 1.0)]
        ranks += len(kept)
        half_log_s += 0.5 * (len(kept) * np.log(lam) + np.sum(np.log(kept)))
    null_dim = len(beta) - ranks
    reference = (problem.objective(beta)[0] + 0.5 * log_det_h - half_log_s
                 - 0.5 * null_dim * LOG_2PI)
    assert fit.reml_value == pytest.approx(reference, rel=1e-6)
    # The covariance is the inverse of that Hessian.
    np.testing.assert_allclose(fit.vcov(), np.linalg.inv(H), rtol=1e-6, atol=1e-9 * np.abs(fit.vcov()).max())


def _band_coverage(n, seeds, log_sd):
    grid = np.linspace(0.02, 0.98, 60)
    covered = {"mean": [], "sd": []}
    for seed in seeds:
        x, y = _simulate(n, seed, log_sd)
        m = zelvo.gam(["y ~ s(x, k=12)", "~ s(x, k=8)"], {"x": x, "y": y}, family="gaussian_ls")
        c = m.predict({"x": grid}, interval="confidence")
        true_mean, true_sd = np.sin(2 * np.pi * grid), np.exp(log_sd(grid))
        covered["mean"].append(np.mean((c["mean_lower"] <= true_mean) & (true_mean <= c["mean_upper"])))
        covered["sd"].append(np.mean((c["sd_lower"] <= true_sd) & (true_sd <= c["sd_upper"])))
    return {k: float(np.mean(v)) for k, v in covered.items()}


def test_simulation_recovers_both_curves_with_calibrated_bands():
    """A cheaper version of bench/location_scale_sim.py (20 seeds, n = 2000)."""
    coverage = _band_coverage(1000, range(6), lambda x: -1.0 + 1.5 * x)
    for name, value in coverage.items():
        assert 0.85 <= value <= 0.995, (name, coverage)


def test_homoscedastic_truth_gives_a_flat_sd():
    x, y = _simulate(800, SEED + 1, log_sd=lambda x: np.full_like(x, -0.5))
    m = zelvo.gam(["y ~ s(x, k=12)", "~ s(x, k=8)"], {"x": x, "y": y}, family="gaussian_ls")
    sd = m.predict({"x": np.linspace(0, 1, 50)})["sd"].to_numpy()
    assert m.edf["log_sd:s(x)"] < 1.5, m.edf
    assert sd.max() / sd.min() < 1.15, (sd.min(), sd.max())
    assert np.exp(-0.5) == pytest.approx(np.median(sd), rel=0.1)


@pytest.fixture(scope="module")
def mcycle():
    from pathlib import Path

    data = pd.read_csv(Path(__file__).resolve().parents[2] / "data" / "mcycle.csv")
    model = zelvo.gam(["accel ~ s(times, k=20)", "~ s(times)"], data, family="gaussian_ls")
    return data, model


def _coverage_by_third(data, lower, upper):
    t, y = data["times"].to_numpy(), data["accel"].to_numpy()
    edges = np.quantile(t, [0, 1 / 3, 2 / 3, 1])
    third = np.clip(np.searchsorted(edges, t, side="right") - 1, 0, 2)
    inside = (y >= lower) & (y <= upper)
    return [float(inside[third == j].mean()) for j in range(3)]


def test_mcycle_prediction_interval_holds_in_every_third(mcycle):
    data, model = mcycle
    assert model.converged
    p = model.predict(interval="prediction")
    ls = _coverage_by_third(data, p["lower"].to_numpy(), p["upper"].to_numpy())
    assert all(0.90 <= c <= 0.99 for c in ls), ls
    # Before the impact (t < 14 ms, accelerations within about 3 g) the
    # constant-variance interval is many times wider than the data's spread.
    const = zelvo.gam("accel ~ s(times, k=20)", data)
    cp = const.predict(data, interval=0.95, kind="prediction")
    early = data["times"].to_numpy() < 14
    ls_width = np.median((p["upper"] - p["lower"]).to_numpy()[early])
    const_width = np.median((cp["upper"] - cp["lower"]).to_numpy()[early])
    assert ls_width < 0.2 * const_width, (ls_width, const_width)


def test_save_load_and_pickle_are_exact(mcycle, tmp_path):
    data, model = mcycle
    path = tmp_path / "ls.zelvo"
    model.save(path)
    back = zelvo.load(path)
    assert back.to_bytes() == model.to_bytes()
    new = pd.DataFrame({"times": [3.0, 17.5, 44.0]})
    pd.testing.assert_frame_equal(back.predict(new, interval="confidence"),
                                  model.predict(new, interval="confidence"))
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(again.native.beta, model.native.beta)
    assert str(again.summary()) == str(model.summary())


def test_summary_plot_and_diagnostics_cover_both_predictors(mcycle):
    pytest.importorskip("matplotlib")
    _, model = mcycle
    text = str(model.summary())
    assert "== Mean (identity link): accel ~ s(times, k=20)" in text
    assert "== Standard deviation (log link" in text and "~ s(times)" in text
    assert text.count("Smooth terms") == 2
    fig = model.plot()
    titles = [ax.get_title() for ax in fig.axes if ax.get_visible()]
    assert titles == ["mean: s(times)", "log_sd: s(times)"]
    diag = model.plot_diagnostics()
    assert len([ax for ax in diag.axes if ax.get_visible()]) == 4
    r = model.resid()
    assert abs(r.mean()) < 0.2 and 0.8 < r.std() < 1.2
    fig.savefig(io.BytesIO(), format="png")


@pytest.mark.parametrize("formula, family, error, match", [
    (["accel ~ s(times)"], "gaussian_ls", ValueError, "takes a list of 2 formulas"),
    (["accel ~ s(times)", "~ s(times)", "~ s(times)"], "gaussian_ls", ValueError,
     "takes a list of 2 formulas"),
    (["accel ~ s(times)", "accel ~ s(times)"], "gaussian_ls", ValueError,
     "must have no response .*write '~ s\\(times\\)'"),
    (["accel ~ s(times)", "~ 1"], "gaussian_ls", ValueError, "no terms besides the intercept"),
    ("accel ~ s(times)", "gaussian_ls", ValueError, "give a list of 2 formulas"),
    (["accel ~ s(times)", "~ s(times)"], "gaussian", ValueError, "one linear predictor"),
    (["accel ~ s(times)", 3], "gaussian_ls", TypeError, "formula 2 must be a str"),
])
def test_bad_formula_lists_are_refused(mcycle, formula, family, error, match):
    data, _ = mcycle
    with pytest.raises(error, match=match):
        zelvo.gam(formula, data, family=family)


@pytest.mark.parametrize("value, match", [(np.inf, "column .accel. has infinite values \\(first at row 4\\)"),
                                          (np.nan, "missing values in 1 row, in 'accel'")])
def test_non_finite_response_is_refused(mcycle, value, match):
    data, _ = mcycle
    bad = data.copy()
    bad.loc[4, "accel"] = value
    with pytest.raises(ValueError, match=match):
        zelvo.gam(["accel ~ s(times)", "~ s(times)"], bad, family="gaussian_ls")


def test_low_level_refusals(hetero):
    x, y, _ = hetero
    bad = y.copy()
    bad[3] = np.nan
    with pytest.raises(ValueError, match="y must be finite; got NaN at row 3"):
        native.fit_additive("gaussian_ls", x[:, None], bad, TERMS)
    with pytest.raises(ValueError, match="2 lists; got 1"):
        native.fit("gaussian_ls", x[:, None], y)
    with pytest.raises(ValueError, match="predict: this fit has 2 linear predictors; build each with "
                                         "predictor_lpmatrix"):
        native.fit_additive("gaussian_ls", x[:, None], y, TERMS).predict(x[:3, None])
    # The per-row family statistics take one mean; this family has two predictors.
    with pytest.raises(ValueError, match="2 linear predictors"):
        native.family_variance("gaussian_ls", y, [1e-6])


def test_weights_count_rows(hetero):
    """A prior weight of 2 is the row twice: the same likelihood, criterion and fit."""
    x, y, _ = hetero
    w = np.where(np.arange(len(y)) % 3 == 0, 2.0, 1.0)
    weighted = native.fit_additive("gaussian_ls", x[:, None], y, TERMS, w)
    twice = np.flatnonzero(w == 2.0)
    xd, yd = np.concatenate([x, x[twice]]), np.concatenate([y, y[twice]])
    duplicated = native.fit_additive("gaussian_ls", xd[:, None], yd, TERMS)
    # The two designs centre their columns over different rows, so compare the
    # fitted curves (the same function in either basis), not the coefficients.
    # The sd floor follows sd(y), which duplication moves by ~1e-3 of itself:
    # that shifts sigma by ~1e-9, far inside the tolerance.
    np.testing.assert_allclose(weighted.rho, duplicated.rho, rtol=1e-4, atol=1e-4)
    grid = np.linspace(0.05, 0.95, 7)[:, None]
    for k in range(2):
        curves = []
        for fit in (weighted, duplicated):
            first, last = fit.predictor_coef_ranges()[k]
            curves.append(fit.predictor_lpmatrix(grid, k) @ np.asarray(fit.beta)[first:last])
        np.testing.assert_allclose(curves[0], curves[1], rtol=1e-5, atol=1e-6)
