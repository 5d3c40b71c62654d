"""Cyclic smooths, tensors of two or three margins and ti(), by variables,
random slopes and factor-smooth interactions: fits against known truths and
an independent dense REML solve, prediction, saving, and their messages."""

import pickle
import warnings

import numpy as np
import pytest

import zelvo
import zelvo._zelvo_native as native

pd = pytest.importorskip("pandas")
pytest.importorskip("formulaic")


def roundtrip_exact(m, frame):
    """Pickle m; the copy predicts identically and re-serialises to the same bytes."""
    copy = pickle.loads(pickle.dumps(m))
    assert copy.native.serialize() == m.native.serialize()
    a = m.predict(frame, interval=0.95)
    b = copy.predict(frame, interval=0.95)
    np.testing.assert_array_equal(a.to_numpy(), b.to_numpy())


# ---- cyclic ---------------------------------------------------------------------------

def periodic_data(seed, n=300):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, n)
    truth = np.sin(2 * np.pi * x) + 0.5 * np.cos(4 * np.pi * x)
    return pd.DataFrame({"x": x, "y": truth + rng.normal(0, 0.4, n)})


def test_cyclic_fits_a_periodic_truth_better_near_the_ends_than_cr():
    # Near the period's ends cr sees data on one side only; cc borrows the other end.
    grid = pd.DataFrame({"x": np.r_[np.linspace(0, 0.05, 6), np.linspace(0.95, 1, 6)]})
    truth = np.sin(2 * np.pi * grid.x) + 0.5 * np.cos(4 * np.pi * grid.x)
    err = {"cc": [], "cr": []}
    for seed in range(20):
        d = periodic_data(seed)
        for bs in err:
            period = ", period=(0, 1)" if bs == "cc" else ""
            m = zelvo.gam("y ~ s(x, bs='%s'%s)" % (bs, period), d)
            err[bs].append(np.mean((m.predict(grid)["fit"] - truth) ** 2))
    print("end MSE cc %.4f cr %.4f" % (np.mean(err["cc"]), np.mean(err["cr"])))
    assert np.mean(err["cc"]) < 0.7 * np.mean(err["cr"])


def test_cyclic_fit_is_periodic_saves_exactly_and_refuses_data_outside_its_period():
    d = periodic_data(1)
    m = zelvo.gam("y ~ s(x, bs='cc', k=12, period=(0, 1))", d)
    at = pd.DataFrame({"x": [0.0, 0.2, 0.999999]})
    shifted = pd.DataFrame({"x": at.x + 3.0})
    np.testing.assert_allclose(m.predict(shifted)["fit"], m.predict(at)["fit"], atol=1e-12)
    # The fitted curve closes: f(0) = f(1).
    ends = m.predict(pd.DataFrame({"x": [0.0, 1.0]}))["fit"].to_numpy()
    assert abs(ends[0] - ends[1]) < 1e-12
    # Values inside the period but beyond the data, or a whole period away, are
    # not extrapolation; the same column under a cr smooth is.
    beyond = pd.DataFrame({"x": [0.0, 1.0, 3.5]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m.predict(beyond)
    with pytest.warns(UserWarning, match="'x' up to 3.5"):
        zelvo.gam("y ~ s(x)", d).predict(beyond)
    assert m.edf.iloc[0] <= 10 + 1e-9  # k - 2 coefficients after centring
    roundtrip_exact(m, d.head(40))
    with pytest.raises(ValueError, match=r"period \(0, 0.5\) does not contain the data: x = "):
        zelvo.gam("y ~ s(x, bs='cc', period=(0, 0.5))", d)
    with pytest.raises(ValueError, match="cyclic spline needs k ≥ 4 knots \\(got 3\\)"):
        zelvo.gam("y ~ s(x, bs='cc', k=3)", d)
    with pytest.raises(ValueError, match="period= applies to cyclic smooths"):
        zelvo.gam("y ~ s(x, period=(0, 1))", d)


# ---- tensors and ti() -----------------------------------------------------------------

def two_covariates(seed, interaction, n=400):
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0, 1, n), rng.uniform(0, 1, n)
    f = np.sin(3 * a) + (b - 0.5) ** 2 + interaction * np.sin(3 * a) * np.cos(3 * b)
    return pd.DataFrame({"a": a, "b": b, "y": f + rng.normal(0, 0.3, n)})


def test_ti_measures_the_interaction_alone():
    edfs = []
    for seed in range(50):
        m = zelvo.gam("y ~ s(a) + s(b) + ti(a, b, k=5)", two_covariates(seed, 0.0))
        edfs.append(m.edf["ti(a,b)"])
    edfs = np.array(edfs)
    print("ti edf on additive truth: median %.3f, share below 1.5: %.2f"
          % (np.median(edfs), np.mean(edfs < 1.5)))
    # The product of the two centred lines is unpenalised, so edf >= 1; REML
    # leaves the rest near zero in most fits (64% of these 50, median 1.05).
    assert np.mean(edfs < 1.5) > 0.5 and np.median(edfs) < 1.2
    strong = zelvo.gam("y ~ s(a) + s(b) + ti(a, b, k=5)", two_covariates(99, 1.5))
    assert strong.edf["ti(a,b)"] > 3.0


def test_tensors_of_three_and_cyclic_margins_fit_predict_and_save():
    rng = np.random.default_rng(7)
    n = 600
    d = pd.DataFrame({"a": rng.uniform(0, 1, n), "b": rng.uniform(0, 1, n),
                      "c": rng.uniform(0, 1, n), "e": rng.uniform(0, 1, n),
                      "month": rng.integers(1, 13, n).astype(float)})
    d["y"] = (d.a * d.b + np.sin(3 * d.c) + np.cos(2 * np.pi * d.month / 12) * d.e
              + rng.normal(0, 0.2, n))
    m = zelvo.gam("y ~ te(a, b, c, k=4) + te(e, month, bs=('cr', 'cc'), k=(4, 6), "
                  "period=(None, (0.5, 12.5)))", d)
    assert len(m.sp) == 5
    assert m.deviance_explained > 0.8
    roundtrip_exact(m, d.head(30))
    # The cyclic margin closes over its period.
    e = pd.DataFrame({"a": 0.3, "b": 0.5, "c": 0.5, "e": [0.7, 0.7], "month": [0.5, 12.5]})
    fit = m.predict(e)["fit"].to_numpy()
    assert abs(fit[0] - fit[1]) < 1e-10
    with pytest.raises(ValueError, match="te\\(\\) takes two or three columns; got 4"):
        zelvo.gam("y ~ te(a, b, c, month)", d)
    # Both tensors leave the straight line in a unpenalised: the later one gives it up.
    shared = zelvo.gam("y ~ te(a, b, c, k=4) + te(a, month, bs=('cr', 'cc'), k=(4, 6))", d)
    assert shared.term("te(a,month)").n_coefs == 4 * 5 - 2


# ---- by variables, random slopes, fs --------------------------------------------------

def grouped_data(seed=3, n=600):
    rng = np.random.default_rng(seed)
    d = pd.DataFrame({"x": rng.uniform(0, 1, n), "z": rng.normal(0, 1, n),
                      "g": rng.choice(["a", "b", "c"], n), "s": rng.integers(0, 8, n)})
    slopes = np.linspace(-0.8, 0.8, 8)
    curve = {"a": np.sin(4 * d.x), "b": d.x ** 2, "c": -d.x}
    d["y"] = (np.select([d.g == k for k in curve], list(curve.values()))
              + 0.3 * (d.g == "b") + slopes[d.s] * d.z + rng.normal(0, 0.25, n))
    return d


def dense_reml_fit(X, y, blocks):
    """Gaussian REML by direct dense algebra: blocks is a list of (slice, S) pairs,
    each penalty on its own column block, one smoothing parameter each. Returns
    fitted values at the REML optimum (scale profiled out)."""
    from scipy.optimize import minimize

    n, p = X.shape
    ranks, logdets = [], []
    for _, S in blocks:
        ev = np.linalg.eigvalsh(S)
        keep = ev > 1e-9 * ev.max()
        ranks.append(keep.sum())
        logdets.append(np.sum(np.log(ev[keep])))
    null_dim = p - sum(ranks)

    def solve(rho):
        # A smoothing parameter beyond e^25 (times a penalty of size ~1e4)
        # already removes its directions; clipping keeps exp() finite.
        rho = np.clip(rho, -25.0, 25.0)
        S = np.zeros((p, p))
        for (sl, Sj), r in zip(blocks, rho):
            S[sl, sl] += np.exp(r) * Sj
        A = X.T @ X + S
        beta = np.linalg.solve(A, X.T @ y)
        return A, S, beta

    def reml(rho):
        A, S, beta = solve(rho)
        rss = np.sum((y - X @ beta) ** 2) + beta @ S @ beta
        phi = rss / (n - null_dim)
        log_s = sum(r * k + ld for r, k, ld in zip(np.clip(rho, -25.0, 25.0), ranks, logdets))
        return (0.5 * (n - null_dim) * np.log(phi) + 0.5 * np.linalg.slogdet(A)[1]
                - 0.5 * log_s)

    start = minimize(reml, np.zeros(len(blocks)), method="L-BFGS-B",
                     bounds=[(-25.0, 25.0)] * len(blocks))
    best = minimize(reml, start.x, method="Nelder-Mead",
                    options={"xatol": 1e-8, "fatol": 1e-12, "maxiter": 20000, "maxfev": 20000})
    return X @ solve(best.x)[2]


def curvature_penalty(m, term, level_code, by_col, x_col, grid=4000):
    """The integral of the squared second derivative of a by-smooth's columns,
    from the model matrix itself on a fine grid (finite differences)."""
    lo, hi = m._x[:, x_col].min(), m._x[:, x_col].max()
    h = (hi - lo) / grid
    xs = lo + h * np.arange(grid + 1)
    base = np.tile(np.nanmedian(m._x, axis=0), (len(xs), 1))
    base[:, x_col], base[:, by_col] = xs, level_code
    B = m.native.evaluate_lpmatrix(np.ascontiguousarray(base))[:, term.coef_slice]
    D2 = (B[2:] - 2 * B[1:-1] + B[:-2]) / h ** 2
    return D2.T @ D2 * h


def test_factor_by_and_random_slopes_match_a_dense_reml_reference():
    pytest.importorskip("scipy")
    d = grouped_data()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = zelvo.gam("y ~ g + s(x, by=g, k=8) + s(s, z, bs='re')", d)
    X = m.native.evaluate_lpmatrix(m._x)
    by_term, re_term = m.term("s(x,by=g)"), m.term("s(s,z)")
    assert len(by_term.penalties) == 3 and len(re_term.penalties) == 1
    x_col, g_col = by_term.native_cols
    blocks = []
    width = by_term.n_coefs // 3
    for level in range(3):
        S = curvature_penalty(m, by_term, float(level), g_col, x_col)
        sl = slice(by_term.coef_range[0] + level * width, by_term.coef_range[0] + (level + 1) * width)
        blocks.append((sl, S[level * width:(level + 1) * width, level * width:(level + 1) * width]))
    blocks.append((re_term.coef_slice, np.eye(re_term.n_coefs)))
    reference = dense_reml_fit(X, m._y, blocks)
    gap = np.max(np.abs(m.fitted_values.to_numpy() - reference))
    print("factor-by + random slopes vs dense REML: max |fitted difference| %.2e" % gap)
    assert gap < 2e-3 * np.std(m._y)


def test_by_variants_predict_and_save():
    d = grouped_data(5)
    with pytest.warns(UserWarning, match="has no main effect"):
        zelvo.gam("y ~ s(x, by=g)", d)
    shared = zelvo.gam("y ~ g + s(x, by=g, share=True) + s(x, by=z)", d)
    assert len(shared.sp) == 2
    curves = shared.partial_effect("s(x,by=g)", n=20)
    assert sorted(curves.g.unique()) == ["a", "b", "c"] and len(curves) == 60
    roundtrip_exact(shared, d.head(25))


def test_factor_smooth_interaction_gives_one_shrunk_curve_per_level():
    rng = np.random.default_rng(8)
    n = 800
    d = pd.DataFrame({"x": rng.uniform(0, 1, n), "subject": rng.integers(0, 10, n)})
    offsets = rng.normal(0, 0.5, 10)
    d["y"] = np.sin(3 * d.x) + offsets[d.subject] + rng.normal(0, 0.2, n)
    m = zelvo.gam("y ~ s(x, subject, bs='fs', k=6)", d)
    assert len(m.sp) == 2
    curves = m.partial_effect("s(x,subject)", n=5)
    assert len(curves) == 50
    means = curves.groupby("subject").effect.mean().to_numpy()
    assert np.corrcoef(means, offsets)[0, 1] > 0.9
    roundtrip_exact(m, d.head(20))
    with pytest.raises(ValueError, match="takes a covariate and a grouping factor"):
        zelvo.gam("y ~ s(x, bs='fs')", d)


@pytest.mark.parametrize("terms,message", [
    ([((0, 1), "by", 8, "cr", True)], "the by variable \\(column 1\\) must not hold missing values; "
                                      "got NaN at row 3"),
    ([((0, 2), "fs", 2)], "CR spline needs k ≥ 3 \\(got 2\\)"),
    ([((0, 1, 2), "te", (4, 4, 4), ("cr", "cc", "tp"))], "margin basis must be 'cr' or 'cc'"),
    ([((0, 1, 2, 0), "ti")], "cols tuple must have 2 or 3 elements; got 4"),
])
def test_native_term_messages(terms, message):
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 1, (50, 3))
    x[3, 1] = np.nan
    with pytest.raises(ValueError, match=message):
        native.fit_additive("gaussian", np.ascontiguousarray(x), rng.normal(size=50), terms)


# ---- select=True ----------------------------------------------------------------------

def test_select_removes_a_pure_noise_covariate_and_keeps_true_terms():
    noise_edf, true_edf = [], []
    for seed in range(50):
        rng = np.random.default_rng(1000 + seed)
        n = 200
        d = pd.DataFrame({"a": rng.uniform(0, 1, n), "b": rng.uniform(0, 1, n),
                          "junk": rng.uniform(0, 1, n)})
        d["y"] = np.sin(2 * np.pi * d.a) + 2 * d.b + rng.normal(0, 0.3, n)
        m = zelvo.gam("y ~ s(a) + s(b) + s(junk)", d, select=True)
        noise_edf.append(m.edf["s(junk)"])
        true_edf.append((m.edf["s(a)"], m.edf["s(b)"]))
    noise_edf, true_edf = np.array(noise_edf), np.array(true_edf)
    print("select: noise edf below 0.1 in %.0f%% of 50 fits (median %.4f); true edf medians %s"
          % (100 * np.mean(noise_edf < 0.1), np.median(noise_edf), np.median(true_edf, axis=0)))
    # Under the null a variance component's REML estimate sits on its boundary
    # (edf 0) about half the time; elsewhere it is small but positive. These
    # seeds give 25 of 50 below 0.1 and 38 of 50 below 1.
    assert np.mean(noise_edf < 0.1) >= 0.4 and np.mean(noise_edf < 1.0) >= 0.7
    assert np.median(noise_edf) < 0.2
    # The sine keeps its wiggles, the line keeps its one degree of freedom.
    assert np.all(true_edf[:, 0] > 5.0) and np.all(true_edf[:, 1] > 0.95)


@pytest.mark.parametrize("seed", [1000, 1003])
def test_select_keeps_a_noise_term_only_where_reml_prefers_it(seed):
    """Where a pure-noise term keeps some edf under select=True, the criterion with
    the term removed (both its smoothing parameters fixed at 1e10) is higher: the
    optimiser stopped at a true interior minimum, not in a flat stretch short of
    the boundary."""
    rng = np.random.default_rng(seed)
    n = 200
    d = pd.DataFrame({"a": rng.uniform(0, 1, n), "b": rng.uniform(0, 1, n),
                      "junk": rng.uniform(0, 1, n)})
    d["y"] = np.sin(2 * np.pi * d.a) + 2 * d.b + rng.normal(0, 0.3, n)
    m = zelvo.gam("y ~ s(a) + s(b) + s(junk)", d, select=True)
    assert m.edf["s(junk)"] > 0.1
    sp = np.exp(m.native.rho)
    sp[4:] = 1e10
    removed = zelvo.gam("y ~ s(a) + s(b) + s(junk)", d, select=True, sp=sp)
    assert removed.edf["s(junk)"] < 1e-3
    assert removed.native.reml_value > m.native.reml_value + 1e-3


def test_every_new_kind_plots(tmp_path):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    d = grouped_data(9)
    d["hour"] = np.random.default_rng(9).uniform(0, 24, len(d))
    d["w"] = np.random.default_rng(10).uniform(0, 1, len(d))
    d["v"] = np.random.default_rng(11).uniform(0, 1, len(d))
    m = zelvo.gam("y ~ g + s(hour, bs='cc', period=(0, 24)) + s(x, by=g) + s(x, by=z)"
                  " + s(s, z, bs='re') + ti(hour, w, bs=('cc', 'cr'), period=((0, 24), None), k=5)"
                  " + te(w, hour, v, k=4, bs=('cr', 'cc', 'cr'))", d)
    fig = m.plot(path=str(tmp_path / "kinds.png"))
    assert (tmp_path / "kinds.png").stat().st_size > 0
    assert len([ax for ax in fig.axes if ax.get_visible()]) >= 9
    m2 = zelvo.gam("y ~ s(x, s, bs='fs', k=5)", d)
    m2.plot(path=str(tmp_path / "fs.png"))
    cyclic = m.partial_effect("s(hour)", n=25)
    assert cyclic.hour.min() == 0 and cyclic.hour.max() == 24


def test_a_tensor_after_a_main_effect_of_its_column_is_made_identifiable():
    rng = np.random.default_rng(12)
    n = 500
    d = pd.DataFrame({"x": rng.uniform(0, 1, n), "z": rng.uniform(0, 1, n)})
    truth = np.sin(3 * d.x) + d.x * d.z
    d["y"] = truth + rng.normal(0, 0.2, n)
    m = zelvo.gam("y ~ s(x) + te(x, z, k=5)", d)
    assert m.term("te(x,z)").n_coefs == 23
    assert np.sqrt(np.mean((m.fitted_values - truth) ** 2)) < 0.06
    roundtrip_exact(m, d.head(20))
    # Written the other way round the tensor still gives up the line: the same model.
    reverse = zelvo.gam("y ~ te(x, z, k=5) + s(x)", d)
    assert reverse.term("te(x,z)").n_coefs == 23
    change = np.max(np.abs(reverse.fitted_values - m.fitted_values))
    print("largest fitted-value change between the two orders: %.3g" % change)
    # The same criterion: one tensor margin's smoothing parameter runs off to
    # a flat infinity (log lambda 17 to 21), where the optimiser stops at a
    # slightly different point in each order, moving fitted values by ~1e-4.
    assert reverse.native.reml_value == pytest.approx(m.native.reml_value, abs=1e-4)
    assert change < 5e-4
    assert reverse.edf.sum() == pytest.approx(m.edf.sum(), abs=1e-3)
    # A thin-plate smooth of x and z gives up the line in x the same way.
    tp = zelvo.gam("y ~ s(x, z, k=20) + s(x)", d)
    assert tp.term("s(x,z)").n_coefs == 18
    assert np.sqrt(np.mean((tp.fitted_values - truth) ** 2)) < 0.06
    # Two smooths of one column that both hold its line stay refused.
    x = np.ascontiguousarray(d[["x"]].to_numpy())
    with pytest.raises(ValueError, match="both contain the unpenalised linear function of column 0"):
        native.fit_additive("gaussian", x, d.y.to_numpy(), [(0, "cr"), (0, "cr_stable")])


def test_smooths_of_expressions_are_evaluated_at_fit_and_prediction():
    rng = np.random.default_rng(13)
    n = 400
    d = pd.DataFrame({"income": np.exp(rng.uniform(0, 4, n)), "a": rng.uniform(1, 2, n),
                      "b": rng.uniform(0, 1, n)})
    d["y"] = np.sin(np.log(d.income)) + d.b * np.sqrt(d.a) + rng.normal(0, 0.2, n)
    m = zelvo.gam("y ~ s(log(income)) + te(np.sqrt(a), b, k=4)", d)
    assert [t.label for t in m.smooth_terms] == ["s(log(income))", "te(np.sqrt(a),b)"]
    # The same rows given as the transformed values through a plain column fit identically.
    plain = d.assign(li=np.log(d.income), sa=np.sqrt(d.a))
    m2 = zelvo.gam("y ~ s(li) + te(sa, b, k=4)", plain)
    np.testing.assert_array_equal(m.native.beta, m2.native.beta)
    np.testing.assert_array_equal(m.predict(d.head(9))["fit"], m2.predict(plain.head(9))["fit"])
    roundtrip_exact(m, d.head(9))
    with pytest.raises(ValueError, match="unknown function 'eval'"):
        zelvo.gam("y ~ s(eval(income))", d)
    with pytest.raises(ValueError, match="is not finite at row"), np.errstate(invalid="ignore"):
        zelvo.gam("y ~ s(log(b - 0.5))", d)
