"""Significance of smooth terms and parametric coefficients.

A smooth term f_j = X_j beta_j is tested for f_j = 0 with the Wald statistic
T = f' V_f^{r-} f, where V_f^{r-} is a pseudo-inverse of the covariance of
the fitted values truncated at rank r, the term's effective degrees of
freedom. For a non-integer r = k + nu
the last two retained eigen-directions are combined through

    B = [[1, rho], [rho, nu]],  rho = sqrt(nu (1 - nu) / 2),

so that under the null T is a weighted sum of chi-square(1) variables with
weights 1 (k - 1 times) and the two eigenvalues of B: mean r, variance 2r,
like a chi-square with r degrees of freedom. With an estimated scale the
statistic is referred to that mixture divided by an independent
chi-square(rdf)/rdf (see mixture_sf for the reference distribution).
"""

import math

import numpy as np

from zelvo._optional import require

FEATURE = "p-values in the summary"
# Fractions of a degree of freedom closer than this to an integer count as it.
INTEGER_EDF_TOL = 0.05
# Eigenvalues below this fraction of the largest count as zero.
EIGEN_RELTOL = 1e-10
# Smallest p-value reported (below it the integration error dominates).
P_FLOOR = 1e-16


def smooth_wald_test(beta, vcov, X, edf, rdf=None):
    """Wald test of one smooth term; returns (statistic, reference df, p-value).

    beta, vcov: the term's coefficients and their covariance block; X: the
    term's columns of the model matrix at the training data; edf: the rank r
    of the test, the term's effective degrees of freedom (or the larger
    tr(2F - FF) that allows for an estimated smoothing parameter); rdf:
    residual degrees of freedom when the scale was estimated, None when it
    is known.
    """
    beta = np.asarray(beta, dtype=np.float64)
    if not np.all(np.isfinite(vcov)):
        return float("nan"), float("nan"), float("nan")
    R = np.linalg.qr(X, mode="r")
    f = R @ beta
    Vf = R @ vcov @ R.T
    vals, vecs = np.linalg.eigh((Vf + Vf.T) / 2.0)
    order = np.argsort(vals)[::-1]
    vals, vecs = vals[order], vecs[:, order]
    positive = int(np.sum(vals > EIGEN_RELTOL * max(vals[0], 0.0))) if vals[0] > 0 else 0
    if positive == 0:
        return 0.0, 0.0, 1.0
    r = min(max(float(edf), 1.0), float(positive))
    k = int(math.floor(r))
    nu = r - k
    if nu < INTEGER_EDF_TOL:
        nu = 0.0
    elif nu > 1.0 - INTEGER_EDF_TOL:
        k, nu = k + 1, 0.0
    if k + (1 if nu > 0 else 0) > positive:
        k, nu = positive, 0.0
    m = k + (1 if nu > 0 else 0)
    e = (vecs[:, :m].T @ f) / np.sqrt(vals[:m])
    weights = np.ones(m)
    if nu > 0:
        rho = math.sqrt(nu * (1.0 - nu) / 2.0)
        B = np.array([[1.0, rho], [rho, nu]])
        stat = float(e[:k - 1] @ e[:k - 1] + e[k - 1:] @ B @ e[k - 1:])
        weights[k - 1:] = np.linalg.eigvalsh(B)
    else:
        stat = float(e @ e)
    return stat, k + nu, mixture_sf(stat, weights, rdf)


def mixture_sf(t, weights, rdf=None):
    """P(T > t) for T = sum_i w_i chi2_1 (divided by chi2_rdf / rdf when rdf is given).

    The weights come from the rank-r pseudo-inverse and have sum r and sum
    of squares r, so T has the mean and variance of a chi-square with r
    degrees of freedom; it is referred to that distribution (r fractional),
    or to F(r, rdf) with an estimated scale. For integer r this is exact.
    """
    stats = require("scipy.stats", FEATURE)
    weights = np.asarray(weights, dtype=np.float64)
    r = float(np.sum(weights) ** 2 / np.sum(weights ** 2))
    if rdf is None:
        return float(stats.chi2.sf(t, r))
    return float(stats.f.sf(t / r, r, rdf))


def coefficient_tests(beta, se, rdf=None):
    """Wald z (known scale) or t (estimated scale) tests; returns (stat, p)."""
    stats = require("scipy.stats", FEATURE)
    with np.errstate(divide="ignore", invalid="ignore"):
        stat = np.asarray(beta) / np.asarray(se)
    if rdf is None:
        return stat, 2.0 * stats.norm.sf(np.abs(stat))
    return stat, 2.0 * stats.t.sf(np.abs(stat), rdf)


def format_p(p):
    if not np.isfinite(p):
        return "NaN"
    if p < P_FLOOR:
        return "<1e-16"
    if p < 1e-4:
        return "%.2e" % p
    return "%.4f" % p
