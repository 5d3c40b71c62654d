"""Plots of a fitted formula model (matplotlib, an optional dependency).

``plot_terms`` draws each smooth's partial effect: a curve with its
pointwise band and a rug of the data for a one-dimensional smooth (over
one period for a cyclic smooth given its period; at z = 1 for a numeric by
variable), one line per level for a factor by and a factor-smooth
interaction, filled contours of the surface with the band width alongside
for a tensor product (at the middle of the third margin for three) and a
thin-plate smooth of two columns, and a
normal Q-Q plot of the predicted effects (intercepts or slopes) for a
random effect. ``plot_diagnostics`` draws the four usual residual panels.
"""

import statistics

import numpy as np

from zelvo._optional import require

FEATURE = "plotting"
PANEL_SIZE = 4.0


def _pyplot():
    matplotlib = require("matplotlib", FEATURE)
    import os

    if not os.environ.get("DISPLAY") and matplotlib.get_backend().lower() not in ("agg",):
        try:
            matplotlib.use("Agg")
        except Exception:  # a backend already in use stays
            pass
    return require("matplotlib.pyplot", FEATURE)


def _grid(count, columns=None):
    cols = min(count, 3) if columns is None else columns
    rows = int(np.ceil(count / cols))
    return rows, cols


def _finish(fig, path):
    fig.tight_layout()
    if path is not None:
        fig.savefig(path)
    return fig


def plot_terms(results, terms=None, path=None, level=0.95, columns=None, rug=True):
    """Draw the partial effects of ``terms`` (labels; default every smooth).

    Returns the matplotlib Figure; with ``path`` it is also written there
    (the format follows the file name's extension).
    """
    plt = _pyplot()
    chosen = [results.term(t) for t in terms] if terms else results.smooth_terms
    if not chosen:
        raise ValueError("the model has no smooth terms to plot")
    panels = sum(2 if t.kind in ("te", "ti", "tp") else 1 for t in chosen)
    rows, cols = _grid(panels, columns)
    fig, axes = plt.subplots(rows, cols, figsize=(PANEL_SIZE * cols, PANEL_SIZE * 0.8 * rows),
                             squeeze=False)
    flat = list(axes.ravel())
    for t in chosen:
        _draw_term(fig, flat, results, t, level, rug)
    for ax in flat:
        ax.set_visible(False)
    return _finish(fig, path)


def _draw_term(fig, flat, results, t, level, rug):
    """Draws one term on the next free axes of ``flat`` (two for a tensor product)."""
    effect = results.partial_effect(t, level=level)
    if t.kind in ("by", "fs") and t.variables[-1] in effect.columns:
        _draw_curves(flat.pop(0), results, t, effect)
    elif t.kind in ("s", "by"):
        _draw_smooth(flat.pop(0), results, t, effect, level, rug)
    elif t.kind == "re":
        _draw_qq(flat.pop(0), t, effect)
    else:
        _draw_tensor(fig, flat.pop(0), flat.pop(0), results, t, _middle_slice(t, effect))


def plot_predictor_terms(predictors, path=None, level=0.95, columns=None, rug=True):
    """The smooths of each linear predictor of a location-scale fit, in predictor
    order, each panel titled with its predictor (on that predictor's link scale)."""
    plt = _pyplot()
    chosen = [(p, t) for p in predictors for t in p.smooth_terms]
    if not chosen:
        raise ValueError("the model has no smooth terms to plot")
    panels = sum(2 if t.kind in ("te", "ti") else 1 for _, t in chosen)
    rows, cols = _grid(panels, columns)
    fig, axes = plt.subplots(rows, cols, figsize=(PANEL_SIZE * cols, PANEL_SIZE * 0.8 * rows),
                             squeeze=False)
    flat = list(axes.ravel())
    for p, t in chosen:
        first = flat[0]
        _draw_term(fig, flat, p, t, level, rug)
        first.set_title("%s: %s" % (p.name, t.label), fontsize=10)
    for ax in flat:
        ax.set_visible(False)
    return _finish(fig, path)


def plot_location_scale_diagnostics(results, path=None, level=0.95):
    """Standardised residuals (y - mean) / sd of a location-scale fit: a Q-Q
    plot, against the fitted mean, |residual| against the fitted sd (flat
    near 0.8 when the sd model is right), and the response against the
    fitted mean with the prediction interval."""
    plt = _pyplot()
    r = results.resid("standardized").to_numpy()
    pred = results.predict(interval="prediction", level=level)
    mean, sd = pred["mean"].to_numpy(), pred["sd"].to_numpy()
    fig, axes = plt.subplots(2, 2, figsize=(2 * PANEL_SIZE, 2 * PANEL_SIZE * 0.8))
    (qq, rv), (spread, obs) = axes
    order = np.sort(r)
    m = len(order)
    normal = statistics.NormalDist()
    theo = np.array([normal.inv_cdf((i + 0.5) / m) for i in range(m)])
    qq.scatter(theo, order, s=6, color="tab:blue")
    qq.plot([theo.min(), theo.max()], [theo.min(), theo.max()], color="grey", linewidth=1)
    qq.set(xlabel="normal quantiles", ylabel="standardised residuals", title="Q-Q plot")
    rv.scatter(mean, r, s=6, color="tab:blue")
    for v in (-2.0, 0.0, 2.0):
        rv.axhline(v, color="grey", linewidth=0.8, linestyle="-" if v == 0 else ":")
    rv.set(xlabel="fitted mean", ylabel="standardised residuals",
           title="Standardised residuals vs fitted mean")
    spread.scatter(sd, np.abs(r), s=6, color="tab:blue")
    spread.axhline(np.sqrt(2.0 / np.pi), color="grey", linewidth=0.8)
    spread.set(xlabel="fitted sd", ylabel="|standardised residual|",
               title="Spread vs fitted sd")
    order = np.argsort(mean)
    obs.fill_between(mean[order], pred["lower"].to_numpy()[order], pred["upper"].to_numpy()[order],
                     color="tab:orange", alpha=0.25, linewidth=0,
                     label="%g%% prediction interval" % (100 * level))
    obs.scatter(mean, results._y, s=6, color="tab:blue")
    obs.set(xlabel="fitted mean", ylabel="response", title="Response vs fitted mean")
    obs.legend(fontsize=7)
    return _finish(fig, path)


def _draw_smooth(ax, results, term, effect, level, rug):
    var = term.variables[0]
    ax.fill_between(effect[var], effect["lower"], effect["upper"], color="tab:blue", alpha=0.25,
                    linewidth=0, label="%g%% band" % (100 * level))
    ax.plot(effect[var], effect["effect"], color="tab:blue", linewidth=2)
    ax.axhline(0.0, color="grey", linewidth=0.6)
    if rug:
        values = results._x[:, term.native_cols[0]]
        ax.plot(values, np.full_like(values, 0.0), "|", color="black", alpha=0.4,
                transform=ax.get_xaxis_transform(), markersize=8)
    ax.set_xlabel(var)
    ax.set_ylabel("%s (edf %.2f)" % (term.label, results._term_edf(term)))


def _draw_curves(ax, results, term, effect):
    """One line per level of the factor (the term's last variable)."""
    var, group = term.variables[0], term.variables[-1]
    for level, rows in effect.groupby(group, sort=False):
        ax.plot(rows[var], rows["effect"], linewidth=1.2, label=str(level))
    ax.axhline(0.0, color="grey", linewidth=0.6)
    if effect[group].nunique() <= 10:
        ax.legend(fontsize=7, title=group, title_fontsize=7)
    ax.set_xlabel(var)
    ax.set_ylabel("%s (edf %.2f)" % (term.label, results._term_edf(term)))


def _middle_slice(term, effect):
    """A three-margin surface at the middle grid value of its third margin."""
    if len(term.variables) < 3:
        return effect
    third = effect[term.variables[2]].to_numpy()
    values = np.unique(third)
    return effect[third == values[len(values) // 2]].reset_index(drop=True)


def _draw_qq(ax, term, effect):
    values = np.sort(effect["effect"].to_numpy())
    m = len(values)
    normal = statistics.NormalDist()
    quantiles = np.array([normal.inv_cdf((i + 0.5) / m) for i in range(m)])
    ax.scatter(quantiles, values, color="tab:blue", s=18)
    if m > 1 and np.std(values) > 0:
        slope, intercept = np.polyfit(quantiles, values, 1)
        ax.plot(quantiles, intercept + slope * quantiles, color="grey", linewidth=1)
    ax.set_xlabel("normal quantiles")
    ax.set_ylabel("%s effects" % term.label)
    ax.set_title("Q-Q plot of %s" % term.label, fontsize=10)


def _draw_tensor(fig, ax_fit, ax_band, results, term, effect):
    a, b = term.variables[:2]
    m = int(round(np.sqrt(len(effect))))
    shape = (m, m)
    ga, gb = effect[a].to_numpy().reshape(shape), effect[b].to_numpy().reshape(shape)
    fit = effect["effect"].to_numpy().reshape(shape)
    width = (effect["upper"] - effect["lower"]).to_numpy().reshape(shape)
    c1 = ax_fit.contourf(ga, gb, fit, levels=14, cmap="RdBu_r")
    fig.colorbar(c1, ax=ax_fit)
    xa, xb = (results._x[:, c] for c in term.native_cols[:2])
    ax_fit.plot(xa, xb, ".", color="black", markersize=1.5, alpha=0.4)
    ax_fit.set_title(term.label, fontsize=10)
    c2 = ax_band.contourf(ga, gb, width, levels=14, cmap="viridis")
    fig.colorbar(c2, ax=ax_band)
    ax_band.set_title("%s band width" % term.label, fontsize=10)
    for ax in (ax_fit, ax_band):
        ax.set_xlabel(a)
        ax.set_ylabel(b)


def plot_diagnostics(results, path=None, kind=None):
    """Q-Q plot of residuals, residuals against the linear predictor, a
    histogram of residuals, and response against fitted values.

    ``kind`` is a residual kind of :meth:`GamResults.resid`; by default
    deviance residuals, and for quantile fits the response residuals y minus
    the fitted quantile. For quantile fits the first panel is the check that
    matters instead of the Q-Q plot: the share of responses below the fitted
    quantile in ten bins of equal counts along the first smooth's covariate,
    against tau and a band of two binomial standard errors
    (:meth:`GamResults.share_below_by_bin`). For ocat fits the last panel
    shows the observed category against its expected value.
    """
    plt = _pyplot()
    family = results._family
    if kind is None:
        kind = "response" if family.is_quantile else "deviance"
    resid = results.resid(kind).to_numpy()
    eta = results.linear_predictor
    fitted = results.fitted_values.to_numpy()
    observed = results._y
    if family.is_ordinal:
        category_resid = results.resid("response").to_numpy()
        observed = np.clip(np.round(results._y), 1, len(family.parameters) + 1)
        fitted = observed - category_resid
    fig, axes = plt.subplots(2, 2, figsize=(2 * PANEL_SIZE, 2 * PANEL_SIZE * 0.8))
    (first, rv), (hist, obs) = axes
    if family.is_quantile:
        _share_below_panel(first, results)
    else:
        _qq_panel(first, resid, kind)
    rv.scatter(eta, resid, s=6, color="tab:blue")
    rv.axhline(0.0, color="grey", linewidth=0.8)
    title = "Residuals vs linear predictor"
    if family.is_quantile:
        title = "share below = %.3f (tau = %.3g)" % (results.share_below, family.parameters["tau"])
    rv.set(xlabel="linear predictor", ylabel="%s residuals" % kind, title=title)
    hist.hist(resid, bins=min(40, max(10, len(resid) // 20)), color="tab:blue", alpha=0.8)
    hist.set(xlabel="%s residuals" % kind, ylabel="count", title="Histogram of residuals")
    obs.scatter(fitted, observed, s=6, color="tab:blue")
    lims = [min(fitted.min(), observed.min()), max(fitted.max(), observed.max())]
    obs.plot(lims, lims, color="grey", linewidth=0.8)
    xlabel = "expected category" if family.is_ordinal else "fitted values"
    obs.set(xlabel=xlabel, ylabel="response", title="Response vs fitted values")
    return _finish(fig, path)


def _qq_panel(ax, resid, kind):
    order = np.sort(resid)
    normal = statistics.NormalDist()
    m = len(order)
    theo = np.array([normal.inv_cdf((i + 0.5) / m) for i in range(m)])
    ax.scatter(theo, order, s=6, color="tab:blue")
    lo, hi = theo.min(), theo.max()
    ax.plot([lo, hi], [lo * np.std(order) + np.mean(order), hi * np.std(order) + np.mean(order)],
            color="grey", linewidth=1)
    ax.set(xlabel="normal quantiles", ylabel="%s residuals" % kind, title="Q-Q plot")


def _share_below_panel(ax, results, bins=10):
    """Share of y below the fitted quantile per bin of the covariate, with tau
    and a band of two binomial standard errors around it."""
    table = results.share_below_by_bin(bins=bins)
    _, name = results._binning_values(None)
    tau = results._family.parameters["tau"]
    centres = 0.5 * (table["lower"] + table["upper"])
    ax.fill_between(centres, tau - 2 * table["se"], tau + 2 * table["se"], color="grey", alpha=0.25,
                    label="tau -/+ 2 binomial se")
    ax.axhline(tau, color="grey", linewidth=0.8)
    ax.plot(centres, table["share_below"], marker="o", color="tab:blue", label="share below")
    ax.set(xlabel=name, ylabel="share of y below the curve", title="Share below by %s" % name)
    ax.legend(fontsize=8)
