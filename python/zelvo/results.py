"""``GamResults``: a fitted formula model with labelled results.

It holds the native ``FittedGam`` plus what the native record does not keep
(the formula, the family, term labels, column names, the encodings of the
data, and the training arrays for residuals and checks).
"""

import io
import statistics
import warnings

import numpy as np

import zelvo._zelvo_native as native
from zelvo.family import FittedFamily, linkinv, mu_eta
from zelvo import persistence
from zelvo.frame import as_frame, pandas

RESID_KINDS = ("deviance", "pearson", "response", "working")
PREDICT_SCALES = ("response", "link", "probabilities")
PREDICT_KINDS = ("confidence", "prediction")
TE_GRID = 30
TE3_GRID = 12
SMOOTH_GRID = 100


class TermInfo:
    """One term of the fitted model: its label, kind, columns and coefficients."""

    def __init__(self, label, kind, variables, coef_range, penalties, native_cols, k=None,
                 period=None, cyclic=()):
        self.label = label                # "s(age)", "te(lon,lat)", "C(sex)[T.m]"
        self.kind = kind                  # "parametric", "s", "te", "ti", "tp", "re", "by", "fs"
        self.variables = tuple(variables)
        self.coef_range = tuple(coef_range)
        self.penalties = list(penalties)  # indices into rho / edf_per_term
        self.native_cols = list(native_cols)
        self.k = k
        self.period = period              # (lo, hi) of a cyclic smooth; one per margin of a tensor
        self.cyclic = tuple(cyclic)       # per variable: whether the smooth is periodic in it

    @property
    def coef_slice(self):
        return slice(*self.coef_range)

    @property
    def basis_dim(self):
        """k as the formula gave it (k_a * k_b for a tensor; levels for a random effect)."""
        if self.kind in ("te", "ti"):
            return int(np.prod(self.k))
        return int(self.k) if self.k else self.n_coefs

    @property
    def n_coefs(self):
        return self.coef_range[1] - self.coef_range[0]

    def __repr__(self):
        return "TermInfo(%r, kind=%r)" % (self.label, self.kind)


def build_terms(model, fitted):
    """Term table in native term order: parametric columns, then smooths."""
    ranges = fitted.term_col_ranges()
    col = {key: j for j, key in enumerate(model.native_columns)}
    terms, pen = [], 0
    param = [(j, name) for j, (kind, name) in enumerate(model.native_columns) if kind == "param"]
    for (j, name), rng in zip(param, ranges):
        terms.append(TermInfo(name, "parametric", [name], rng, [], [j]))
    for sm, rng in zip(model.spec.smooths, ranges[len(param):]):
        cols = [col[key] for key in model.smooth_keys(sm)]
        kind, n_pen = smooth_kind(model, sm)
        if getattr(model, "select", False) and has_free_directions(model, sm):
            n_pen += 1
        variables = sm.variables + ((sm.by,) if sm.by is not None else ())
        terms.append(TermInfo(sm.label, kind, variables, rng, range(pen, pen + n_pen), cols, sm.k,
                              sm.period, cyclic_variables(sm)))
        pen += n_pen
    if pen != len(fitted.rho):
        raise RuntimeError("the model has %d smoothing parameters but its terms account for %d"
                           % (len(fitted.rho), pen))
    return terms


def cyclic_variables(sm):
    """Per variable of a smooth (its by variable last), whether the smooth is periodic in it."""
    if sm.bs in ("te", "ti"):
        flags = tuple(b == "cc" for b in (sm.margins or ("cr",) * len(sm.variables)))
    else:
        flags = (sm.bs == "cc",) + (False,) * (len(sm.variables) - 1)
    return flags + ((False,) if sm.by is not None else ())


def has_free_directions(model, sm):
    """Whether a smooth's penalties leave some directions unpenalised (so that
    select=True adds a penalty on them): a cr curve its straight line, a tensor
    with a cr margin, a thin-plate smooth its plane, a by smooth its constant times z; a cyclic smooth after
    centring, a random effect and an fs term have none."""
    if sm.bs in ("te", "ti"):
        margins = sm.margins or ("cr",) * len(sm.variables)
        return all(b == "cr" for b in margins) if sm.bs == "ti" else "cr" in margins
    if sm.by is not None:
        return sm.bs == "cr" or not model.factor_by.get(sm.by)
    return sm.bs in ("cr", "cr_stable", "tp")


def smooth_kind(model, sm):
    """(kind, number of smoothing parameters) of a formula smooth.

    Kinds: "te"/"ti" (one penalty per margin), "re" (random intercepts, or
    slopes when it reads two columns), "by" (a smooth times a numeric
    variable, or one smooth per level of a factor: one penalty per level
    unless they share one), "fs" (wiggliness and null-space penalties shared
    by all levels), "tp" (an isotropic thin-plate smooth of two columns) and
    "s" for the other one-column smooths.
    """
    if sm.bs in ("te", "ti"):
        return sm.bs, len(sm.variables)
    if sm.by is not None:
        if model.factor_by.get(sm.by) and not sm.share:
            return "by", len(model.re_levels[sm.by])
        return "by", 1
    if sm.bs == "fs":
        return "fs", 2
    if sm.bs == "tp":
        return "tp", 1
    if sm.bs == "re":
        return "re", 1
    return "s", 1


class GamResults:
    """A GAM fitted by :func:`zelvo.gam`.

    Attributes and methods give labelled coefficients, covariance, effective
    degrees of freedom and smoothing parameters (pandas objects), fit
    statistics, residuals, predictions on new data, partial effects, a
    summary with term significance, plots and a basis-dimension check.
    """

    # The smoothing-parameter criterion ("REML" or "ML"); models saved before
    # the choice existed were all fitted by REML.
    method = "REML"

    def __init__(self, fitted, model, family, family_args, *, y, x, weights, offset,
                 offset_arg, index, na_info, method="REML"):
        self.native = fitted
        self.method = method
        self.model = model
        self.family = family
        self.family_args = dict(family_args)
        self._y = np.asarray(y, dtype=np.float64)
        self._x = x
        self._weights = weights
        self._offset = offset
        self._has_offset_arg = offset_arg is not None
        self._index = index
        self.na_info = na_info
        self._setup()

    def _setup(self):
        self.terms = build_terms(self.model, self.native)
        self._family = FittedFamily(self.family, self.native, self.family_args)

    # -- persistence -----------------------------------------------------------------

    def to_bytes(self):
        """The model as the bytes :meth:`save` writes (plain data, checksummed)."""
        return persistence.results_to_bytes(self)

    def __reduce__(self):
        # A pickle holds the saved-model bytes and the function that reads them.
        return (persistence.results_from_bytes, (self.to_bytes(),))

    def save(self, path):
        """Write the model to ``path``; :func:`zelvo.load` reads it back exactly.

        The file is replaced all at once: a save that fails or is interrupted
        leaves any previous file at ``path`` as it was.
        """
        persistence.save_results(self, path)

    @classmethod
    def load(cls, path):
        """Read a model written by :meth:`save`; see :func:`zelvo.load`."""
        return persistence.load_results(path)

    # -- labels --------------------------------------------------------------------------

    @property
    def formula(self):
        return self.model.spec.formula

    @property
    def smooth_terms(self):
        return [t for t in self.terms if t.kind != "parametric"]

    def coef_names(self):
        names = ["Intercept"]
        for t in self.terms:
            if t.kind == "parametric":
                names.append(t.label)
            else:
                names += ["%s.%d" % (t.label, i + 1) for i in range(t.n_coefs)]
        return names

    def penalty_names(self):
        names = []
        for t in self.smooth_terms:
            if len(t.penalties) == 1:
                names.append(t.label)
            else:
                names += ["%s[%d]" % (t.label, i + 1) for i in range(len(t.penalties))]
        return names

    def term(self, name):
        """The TermInfo called ``name`` (a label such as "s(age)", or a variable)."""
        for t in self.terms:
            if t.label == name:
                return t
        matches = [t for t in self.smooth_terms if name in t.variables]
        if len(matches) == 1:
            return matches[0]
        raise KeyError("no term %r; the terms are %s"
                       % (name, ", ".join(t.label for t in self.terms)))

    # -- labelled results -------------------------------------------------------------

    @property
    def coefficients(self):
        return pandas().Series(self.native.beta, index=self.coef_names(), name="coefficient")

    params = coefficients

    @property
    def vcov(self):
        names = self.coef_names()
        return pandas().DataFrame(self.native.vcov(), index=names, columns=names)

    @property
    def sp(self):
        return pandas().Series(getattr(self.native, "lambda"), index=self.penalty_names(),
                               name="sp")

    @property
    def edf(self):
        """Effective degrees of freedom per smooth term."""
        return pandas().Series([self._term_edf(t) for t in self.smooth_terms],
                               index=[t.label for t in self.smooth_terms], name="edf")

    def _term_edf(self, term):
        # A term's entries add up to the trace of its block of A^-1 X'WX (a
        # tensor term's two entries each hold half of it).
        return float(np.sum(self.native.edf_per_term[term.penalties]))

    def _rank_df(self, term, X=None):
        """The rank of a smooth's test: the trace of (2F - FF) over the term's block,
        F = A^-1 X'WX being the map from the working data to the coefficients. It is
        at least the term's edf (tr F) and allows for the smoothing parameter being
        estimated from the same data. Families with their own scale conventions use
        the edf."""
        if self._family.row["criterion"] != "standard":
            return self._term_edf(term)
        if X is None:
            X = self.native.evaluate_lpmatrix(self._x)
        eta = self.linear_predictor
        mu = linkinv(self._family.link, eta)
        W = self._prior_weights() * mu_eta(self._family.link, eta) ** 2 / self._family.variance(mu)
        phi = self.scale if self._family.scale_estimated else 1.0
        F = (self.native.vcov() / phi) @ ((X.T * W) @ X)
        sl = term.coef_slice
        return float(2.0 * np.trace(F[sl, sl]) - np.sum(F[sl, :] * F[:, sl].T))

    @property
    def edf_total(self):
        return self.native.edf_total

    @property
    def scale(self):
        return self.native.scale

    @property
    def nobs(self):
        return self.native.n

    @property
    def reml(self):
        """The REML criterion at the fit (negative log restricted likelihood); NaN for an ML fit."""
        return self.native.reml_value if self.method == "REML" else float("nan")

    @property
    def ml(self):
        """The ML criterion at the fit (negative log marginal likelihood); NaN for a REML fit."""
        return self.native.reml_value if self.method == "ML" else float("nan")

    @property
    def converged(self):
        return self.native.converged

    @property
    def residual_df(self):
        return self.nobs - self.edf_total

    # -- fitted values, deviance, residuals ---------------------------------------

    def _prior_weights(self):
        return np.ones_like(self._y) if self._weights is None else self._weights

    @property
    def linear_predictor(self):
        eta = self.native.predict(self._x)
        return eta if self._offset is None else eta + self._offset

    @property
    def fitted_values(self):
        mu = linkinv(self._family.link, self.linear_predictor)
        return pandas().Series(mu, index=self._index, name="fitted")

    @property
    def family_parameters(self):
        """The family's parameters on their natural scale, as a DataFrame.

        One row per parameter (negbin "theta"; tdist "nu", "sigma2"; tweedie
        "p", "phi"; ocat the cut points "cut_1" (fixed at -1) ... "cut_{R-1}";
        quantile "tau", "sigma", "lambda"), with columns "estimate",
        "std_error" and "estimated". The standard error comes from the
        observed information of the log-likelihood in the family's shape
        coordinates with the fitted means held fixed (negbin, tdist,
        tweedie); it is NaN where none is available: for the ocat cut
        points, which move with the intercept so that this information
        would understate their uncertainty, and for the quantile family,
        whose tau is given and whose sigma and lambda are chosen before the
        fit, not estimated by it. Empty for the standard families.
        """
        fam = self._family
        names = list(fam.parameters)
        se = np.full(len(names), np.nan)
        if len(names) and fam.row["criterion"] == "shape_aware":
            got = fam.standard_errors(self._y, self._fitted_mean(), self._prior_weights())
            if got is not None:
                se = got
        # The ocat cut points share one registry entry ("cut"); cut_1 is fixed at -1.
        flags = {p["name"]: p["estimated"] for p in fam.row["reported"]}
        estimated = [name != "cut_1" and flags.get(name, flags.get("cut", False)) for name in names]
        return pandas().DataFrame({"estimate": fam.params, "std_error": se, "estimated": estimated},
                                  index=pandas().Index(names, name="parameter"))

    def _fitted_mean(self):
        return linkinv(self._family.link, self.linear_predictor)

    @property
    def deviance(self):
        """sum w d(y, mu): the unit deviance of the family (ocat: -2 log P(y); the
        quantile family: its loss, unweighted as in the fit)."""
        return self._family.deviance(self._y, self._fitted_mean(), self._prior_weights())

    @property
    def null_deviance(self):
        """The deviance of the intercept-only model (with the offset)."""
        offset = np.zeros_like(self._y) if self._offset is None else self._offset
        return self._family.null_deviance(self._y, self._prior_weights(), offset)

    @property
    def deviance_explained(self):
        return 1.0 - self.deviance / self.null_deviance

    @property
    def loglik(self):
        """Log-likelihood at the fitted values; None for the families without a
        likelihood (quasipoisson, quasibinomial and the quantile loss)."""
        return self._family.loglik(self._y, self._fitted_mean(), self._prior_weights(), self.scale)

    @property
    def aic(self):
        """-2 log-likelihood + 2 (edf + estimated dispersion and shape parameters).

        The count adds 1 for an estimated scale (gaussian, gamma,
        inverse_gaussian) and one per fitted shape parameter (negbin 1, tdist
        2, tweedie 2, ocat R - 2). None for the families without a likelihood
        (quasi families and the quantile loss): the AIC is not defined there.
        """
        ll = self.loglik
        if ll is None:
            return None
        extra = (1.0 if self._family.row["scale"] == "estimated" else 0.0) + len(self.native.shape_params)
        return -2.0 * ll + 2.0 * (self.edf_total + extra)

    @property
    def share_below(self):
        """Quantile fits: the share of responses below the fitted quantile (compare with tau)."""
        if not self._family.is_quantile:
            raise ValueError("share_below is defined for quantile fits; this is a %s fit" % self.family)
        return float(np.mean(self._y < self.linear_predictor))

    def share_below_by_bin(self, variable=None, bins=10):
        """Quantile fits: the share of responses below the fitted quantile in
        ``bins`` bins of equal counts along ``variable`` (by default the first
        smooth's covariate; the linear predictor when there is none).

        A DataFrame with one row per bin: its "lower" and "upper" ends, "rows",
        "share_below" and the binomial standard error sqrt(tau (1 - tau) / rows)
        ("se"). A well calibrated curve has every share within about two
        standard errors of tau; a run of bins above or below shows where the
        curve is too high or too low.
        """
        if not self._family.is_quantile:
            raise ValueError("share_below_by_bin is defined for quantile fits; this is a %s fit" % self.family)
        if isinstance(bins, bool) or not isinstance(bins, (int, np.integer)) or bins < 1:
            raise ValueError("bins must be a positive integer; got %r" % (bins,))
        values, _ = self._binning_values(variable)
        below = self._y < self.linear_predictor
        order = np.argsort(values, kind="stable")
        tau = self._family.parameters["tau"]
        rows = []
        for part in np.array_split(order, min(int(bins), max(len(order), 1))):
            if not len(part):
                continue
            share = float(np.mean(below[part]))
            rows.append({"lower": float(values[part[0]]), "upper": float(values[part[-1]]),
                         "rows": len(part), "share_below": share,
                         "se": float(np.sqrt(tau * (1.0 - tau) / len(part)))})
        return pandas().DataFrame(rows, columns=["lower", "upper", "rows", "share_below", "se"])

    def _binning_values(self, variable):
        """(values, name) of the variable the quantile checks bin along."""
        if variable is None:
            smooths = [t for t in self.smooth_terms if t.kind != "re"]
            if not smooths:
                return self.linear_predictor, "linear predictor"
            variable = smooths[0].variables[0]
        for t in self.terms:
            for var, c in zip(t.variables, t.native_cols):
                if var == variable and t.kind not in ("re", "parametric"):
                    return self._x[:, c], variable
        raise ValueError("variable must be the covariate of a smooth term (%s); got %r"
                         % (", ".join(sorted({v for t in self.smooth_terms for v in t.variables})), variable))

    def resid(self, kind=None):
        """Residuals: "deviance", "pearson", "response" or "working"; by default
        deviance residuals, and for quantile fits response residuals.

        Response residuals are y - mu (quantile fits: y minus the fitted
        quantile). Deviance residuals are sign(y - mu) sqrt(w d), Pearson
        residuals (y - mu) sqrt(w / V(mu)); the quantile family has neither
        (its loss is not zero at a zero residual, and it has no variance
        function). Ordered categorical fits diagnose on the category scale:
        the response residual is the observed category minus its expected
        value under the fitted probabilities, the Pearson residual divides it
        by the category's standard deviation, and the deviance residual is
        sqrt(-2 w log P(y)) with the sign of the response residual. Working
        residuals are (y - mu) / (dmu/deta); for ocat, the working residuals
        of its Newton fit on the latent scale, -g/h with g and h the first two
        derivatives of -2 log P(y) in eta (they feed the partial residuals).
        """
        if kind is None:
            kind = "response" if self._family.is_quantile else "deviance"
        if kind not in RESID_KINDS:
            raise ValueError("kind must be one of %s; got %r" % (", ".join(RESID_KINDS), kind))
        mu = self._fitted_mean()
        if kind == "working" and not self._family.is_ordinal:
            values = (self._y - mu) / mu_eta(self._family.link, self.linear_predictor)
        else:
            values = self._family.residuals(kind, self._y, mu, self._prior_weights())
        return pandas().Series(values, index=self._index, name=kind + " residual")

    # -- prediction --------------------------------------------------------------------

    def _new_x(self, data, what="data"):
        frame = as_frame(data, what)
        self.model.check_columns(frame, self.model.predictor_variables(), what)
        return frame, self.model.native_x(frame)

    def _new_offset(self, frame, offset):
        total = self.model.offset(frame)
        if offset is not None:
            offset = np.asarray(offset, dtype=np.float64)
            if offset.shape != (len(frame),):
                raise ValueError("offset must have one value per row (%d); got shape %s"
                                 % (len(frame), offset.shape))
            total = offset if total is None else total + offset
        return total

    def predict(self, data, scale="response", interval=None, offset=None, kind="confidence",
                n_draws=None, seed=0):
        """Predictions at new data as a DataFrame.

        Columns: "fit", and "lower" and "upper" when ``interval`` is a level
        such as 0.95. For ocat fits, ``scale="probabilities"`` gives instead
        one column "P(y=k)" per category (``interval`` is not used). With ``kind="confidence"`` (the default) the bounds are
        those of the mean (Wald, on the link scale and mapped through the
        inverse link). With ``kind="prediction"`` they bound a new
        observation: for the Gaussian family fit -/+ z sqrt(se^2 + scale);
        for the other families quantiles of ``n_draws`` (default 2000)
        simulated observations, each drawn from the family's distribution
        at a mean from the coefficients' posterior (``seed`` makes them
        repeatable); quasi families are refused. Offset terms of the formula
        are evaluated from ``data``; an ``offset`` given to :func:`gam` as an
        array is not, so pass it here. Rows outside the covariate range of
        the fit draw one warning per call naming the columns.
        """
        from zelvo import simulation

        if scale not in PREDICT_SCALES:
            raise ValueError("scale must be 'response', 'link' or 'probabilities'; got %r" % (scale,))
        if scale == "probabilities" and not self._family.is_ordinal:
            raise ValueError("scale='probabilities' is for ocat fits (one column per category); this is "
                             "a %s fit: use 'response' or 'link'" % self.family)
        if kind not in PREDICT_KINDS:
            raise ValueError("kind must be 'confidence' (the interval of the mean) or 'prediction' "
                             "(the interval of a new observation); got %r" % (kind,))
        if kind == "prediction":
            if scale != "response":
                raise ValueError("kind='prediction' bounds new observations, which are on the "
                                 "response scale; use scale='response' (got %r)" % (scale,))
            simulation.check_simulable(self)
            if n_draws is not None:
                simulation.check_draws(n_draws)
        frame, x = self._new_x(data)
        warn_out_of_range(self, x)
        off = self._new_offset(frame, offset)
        if scale == "probabilities":
            eta = self.native.predict(x) if off is None else self.native.predict(x) + off
            return self._category_frame(eta, frame.index)
        level = 0.95 if interval is None else interval
        if kind == "prediction":
            mean = self.native.predict_ci(x, level, "link")[0]
            mean = linkinv(self._family.link, mean if off is None else mean + off)
            lo, hi = simulation.prediction_interval(self, x, off, level, n_draws, seed)
            return pandas().DataFrame({"fit": mean, "lower": lo, "upper": hi}, index=frame.index)
        mean, lo, hi = self.native.predict_ci(x, level, "link")
        if off is not None:
            mean, lo, hi = mean + off, lo + off, hi + off
        if scale == "response":
            mean, lo, hi = (linkinv(self._family.link, v) for v in (mean, lo, hi))
        out = {"fit": mean}
        if interval is not None:
            out["lower"], out["upper"] = lo, hi
        return pandas().DataFrame(out, index=frame.index)

    def _category_frame(self, eta, index):
        probs = self._family.category_probabilities(eta)
        columns = ["P(y=%d)" % (k + 1) for k in range(probs.shape[1])]
        return pandas().DataFrame(probs, index=index, columns=columns)

    def contrast(self, data_a, data_b, level=0.95):
        """Differences of the linear predictor between two data sets, with Wald bands.

        One of the two may have a single row; it is compared with every row
        of the other. Offsets cancel and are not used.
        """
        _, xa = self._new_x(data_a, "data_a")
        frame_b, xb = self._new_x(data_b, "data_b")
        diff, lo, hi = self.native.predict_diff(xa, xb, level)
        index = frame_b.index if len(frame_b) == len(diff) else None
        return pandas().DataFrame({"difference": diff, "lower": lo, "upper": hi}, index=index)

    # -- partial effects -------------------------------------------------------------

    def _base_x(self, rows):
        """Rows of native x at typical values (only a term's own columns matter)."""
        base = np.nanmedian(self._x, axis=0) if self._x.shape[1] else np.zeros(0)
        return np.tile(base, (rows, 1))

    def _term_values(self, term, x, level):
        X = self.native.evaluate_lpmatrix(np.ascontiguousarray(x))[:, term.coef_slice]
        beta = self.native.beta[term.coef_slice]
        V = self.native.vcov()[term.coef_slice, term.coef_slice]
        fit = X @ beta
        se = np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", X, V, X), 0.0))
        z = statistics.NormalDist().inv_cdf((1.0 + level) / 2.0)
        return fit, se, fit - z * se, fit + z * se

    def partial_effect(self, term, n=None, level=0.95):
        """A smooth's contribution to the linear predictor on a grid, with its band.

        ``term`` is a label ("s(age)") or a variable name. Returns a DataFrame
        with the term's variables, "effect", "se", "lower" and "upper": ``n``
        points over the observed range (an n x n grid for a tensor product),
        or one row per level for a random effect.
        """
        t = self.term(term) if isinstance(term, str) else term
        if t.kind == "parametric":
            raise ValueError("%s is a parametric coefficient, not a smooth" % t.label)
        pd = pandas()
        if t.kind == "re":
            levels = self.model.re_levels[t.variables[0]]
            x = self._base_x(len(levels))
            x[:, t.native_cols[0]] = np.arange(len(levels), dtype=np.float64)
            if len(t.native_cols) == 2:  # random slopes: the effect of z = 1 per level
                x[:, t.native_cols[1]] = 1.0
            grid = {t.variables[0]: levels}
        elif t.kind == "s" or (t.kind == "by" and not self.model.factor_by.get(t.variables[-1])):
            g = self._smooth_grid(t, n or SMOOTH_GRID)
            x = self._base_x(len(g))
            x[:, t.native_cols[0]] = g
            if t.kind == "by":  # a varying coefficient: f(x) at z = 1
                x[:, t.native_cols[1]] = 1.0
            grid = {t.variables[0]: g}
        elif t.kind in ("by", "fs"):  # one curve per level of the factor
            group = t.variables[-1]
            levels = self.model.re_levels[group]
            g = self._smooth_grid(t, n or SMOOTH_GRID)
            x = self._base_x(len(g) * len(levels))
            x[:, t.native_cols[0]] = np.tile(g, len(levels))
            x[:, t.native_cols[1]] = np.repeat(np.arange(len(levels), dtype=np.float64), len(g))
            grid = {t.variables[0]: np.tile(g, len(levels)),
                    group: np.repeat(np.array(levels, dtype=object), len(g))}
        else:
            m = n or (TE_GRID if len(t.native_cols) == 2 else TE3_GRID)
            axes = [self._smooth_grid(t, m, j) for j in range(len(t.native_cols))]
            mesh = np.meshgrid(*axes, indexing="xy")
            x = self._base_x(mesh[0].size)
            grid = {}
            for j, c in enumerate(t.native_cols):
                x[:, c] = mesh[j].ravel()
                grid[t.variables[j]] = mesh[j].ravel()
        fit, se, lo, hi = self._term_values(t, x, level)
        out = pd.DataFrame(grid)
        out["effect"], out["se"], out["lower"], out["upper"] = fit, se, lo, hi
        return out

    def _smooth_grid(self, term, count, j=0):
        """count points of margin j: over its period for a cyclic smooth given one, else
        over the observed range."""
        period = term.period
        if term.kind in ("te", "ti"):
            period = period[j] if period is not None else None
        if period is not None:
            return np.linspace(period[0], period[1], count)
        vals = self._x[:, term.native_cols[j]]
        return np.linspace(vals.min(), vals.max(), count)

    def partial_residuals(self, term):
        """Working residuals plus the term's fitted contribution, at the training rows."""
        t = self.term(term) if isinstance(term, str) else term
        X = self.native.evaluate_lpmatrix(self._x)[:, t.coef_slice]
        return self.resid("working").to_numpy() + X @ self.native.beta[t.coef_slice]

    # -- summaries, plots, checks -------------------------------------------------------

    def summary(self):
        """Term significance and fit statistics (prints as text, shows as HTML)."""
        from zelvo.summary import Summary

        return Summary(self)

    def plot(self, terms=None, path=None, **kwargs):
        """Partial effects of the smooths; see :func:`zelvo.plotting.plot_terms`."""
        from zelvo.plotting import plot_terms

        return plot_terms(self, terms=terms, path=path, **kwargs)

    def plot_diagnostics(self, path=None, **kwargs):
        """The four residual panels; see :func:`zelvo.plotting.plot_diagnostics`."""
        from zelvo.plotting import plot_diagnostics

        return plot_diagnostics(self, path=path, **kwargs)

    def check_k(self, n_perm=400, seed=0):
        """Basis-dimension check; see :func:`zelvo.checks.check_k`."""
        from zelvo.checks import check_k

        return check_k(self, n_perm=n_perm, seed=seed)

    # -- comparison, simulation, random effects ----------------------------------------

    @property
    def bic(self):
        """-2 log-likelihood + log(n) k, k the count of the AIC; NaN without a likelihood."""
        from zelvo.comparison import bic

        return bic(self)

    @property
    def aic_corrected(self):
        """AIC with the edf corrected for smoothing-parameter uncertainty; see
        :func:`zelvo.comparison.corrected_edf`. NaN where it is not available."""
        from zelvo.comparison import corrected_aic

        return corrected_aic(self)

    def anova(self):
        """Wald tests of each formula term; see :func:`zelvo.comparison.term_tests`."""
        from zelvo.comparison import term_tests

        return term_tests(self)

    def posterior_draws(self, n_draws, seed=None):
        """Coefficient draws from their normal posterior, one row per draw (DataFrame)."""
        from zelvo import simulation

        n_draws = simulation.check_draws(n_draws)
        draws = simulation.posterior_coefficients(self, n_draws, np.random.default_rng(seed))
        return pandas().DataFrame(draws, columns=self.coef_names())

    def simulate(self, n_draws, data=None, seed=None, offset=None):
        """New observations from the posterior predictive: an (n rows, n_draws) array.

        Each column takes one coefficient draw from the posterior and one
        response per row from the family's distribution at that mean (with
        the fitted scale and shape). ``data`` defaults to the training rows
        (and their offset).
        """
        from zelvo import simulation

        n_draws = simulation.check_draws(n_draws)
        simulation.check_simulable(self)
        if data is None:
            x, off = self._x, self._offset
        else:
            frame, x = self._new_x(data)
            warn_out_of_range(self, x)
            off = self._new_offset(frame, offset)
        return simulation.simulate_rows(self, x, off, n_draws, np.random.default_rng(seed))

    def variance_components(self, level=0.95):
        """Variance of each random-effect term (scale / lambda) with an interval, and the scale.

        See :mod:`zelvo.random_effects`.
        """
        from zelvo.random_effects import variance_components

        return variance_components(self, level)

    def random_effects(self, level=0.95):
        """Estimate, standard error and interval per level of each random-effect term."""
        from zelvo.random_effects import random_effects

        return random_effects(self, level)

    def concurvity(self):
        """Per smooth, the share the other terms can reproduce; see :mod:`zelvo.concurvity`."""
        from zelvo.concurvity import concurvity

        return concurvity(self)

    def __repr__(self):
        buf = io.StringIO()
        buf.write("<GamResults %s, family=%s (%s link)\n" % (self.formula, self.family,
                                                            self._family.link))
        buf.write("  n=%d, edf=%.2f, scale=%.4g, %s=%.4f, converged=%s"
                  % (self.nobs, self.edf_total, self.scale, self.method, self.native.reml_value,
                     self.converged))
        if self.na_info["dropped"]:
            buf.write(", %d rows with missing values dropped" % self.na_info["dropped"])
        buf.write(">")
        return buf.getvalue()


def warn_out_of_range(results, x):
    """One warning naming each smooth covariate of x outside the fitted range, and how far.

    A cyclic smooth is not extrapolated: a value outside its period is mapped
    into it by whole periods, so its covariate is never reported for it.
    """
    seen, parts = set(), []
    for t in results.smooth_terms:
        if t.kind == "re":
            continue
        cyclic = getattr(t, "cyclic", ()) or (False,) * len(t.variables)
        for var, c, periodic in zip(t.variables, t.native_cols, cyclic):
            if periodic or var in seen or len(x) == 0:
                continue
            seen.add(var)
            lo, hi = np.nanmin(results._x[:, c]), np.nanmax(results._x[:, c])
            new_lo, new_hi = np.nanmin(x[:, c]), np.nanmax(x[:, c])
            if new_lo < lo:
                parts.append("%r down to %.6g (%.3g below the fitted minimum %.6g)"
                             % (var, new_lo, lo - new_lo, lo))
            if new_hi > hi:
                parts.append("%r up to %.6g (%.3g above the fitted maximum %.6g)"
                             % (var, new_hi, new_hi - hi, hi))
    if parts:
        warnings.warn("predicting outside the range the model was fitted on: %s; the smooths "
                      "are extrapolated there" % "; ".join(parts), UserWarning,
                      stacklevel=3)
