"""The summary of a fitted formula model: term tables and fit statistics."""

import html

import numpy as np

from zelvo.inference import coefficient_tests, format_p, smooth_wald_test

# Per-level random effects printed in the text summary (all: model.random_effects()).
RE_ROWS_SHOWN = 20


class Summary:
    """Tables of smooth terms and parametric coefficients with their tests.

    ``smooth_table`` has one row per smooth (k, edf, reference df, statistic,
    p-value); ``parametric_table`` one row per coefficient (estimate, standard
    error, z or t, p-value). ``str()`` gives the text form, notebooks show
    ``_repr_html_``.
    """

    def __init__(self, results):
        from zelvo.frame import pandas

        pd = pandas()
        self.results = results
        rdf = results.residual_df if results._family.scale_estimated else None
        self.test_kind = "t" if rdf is not None else "z"
        beta, V = results.native.beta, results.native.vcov()
        names = results.coef_names()
        idx = [0] + [t.coef_range[0] for t in results.terms if t.kind == "parametric"]
        se = np.sqrt(np.maximum(np.diag(V)[idx], 0.0))
        stat, p = coefficient_tests(beta[idx], se, rdf)
        self.parametric_table = pd.DataFrame(
            {"estimate": beta[idx], "std_error": se, self.test_kind: stat, "p_value": p},
            index=[names[i] for i in idx])
        rows, X = [], None
        for t in results.smooth_terms:
            if X is None:
                X = results.native.evaluate_lpmatrix(results._x)
            sl = t.coef_slice
            edf = results._term_edf(t)
            rank = max(edf, results._rank_df(t, X))
            stat, ref_df, p = smooth_wald_test(beta[sl], V[sl, sl], X[:, sl], rank, rdf)
            rows.append({"term": t.label, "k": t.basis_dim, "edf": edf, "ref_df": ref_df,
                         "statistic": stat, "p_value": p})
        self.smooth_table = pd.DataFrame(rows, columns=["term", "k", "edf", "ref_df",
                                                        "statistic", "p_value"]).set_index("term")
        self.smooth_statistic = "F" if rdf is not None else "Chi.sq"
        self._random = None
        self.family_table = results.family_parameters

    def _random_tables(self):
        """(variance components, per-level effects), or (None, None) without random effects.

        Computed on first use: the components' intervals take refits."""
        if self._random is None:
            r = self.results
            if any(t.kind == "re" for t in r.smooth_terms):
                self._random = (r.variance_components(), r.random_effects())
            else:
                self._random = (None, None)
        return self._random

    @property
    def variance_components(self):
        return self._random_tables()[0]

    @property
    def random_effects(self):
        return self._random_tables()[1]

    def _stats_lines(self):
        r = self.results
        # The scale of the shape families is one of their parameters (or, for
        # negbin, theta): the parameter table reports it by name instead.
        scale = "   scale = %.5g" % r.scale if not len(self.family_table) else ""
        lines = ["n = %d   edf = %.2f   deviance explained = %s%s"
                 % (r.nobs, r.edf_total, _pct(r.deviance_explained), scale),
                 "%s = %.5g   log-likelihood = %s   AIC = %s   BIC = %s   converged = %s"
                 % (r.method, r.native.reml_value, _num(r.loglik), _num(r.aic), _num(r.bic), r.converged)]
        if r._family.is_quantile:
            lines += quantile_lines(r)
        if r.na_info["dropped"]:
            cols = ", ".join("%s: %d" % kv for kv in r.na_info["by_column"].items())
            lines.append("%d rows with missing values dropped (%s)" % (r.na_info["dropped"], cols))
        return lines

    def __str__(self):
        r = self.results
        out = ["Generalised additive model (zelvo)",
               "family: %s, link: %s" % (r.family, r._family.link),
               "formula: %s" % r.formula, "", "Parametric coefficients:"]
        out += _text_table(self.parametric_table, ["estimate", "std_error", self.test_kind],
                           "p_value")
        if len(self.smooth_table):
            out += ["", "Smooth terms (Wald test, rank-truncated at ref_df; statistic %s):"
                    % ("F = T / ref_df" if self.smooth_statistic == "F" else "chi-square")]
            table = self.smooth_table.copy()
            if self.smooth_statistic == "F":
                table["statistic"] = table["statistic"] / table["ref_df"]
            out += _text_table(table, ["k", "edf", "ref_df", "statistic"], "p_value")
        if len(self.family_table):
            out += ["", "Family parameters:"] + _family_lines(self.family_table)
        out += self._random_effect_lines()
        out += [""] + self._stats_lines()
        return "\n".join(out)

    def _random_effect_lines(self):
        if self.variance_components is None:
            return []
        vc = self.variance_components
        out = ["", "Variance components (%g%% interval from the criterion's curvature):"
               % (100 * vc.attrs.get("level", 0.95))]
        out += _text_table(vc, ["variance", "std_dev", "lower"], "upper", p_format=False)
        out += ["", "Random effects (per level):"]
        re_table = self.random_effects.copy()
        re_table.index = ["%s %s" % key for key in re_table.index]
        shown = re_table.iloc[:RE_ROWS_SHOWN]
        out += _text_table(shown, ["estimate", "std_error", "lower"], "upper", p_format=False)
        if len(re_table) > RE_ROWS_SHOWN:
            out.append("... %d more levels: model.random_effects()" % (len(re_table) - RE_ROWS_SHOWN))
        return out

    __repr__ = __str__

    def _repr_html_(self):
        r = self.results
        parts = ["<div><strong>Generalised additive model (zelvo)</strong><br>",
                 "family: %s, link: %s<br>formula: <code>%s</code>"
                 % (html.escape(r.family), r._family.link, html.escape(r.formula)),
                 "<p>Parametric coefficients</p>", _html_table(self.parametric_table)]
        if len(self.smooth_table):
            parts += ["<p>Smooth terms</p>", _html_table(self.smooth_table)]
        if len(self.family_table):
            parts += ["<p>Family parameters</p>", self.family_table.to_html(
                float_format=lambda v: "%.4g" % v, na_rep="not available")]
        if self.variance_components is not None:
            parts += ["<p>Variance components</p>", self.variance_components.to_html(
                float_format=lambda v: "%.4g" % v),
                "<p>Random effects</p>", self.random_effects.iloc[:RE_ROWS_SHOWN].to_html(
                float_format=lambda v: "%.4g" % v)]
        parts += ["<p>%s</p></div>" % "<br>".join(html.escape(s) for s in self._stats_lines())]
        return "".join(parts)


def quantile_lines(r):
    """tau, the share below, the loss's width and learning rate, and the covariance."""
    params = r._family.parameters
    # Fits that record their width (tau, lambda) carry the robust covariance.
    robust = len(r.native.shape_params) == 2
    return ["tau = %.4g   share of y below the fitted quantile = %.4f" % (params["tau"], r.share_below),
            "loss width lambda = %.4g   learning rate 1/sigma = %.4g" % (params["lambda"], 1.0 / params["sigma"]),
            "covariance: %s" % ("robust (inverse penalised Hessian around the variance of the loss "
                                "gradient)" if robust else "inverse penalised Hessian")]


def _pct(value):
    return "NaN" if not np.isfinite(value) else "%.1f%%" % (100.0 * value)


def _num(value):
    """A statistic; "not defined" for None (a family without a likelihood)."""
    if value is None:
        return "not defined"
    return "NaN" if not np.isfinite(value) else "%.2f" % value


def _family_lines(table):
    """name, estimate and standard error of each family parameter."""
    rows = []
    for name, row in table.iterrows():
        if not row["estimated"]:
            se = "fixed" if name == "cut_1" else "not estimated"
        else:
            se = "%.4g" % row["std_error"] if np.isfinite(row["std_error"]) else "not available"
        rows.append([str(name), "%.6g" % row["estimate"], se])
    head = ["", "estimate", "std_error"]
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(3)]
    return ["  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r))
            for r in [head] + rows]


def _text_table(table, columns, pcol, p_format=True):
    head = ["", *columns, pcol]
    rows = [[str(idx)] + ["%d" % v if c == "k" else "%.4g" % v for c, v in
                          ((c, row[c]) for c in columns)]
            + [format_p(row[pcol]) if p_format else "%.4g" % row[pcol]]
            for idx, row in table.iterrows()]
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]

    def line(cells):
        return "  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i])
                         for i, c in enumerate(cells))

    return [line(head)] + [line(r) for r in rows]


def _html_table(table):
    shown = table.copy()
    shown["p_value"] = [format_p(p) for p in shown["p_value"]]
    return shown.to_html(float_format=lambda v: "%.4g" % v)
