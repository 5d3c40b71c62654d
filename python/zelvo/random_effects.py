"""Random-effect terms read as variance components and per-level effects.

A random-effect term s(g, bs='re') gives each level of g a coefficient
b_l with the ridge penalty lambda * sum b_l^2. That penalty is the log
density of independent normal effects with variance scale / lambda, so the
term's variance component is scale / lambda. Its interval comes from the
curvature of the smoothing-parameter criterion (REML or ML) in
rho = log lambda: with H the second derivatives of the criterion at its
minimum (central differences of refits at fixed smoothing parameters),
rho is taken as normal with variance (H^-1)_jj, and the interval
scale * exp(-(rho -/+ z sd)) follows (the scale held at its estimate).
"""

import math
import statistics

import numpy as np

import zelvo._zelvo_native as native
from zelvo.families import ADDITIVE_FAMILIES
from zelvo.frame import pandas

# Step on the log smoothing parameter of the criterion's second differences.
RHO_STEP = 1e-2


def _refit_at(results, rho):
    """The model refitted with its smoothing parameters fixed at exp(rho)."""
    from zelvo.model import native_terms

    extra = {"sp": np.exp(np.asarray(rho, dtype=np.float64)), "method": results.method}
    if results._offset is not None:
        extra["offset"] = results._offset
    return native.fit_additive(results.family, results._x, results._y,
                               native_terms(results.model), results._weights, **extra)


def criterion_curvature(results, step=RHO_STEP):
    """(H, J): the criterion's second derivatives in log lambda and dbeta/dlog lambda.

    Both by central differences of refits at fixed smoothing parameters
    (1 + 2m + 2m(m - 1) of them; J is p x m). Cached on the results. None
    for families whose criterion also estimates shape parameters.
    """
    if results.family not in ADDITIVE_FAMILIES:
        return None
    cached = results.__dict__.get("_curvature")
    if cached is not None and cached[0] == step:
        return cached[1]
    rho = np.asarray(results.native.rho, dtype=np.float64)
    m = len(rho)
    H = np.zeros((m, m))
    J = np.zeros((len(results.native.beta), m))
    v0 = _refit_at(results, rho).reml_value

    def at(shift):
        return _refit_at(results, rho + shift).reml_value

    unit = np.eye(m) * step
    plus = [_refit_at(results, rho + unit[j]) for j in range(m)]
    minus = [_refit_at(results, rho - unit[j]) for j in range(m)]
    for j in range(m):
        H[j, j] = (plus[j].reml_value - 2.0 * v0 + minus[j].reml_value) / step ** 2
        J[:, j] = (plus[j].beta - minus[j].beta) / (2.0 * step)
        for k in range(j):
            d = (at(unit[j] + unit[k]) - at(unit[j] - unit[k]) - at(unit[k] - unit[j])
                 + at(-unit[j] - unit[k])) / (4.0 * step ** 2)
            H[j, k] = H[k, j] = d
    results.__dict__["_curvature"] = (step, (H, J))
    return H, J


def criterion_hessian(results, step=RHO_STEP):
    """Second derivatives of the fit's criterion in log lambda; see criterion_curvature."""
    curvature = criterion_curvature(results, step)
    return None if curvature is None else curvature[0]


def _rho_sd(H, j):
    if H is None:
        return float("nan")
    try:
        cov = np.linalg.inv(H)
    except np.linalg.LinAlgError:
        return float("inf")
    var = cov[j, j]
    if not np.isfinite(var) or var <= 0 or np.any(np.linalg.eigvalsh(H) <= 0):
        return float("inf")
    return math.sqrt(var)


def variance_components(results, level=0.95):
    """Variance, standard deviation and interval of each random-effect term (and the scale)."""
    re_terms = [t for t in results.smooth_terms if t.kind == "re"]
    z = statistics.NormalDist().inv_cdf((1.0 + level) / 2.0)
    H = criterion_hessian(results) if re_terms else None
    rho = np.asarray(results.native.rho, dtype=np.float64)
    scale = float(results.scale)
    rows, labels = [], []
    for t in re_terms:
        j = t.penalties[0]
        sd = _rho_sd(H, j)
        var = scale * math.exp(-rho[j])
        lo = scale * math.exp(-(rho[j] + z * sd)) if np.isfinite(sd) else (0.0 if sd == np.inf else np.nan)
        hi = scale * math.exp(-(rho[j] - z * sd)) if np.isfinite(sd) else (np.inf if sd == np.inf else np.nan)
        rows.append([var, math.sqrt(var), lo, hi])
        labels.append(t.label)
    if results._family.scale_estimated:
        rows.append([scale, math.sqrt(scale) if scale >= 0 else np.nan, np.nan, np.nan])
        labels.append("scale")
    table = pandas().DataFrame(rows, index=labels, columns=["variance", "std_dev", "lower", "upper"])
    table.attrs["level"] = level
    return table


def random_effects(results, level=0.95):
    """Per-level estimates of every random-effect term, labelled by the factor's levels."""
    pd = pandas()
    frames = []
    for t in results.smooth_terms:
        if t.kind != "re":
            continue
        effect = results.partial_effect(t, level=level)
        levels = effect[t.variables[0]]
        frames.append(pd.DataFrame({"estimate": effect["effect"].to_numpy(),
                                    "std_error": effect["se"].to_numpy(),
                                    "lower": effect["lower"].to_numpy(),
                                    "upper": effect["upper"].to_numpy()},
                                   index=pd.MultiIndex.from_arrays(
                                       [[t.label] * len(levels), list(levels)],
                                       names=["term", "level"])))
    if not frames:
        return pd.DataFrame(columns=["estimate", "std_error", "lower", "upper"],
                            index=pd.MultiIndex.from_arrays([[], []], names=["term", "level"]))
    return pd.concat(frames)
