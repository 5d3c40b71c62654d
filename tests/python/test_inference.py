"""The smooth-term Wald test, against its null distribution simulated directly."""

import numpy as np
import pytest

scipy_stats = pytest.importorskip("scipy.stats")

from zelvo.inference import smooth_wald_test  # noqa: E402
from conftest import SEED  # noqa: E402


def covariance(p, seed):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(p, p)))
    return q @ np.diag(np.geomspace(1.0, 1e-3, p)) @ q.T


def test_full_rank_statistic_is_the_plain_wald_form():
    V = covariance(5, SEED)
    beta = np.random.default_rng(SEED).normal(size=5)
    X = np.random.default_rng(SEED + 1).normal(size=(40, 5))
    stat, df, p = smooth_wald_test(beta, V, X, edf=5.0)
    assert stat == pytest.approx(beta @ np.linalg.solve(V, beta), rel=1e-8)
    assert df == 5 and p == pytest.approx(scipy_stats.chi2.sf(stat, 5), rel=1e-10)
    # With an estimated scale the statistic per df is referred to F.
    _, _, p_f = smooth_wald_test(beta, V, X, edf=5.0, rdf=30)
    assert p_f == pytest.approx(scipy_stats.f.sf(stat / 5, 5, 30), rel=1e-10)


@pytest.mark.parametrize("edf", [1.0, 1.5, 2.3, 3.7])
def test_null_statistic_has_mean_and_variance_of_its_rank(edf):
    """Coefficients drawn from N(0, V): T has mean r and variance 2r, p-values are uniform."""
    p = 6
    V = covariance(p, SEED + 3)
    X = np.random.default_rng(SEED + 4).normal(size=(60, p))
    rng = np.random.default_rng(SEED + 5)
    L = np.linalg.cholesky(V)
    draws = [smooth_wald_test(L @ rng.normal(size=p), V, X, edf) for _ in range(3000)]
    stats_, dfs, pvals = (np.array(v) for v in zip(*draws))
    assert np.all(dfs == pytest.approx(edf))
    # 3000 draws: the mean's standard error is sqrt(2r/3000) <= 0.05.
    assert stats_.mean() == pytest.approx(edf, abs=0.2)
    assert stats_.var() == pytest.approx(2 * edf, rel=0.2)
    assert scipy_stats.kstest(pvals, "uniform").statistic < 0.05
    assert np.mean(pvals < 0.05) == pytest.approx(0.05, abs=0.015)


def test_covariance_with_no_information_gives_no_evidence():
    X = np.ones((10, 2))
    assert smooth_wald_test(np.zeros(2), np.zeros((2, 2)), X, 1.0)[2] == 1.0
    assert np.isnan(smooth_wald_test(np.zeros(2), np.full((2, 2), np.nan), X, 1.0)[2])


def test_simulated_null_terms_give_calibrated_p_values():
    """A small version of bench/pvalue_calibration.py: y does not depend on z."""
    pd = pytest.importorskip("pandas")
    pytest.importorskip("formulaic")
    import zelvo

    rng = np.random.default_rng(SEED + 6)
    pvals = []
    for _ in range(60):
        d = pd.DataFrame({"x": rng.uniform(0, 1, 150), "z": rng.uniform(0, 1, 150)})
        d["y"] = np.sin(2 * np.pi * d.x) + rng.normal(0, 1, 150)
        pvals.append(zelvo.gam("y ~ s(x) + s(z)", d).summary().smooth_table.loc["s(z)", "p_value"])
    pvals = np.array(pvals)
    assert scipy_stats.kstest(pvals, "uniform").pvalue > 0.001
    assert np.mean(pvals < 0.05) < 0.15
