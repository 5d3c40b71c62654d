"""Comparing fitted models: nested-model tests, term tests and information criteria.

``anova(m0, m1, ...)`` compares models fitted to the same rows, each
nested in the next. For consecutive models it takes the drop in deviance
D_0 - D_1 and the rise in the test's degrees of freedom df_1 - df_0. With
a known scale (binomial, Poisson, negative binomial) the deviance drop is
referred to a chi-square with that many degrees of freedom; with an
estimated scale the statistic is (D_0 - D_1) / (df_1 - df_0) / phi, phi
the scale of the largest model, referred to an F distribution with
(df_1 - df_0, n - df of the largest model) degrees of freedom: the table
of a linear-model analysis of deviance, with effective in place of
counted degrees of freedom. A model's df is tr(2F - FF), F = A^-1 X'WX the
map from the working data to the coefficients (at least the edf, tr F),
plus the rise of the edf when the smoothing parameters' uncertainty is
allowed for (see the corrected AIC below). Both additions account for the
smoothing parameters having been chosen on the same data: with the edf
alone, a smooth of pure noise passes as significant too often. Without
smooths every df is the number of coefficients and the test is the
classical one.

``term_tests(model)`` gives one row per formula term: a joint Wald test of
the term's parametric coefficients (beta' V^-1 beta against a chi-square
with as many degrees of freedom, or divided by them against F with an
estimated scale) and the rank-truncated Wald test of each smooth, as in
the summary.

``compare(models)`` tabulates n, edf, deviance explained, AIC, BIC and the
REML or ML criterion. AIC is -2 log-likelihood + 2 k, k the effective
degrees of freedom plus the estimated scale or shape parameters; BIC puts
log(n) in place of the 2.

The corrected AIC allows for the smoothing parameters being estimated:
the coefficients' covariance V (which treats them as known) gains
J V_rho J', J = d beta / d log lambda and V_rho the inverse curvature of
the criterion in log lambda (both from refits at fixed smoothing
parameters), and the effective degrees of freedom become
tr((V + J V_rho J') X'WX) / phi instead of tr(V X'WX) / phi.
"""

import math

import numpy as np

from zelvo._optional import require
from zelvo.frame import pandas
from zelvo.inference import FEATURE, coefficient_tests

# Column spaces count as nested when the larger model's columns reproduce
# the smaller model's to this relative accuracy (least squares).
NESTED_RTOL = 1e-6
# Deviance and edf differences smaller than this (relative to the
# deviance, or absolute for the edf) count as no difference at all.
SAME_MODEL_TOL = 1e-9
# Eigenvalues of the criterion's curvature below this fraction of the
# largest (at least 1) are directions without information.
CURVATURE_RTOL = 1e-8


def _models_of(models, what):
    from zelvo.results import GamResults

    if len(models) == 1 and isinstance(models[0], (list, tuple)):
        models = tuple(models[0])
    for i, m in enumerate(models):
        if not isinstance(m, GamResults):
            raise TypeError("%s: model %d is a %s; pass models fitted by zelvo.gam"
                            % (what, i + 1, type(m).__name__))
    return list(models)


def _check_same_rows(models, what):
    base = models[0]
    for i, m in enumerate(models[1:], start=2):
        if m.nobs != base.nobs:
            raise ValueError("%s: model 1 was fitted to %d rows and model %d to %d; compare "
                             "models fitted to the same rows" % (what, base.nobs, i, m.nobs))
        same_w = (base._weights is None and m._weights is None) or (
            base._weights is not None and m._weights is not None
            and np.array_equal(base._weights, m._weights))
        if not np.array_equal(base._y, m._y) or not same_w:
            raise ValueError("%s: model 1 and model %d were fitted to different data (the "
                             "responses or weights differ); compare models fitted to the same "
                             "rows" % (what, i))
        if m.family != base.family:
            raise ValueError("%s: model 1 is a %s model and model %d a %s model; compare models "
                             "of one family" % (what, base.family, i, m.family))


def _is_nested(small, large):
    """True when every column of the smaller model lies in the larger model's column space."""
    xs = small.native.evaluate_lpmatrix(small._x)
    xl = large.native.evaluate_lpmatrix(large._x)
    coef, *_ = np.linalg.lstsq(xl, xs, rcond=None)
    return np.linalg.norm(xs - xl @ coef) <= NESTED_RTOL * max(np.linalg.norm(xs), 1.0)


def anova(*models):
    """Analysis of deviance for nested models fitted to the same rows.

    ``anova(m0, m1, m2)`` (or a list) takes the models from the smallest to
    the largest. Returns a DataFrame with one row per model: residual df
    (n - edf), residual deviance, and from the second row on the df and
    deviance differences to the previous model, the statistic ("F" or
    "Chi.sq") and its p-value. A model given twice, models on different
    data and models that are not nested raise ValueError.
    """
    stats = require("scipy.stats", FEATURE)
    what = "anova"
    models = _models_of(models, what)
    if len(models) < 2:
        raise ValueError("anova needs two or more nested models (smallest first); got %d; "
                         "for the tests of one model's terms use model.anova()" % len(models))
    _check_same_rows(models, what)
    for i, m in enumerate(models):
        if not m._family.has_deviance:
            raise ValueError("anova: the %s family has no deviance to compare" % m.family)
    for i in range(1, len(models)):
        a, b = models[i - 1], models[i]
        d_dev = a.deviance - b.deviance
        if a is b or (abs(b.edf_total - a.edf_total) < 1e-6
                      and abs(d_dev) <= SAME_MODEL_TOL * max(abs(a.deviance), 1.0)):
            raise ValueError("anova: model %d and model %d are the same model (%s); pass "
                             "different nested models, smallest first" % (i, i + 1, a.formula))
        if not _is_nested(a, b):
            raise ValueError("anova: model %d (%s) is not nested in model %d (%s): the larger "
                             "model must contain every term of the smaller one; order the "
                             "models from the smallest" % (i, a.formula, i + 1, b.formula))
    largest = models[-1]
    estimated = largest._family.scale_estimated
    resid_df = [m.nobs - test_df(m) for m in models]
    rows = []
    for i, m in enumerate(models):
        row = {"model": m.formula, "resid_df": resid_df[i], "resid_dev": m.deviance,
               "df": np.nan, "deviance": np.nan, "statistic": np.nan, "p_value": np.nan}
        if i > 0:
            df = resid_df[i - 1] - resid_df[i]
            dev = models[i - 1].deviance - m.deviance
            row["df"], row["deviance"] = df, dev
            if df > 0:
                if estimated:
                    stat = dev / df / largest.scale
                    row["statistic"] = stat
                    row["p_value"] = float(stats.f.sf(stat, df, resid_df[-1]))
                else:
                    row["statistic"] = dev
                    row["p_value"] = float(stats.chi2.sf(dev, df))
        rows.append(row)
    table = pandas().DataFrame(rows, columns=["model", "resid_df", "resid_dev", "df", "deviance",
                                              "statistic", "p_value"])
    table.index = range(1, len(rows) + 1)
    table.attrs["statistic"] = "F" if estimated else "Chi.sq"
    return table


def _working_pieces(results):
    """X, the working weights W and the scale phi of the fitted model at its training rows."""
    from zelvo.families import linkinv, mu_eta

    X = results.native.evaluate_lpmatrix(results._x)
    eta = results.linear_predictor
    mu = linkinv(results._family.link, eta)
    W = results._prior_weights() * mu_eta(results._family.link, eta) ** 2 \
        / results._family.variance(mu)
    phi = results.scale if results._family.scale_estimated else 1.0
    return X, W, phi


def test_df(results):
    """tr(2F - FF) plus the edf's rise under smoothing-parameter uncertainty (see anova)."""
    if not results.smooth_terms:
        return float(results.edf_total)
    X, W, phi = _working_pieces(results)
    F = (results.native.vcov() / phi) @ ((X.T * W) @ X)
    tau = 2.0 * np.trace(F) - np.sum(F * F.T)
    rise = corrected_edf(results) - results.edf_total
    return float(tau + (rise if np.isfinite(rise) and rise > 0 else 0.0))


def _parametric_groups(results):
    """Formula terms of the parametric part and their coefficient indices.

    A factor's dummy columns ("C(g)[T.b]", "C(g)[T.c]") form one term.
    """
    groups = {}
    for t in results.terms:
        if t.kind != "parametric":
            continue
        label = t.label.split("[", 1)[0] if "[" in t.label else t.label
        groups.setdefault(label, []).append(t.coef_range[0])
    return groups


def term_tests(results):
    """Wald tests of each formula term of one model (see the module docstring)."""
    stats = require("scipy.stats", FEATURE)
    rdf = results.residual_df if results._family.scale_estimated else None
    beta, V = results.native.beta, results.native.vcov()
    rows = []
    for label, idx in _parametric_groups(results).items():
        b, v = beta[idx], V[np.ix_(idx, idx)]
        if len(idx) == 1:
            stat, p = coefficient_tests(b, np.sqrt(max(v[0, 0], 0.0)), rdf)
            stat = float(np.asarray(stat).ravel()[0]) ** 2
            p = float(np.asarray(p).ravel()[0])
        else:
            stat = float(b @ np.linalg.solve(v, b))
            p = float(stats.chi2.sf(stat, len(idx))) if rdf is None else \
                float(stats.f.sf(stat / len(idx), len(idx), rdf))
        if rdf is not None:
            stat /= len(idx)
        rows.append({"term": label, "kind": "parametric", "df": float(len(idx)),
                     "statistic": stat, "p_value": p})
    smooth = results.summary().smooth_table
    for label, row in smooth.iterrows():
        stat = row["statistic"] / row["ref_df"] if rdf is not None else row["statistic"]
        rows.append({"term": label, "kind": "smooth", "df": row["ref_df"], "statistic": stat,
                     "p_value": row["p_value"]})
    table = pandas().DataFrame(rows, columns=["term", "kind", "df", "statistic", "p_value"])
    table = table.set_index("term")
    table.attrs["statistic"] = "F" if rdf is not None else "Chi.sq"
    return table


def information_count(results):
    """k of the AIC: the count its penalty 2 k is made of (edf plus scale or shape)."""
    aic, loglik = results.aic, results.loglik
    if not (np.isfinite(aic) and np.isfinite(loglik)):
        return float("nan")
    return (aic + 2.0 * loglik) / 2.0


def bic(results):
    """-2 log-likelihood + log(n) k, with the k of the AIC; NaN without a likelihood."""
    k = information_count(results)
    return -2.0 * results.loglik + math.log(results.nobs) * k


def corrected_edf(results):
    """tr((V + J V_rho J') X'WX) / phi; NaN where the refits are not available."""
    from zelvo.random_effects import criterion_curvature

    if not results.smooth_terms:
        return float(results.edf_total)
    curvature = criterion_curvature(results)
    if curvature is None or not np.all(np.isfinite(results.native.vcov())):
        return float("nan")
    H, J = curvature
    vals, vecs = np.linalg.eigh((H + H.T) / 2.0)
    # Directions with no curvature (a smoothing parameter at its limit) carry
    # no information about it and are left out.
    keep = vals > CURVATURE_RTOL * max(vals.max(initial=0.0), 1.0)
    V_rho = (vecs[:, keep] / vals[keep]) @ vecs[:, keep].T
    X, W, phi = _working_pieces(results)
    extra = J @ V_rho @ J.T
    return float(results.edf_total + np.sum(extra * ((X.T * W) @ X)) / phi)


def corrected_aic(results):
    """The AIC with corrected_edf in place of the edf."""
    k = information_count(results)
    return results.aic + 2.0 * (corrected_edf(results) - results.edf_total) if np.isfinite(k) \
        else float("nan")


def compare(*models, corrected=False):
    """A table of fitted models: n, edf, deviance explained, AIC, BIC, REML or ML.

    Takes models (or one list of them); the index is the formula, or
    "model i" when two models share one. Smaller AIC or BIC is better;
    REML values compare only models with the same parametric part, ML
    values (fits with method="ML") any models of the same rows. With
    ``corrected=True`` an "AIC_corrected" column is added (it refits each
    model a few times).
    """
    models = _models_of(models, "compare")
    if not models:
        raise ValueError("compare needs at least one model; got none")
    labels = [m.formula for m in models]
    if len(set(labels)) < len(labels):
        labels = ["model %d" % (i + 1) for i in range(len(models))]
    rows = []
    for m in models:
        rows.append({"family": m.family, "n": m.nobs, "edf": m.edf_total,
                     "dev_explained": m.deviance_explained, "AIC": m.aic, "BIC": m.bic,
                     "method": m.method, "criterion": m.reml if m.method == "REML" else m.ml})
    columns = ["family", "n", "edf", "dev_explained", "AIC", "BIC", "method", "criterion"]
    if corrected:
        for row, m in zip(rows, models):
            row["AIC_corrected"] = m.aic_corrected
        columns.insert(5, "AIC_corrected")
    return pandas().DataFrame(rows, index=labels, columns=columns)
