"""Smoothing-parameter selection in additive fits: the order of the terms
does not matter, the per-penalty edf add up, and a tensor term is fitted at
the minimiser of the exact criterion."""

import numpy as np
import pytest

import zelvo
from conftest import SEED

FAMILIES = ["gaussian", "poisson", "quasipoisson", "binomial", "quasibinomial", "gamma",
            "inverse_gaussian"]


def mixed_data(family, n=200, seed=SEED):
    """x: three columns in [0, 1] and a column of 4 levels; y drawn around a
    smooth linear predictor (scalar draws, which PyPy's NumPy handles)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 4))
    x[:, 3] = rng.integers(0, 4, n)
    eta = (0.4 + 0.5 * np.sin(2 * np.pi * x[:, 0]) + 0.4 * np.sin(3 * x[:, 1]) * np.cos(3 * x[:, 2])
           + 0.1 * x[:, 3])
    mu = np.exp(eta)
    if family == "gaussian":
        y = eta + rng.normal(0.0, 0.3, n)
    elif family in ("poisson", "quasipoisson"):
        y = np.array([rng.poisson(m) for m in mu], dtype=np.float64)
    elif family in ("binomial", "quasibinomial"):
        y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    elif family == "gamma":
        y = np.array([rng.gamma(3.0, m / 3.0) for m in mu])
    else:  # inverse Gaussian with shape 4 mu^0, by transforming a normal draw
        shape, v = 4.0, rng.normal(size=n) ** 2
        root = mu + mu ** 2 * v / (2 * shape) - mu / (2 * shape) * np.sqrt(4 * mu * shape * v + mu ** 2 * v ** 2)
        y = np.where(rng.uniform(size=n) <= mu / (mu + root), root, mu ** 2 / root)
    return x, y


CR, TE, RE = (0, "cr", 7), ((1, 2), "te", (4, 4)), (3, "re")


@pytest.mark.parametrize("family", FAMILIES)
def test_term_order_does_not_change_the_fit(family):
    """Listing the terms in another order permutes rho and nothing else."""
    x, y = mixed_data(family)
    a = zelvo.fit_additive(family, x, y, [CR, TE, RE])
    b = zelvo.fit_additive(family, x, y, [RE, CR, TE])  # penalties: re, cr, te1, te2
    assert a.converged and b.converged
    # The optimiser may stop once V changes by less than 1e-7 |V| in a step.
    assert b.reml_value == pytest.approx(a.reml_value, rel=1e-7)
    assert b.edf_total == pytest.approx(a.edf_total, rel=1e-4)
    # Responses are of order one; a relative test alone fails on the few near zero.
    np.testing.assert_allclose(b.predict_response(x), a.predict_response(x), rtol=1e-4, atol=1e-6)
    # Where the criterion is flat in rho (a term smoothed to its null space)
    # the optimiser may stop anywhere on the plateau; elsewhere rho agrees.
    rho_a, rho_b = a.rho, b.rho[[1, 2, 3, 0]]
    steep = rho_a < 8
    np.testing.assert_allclose(rho_b[steep], rho_a[steep], atol=1e-2)


@pytest.mark.parametrize("family", ["gaussian", "poisson", "binomial", "inverse_gaussian"])
def test_edf_per_term_adds_up_with_cr_re_and_te(family):
    x, y = mixed_data(family, seed=SEED + 1)
    f = zelvo.fit_additive(family, x, y, [CR, RE, TE])
    edf = f.edf_per_term
    assert len(edf) == 4
    assert edf.sum() == pytest.approx(f.edf_total - 1.0, rel=1e-9)
    assert edf[2] == edf[3]  # the tensor term's two halves
    widths = [b - a for a, b in f.term_col_ranges()]
    assert 0 < edf[0] <= widths[0] and 0 < edf[1] <= widths[1] and 0 < 2 * edf[2] <= widths[2]


def test_edf_per_term_is_the_trace_of_each_terms_block():
    """Gaussian without weights: A^-1 = vcov / scale and X'WX = X'X, so each
    term's entries must add up to the trace of its block of A^-1 X'X."""
    x, y = mixed_data("gaussian", seed=SEED + 2)
    f = zelvo.fit_additive("gaussian", x, y, [TE, CR, RE])
    X = f.evaluate_lpmatrix(x)
    influence = (f.vcov() / f.scale) @ (X.T @ X)
    (t0, t1), (c0, c1), (r0, r1) = f.term_col_ranges()
    edf = f.edf_per_term
    np.testing.assert_allclose(
        [edf[0] + edf[1], edf[2], edf[3]],
        [np.trace(influence[t0:t1, t0:t1]), np.trace(influence[c0:c1, c0:c1]),
         np.trace(influence[r0:r1, r0:r1])], rtol=1e-7)
    assert f.edf_total == pytest.approx(np.trace(influence), rel=1e-9)


def test_tensor_fit_selects_finite_smoothing():
    """A tensor term alone on 60 points: its two penalties overlap, so the
    criterion is bounded along rho_1 = rho_2; the fit lands where an exact
    REML criterion has its minimum (rho about (1.76, 2.90), edf about 10.3)
    and the unpenalised space of the sum of the penalties (intercept plus 3
    bilinear directions) makes the scale D_p / (n - 4)."""
    rng = np.random.default_rng(3)
    x = rng.uniform(0, 1, (60, 2))
    y = np.sin(3 * x[:, 0]) * np.cos(4 * x[:, 1]) + rng.normal(0, .3, 60)
    f = zelvo.fit_additive("gaussian", x, y, [((0, 1), "te", (5, 5))])
    assert f.converged
    np.testing.assert_allclose(f.rho, [1.76, 2.90], atol=0.01)
    assert f.edf_total == pytest.approx(10.3, abs=0.05)
    X = f.evaluate_lpmatrix(x)
    beta = f.beta
    penalised_rss = f.scale * (60 - 4)
    rss = np.sum((y - X @ beta) ** 2)
    assert rss < penalised_rss < rss + 0.5 * np.sum(y ** 2)
