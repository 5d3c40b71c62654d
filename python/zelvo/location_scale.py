"""Location-scale GAMs: a smooth model of the mean and one of the spread.

``zelvo.gam(["y ~ s(x, k=20)", "~ s(x)"], data, family="gaussian_ls")`` fits
y ~ N(mu(x), sigma(x)^2) with mu = eta_1 (the first formula, which names
the response) and sigma = exp(eta_2) + sigma_floor (the second formula,
without a response). sigma_floor is 1e-6 times the standard deviation of y:
it keeps sigma away from zero without changing it wherever the data have
real spread. Both predictors are fitted jointly; their smoothing parameters
are chosen together by REML.

:class:`LocationScaleResults` gives the mean and the standard deviation
with confidence bands, prediction intervals for new observations that use
the fitted sigma(x), a summary in one block per predictor, the smooths of
both predictors, diagnostics on standardised residuals, and save/load.
"""

import statistics

import numpy as np

import zelvo._zelvo_native as native
from zelvo.family import ROWS
from zelvo.frame import ModelFrame, NA_ACTIONS, as_frame, pandas
from zelvo.results import GamResults, build_terms, has_free_directions, smooth_kind

# The linear predictors, in order: their names in labels and their titles.
PREDICTOR_NAMES = ("mean", "log_sd")
PREDICTOR_TITLES = ("Mean (identity link)",
                    "Standard deviation (log link: sd = exp(eta) + floor)")
INTERVALS = (None, "confidence", "prediction")


def _normal_quantile(level):
    if not 0.0 < level < 1.0:
        raise ValueError("level must be in (0, 1); got %r" % (level,))
    return statistics.NormalDist().inv_cdf((1.0 + level) / 2.0)


def split_formulas(formulas, family):
    """(mean formula, scale formula written with the response) after the checks."""
    count = ROWS[family]["num_predictors"]
    if len(formulas) != count:
        raise ValueError("family %r takes a list of %d formulas (the mean with the response, then "
                         "the standard deviation without one, e.g. ['y ~ s(x)', '~ s(x)']); "
                         "got %d" % (family, count, len(formulas)))
    for i, f in enumerate(formulas):
        if not isinstance(f, str):
            raise TypeError("formula %d must be a str like '~ s(x)'; got %s"
                            % (i + 1, type(f).__name__))
    head, sep, tail = formulas[1].partition("~")
    if not sep:
        raise ValueError("the formula of the standard deviation must read '~ terms'; got %r"
                         % formulas[1])
    if head.strip():
        raise ValueError("the formula of the standard deviation must have no response (the "
                         "response comes from the first formula): write %r; got %r"
                         % ("~" + tail, formulas[1]))
    first = ModelFrame(formulas[0])
    return [first, ModelFrame("%s ~ %s" % (first.spec.response, tail.strip()))]


def _shifted(terms, by):
    """Native terms with their column indices moved by ``by`` (the x blocks sit side by side)."""
    out = []
    for term in terms:
        cols = term[0]
        moved = tuple(c + by for c in cols) if isinstance(cols, tuple) else cols + by
        out.append((moved,) + tuple(term[1:]))
    return out


def gam_ls(formulas, data, family, weights, na_action, sp, method, select, family_args):
    """The ``zelvo.gam`` path of a family with several linear predictors."""
    from zelvo.model import _check_weights_sign, _column_or_array, _is_dask_frame, native_terms

    if family_args:
        raise TypeError("family %r takes no family arguments; got %s"
                        % (family, ", ".join(sorted(family_args))))
    if method != "REML":
        raise ValueError("family %r chooses its smoothing parameters by REML; got method=%r"
                         % (family, method))
    if na_action not in NA_ACTIONS:
        raise ValueError("na_action must be 'raise' or 'drop'; got %r" % (na_action,))
    models = split_formulas(list(formulas), family)
    for m in models:
        m.select = bool(select)
    if _is_dask_frame(data):
        raise ValueError("family %r needs a pandas DataFrame or a dict of arrays" % family)
    frame = as_frame(data)
    weights_arr = _column_or_array(frame, weights, "weights")
    _check_weights_sign(weights_arr)
    for m in models:
        m.check_columns(frame, m.response_variables() + m.predictor_variables()
                        + ([weights] if isinstance(weights, str) else []))
        if m.spec.offsets:
            raise ValueError("family %r takes no offset() term; got %r" % (family, m.spec.formula))
    frame, weights_arr, na_info = _drop_missing(models, frame, weights_arr, na_action)
    y = models[0].response(frame)
    xs, terms = [], []
    for m in models:
        m.learn(frame)
        xs.append(m.native_x(frame))
        listed = native_terms(m)
        if not listed:
            raise ValueError("the formula %r has no terms besides the intercept; give at least "
                             "one term, such as s(x)" % (m.spec.formula,))
        terms.append(_shifted(listed, sum(x.shape[1] for x in xs[:-1])))
    x = np.ascontiguousarray(np.column_stack(xs) if xs else np.zeros((len(frame), 0)))
    extra = {"select": True} if select else {}
    if sp is not None:
        extra["sp"] = np.asarray(sp, dtype=np.float64)
    fitted = native.fit_additive(family, x, y, terms, weights_arr, **extra)
    return LocationScaleResults(fitted, models, family, list(formulas), y=y, x=x,
                                weights=weights_arr, index=frame.index, na_info=na_info)


def _drop_missing(models, frame, weights, na_action):
    from zelvo.model import drop_missing_rows

    columns = []
    for m in models:
        for c in m.response_variables() + m.predictor_variables():
            if c not in columns:
                columns.append(c)
    frame, weights, _, na_info = drop_missing_rows(frame, columns, weights, None, na_action)
    return frame, weights, na_info


def num_penalties(model):
    """Smoothing parameters of a model frame's smooths (as the native design counts them)."""
    total = 0
    for sm in model.spec.smooths:
        n = smooth_kind(model, sm)[1]
        if model.select and has_free_directions(model, sm):
            n += 1
        total += n
    return total


class _NativeBlock:
    """One linear predictor of a native fit, seen as a fit of its own."""

    def __init__(self, fitted, k, coef_range, penalties, columns, total_columns):
        self._fitted = fitted
        self.k = k
        # The predictor reads its own columns of the joint x (the x blocks of
        # the formulas side by side).
        self._columns = columns
        self._total_columns = total_columns
        self.coef_slice = slice(*coef_range)
        self.beta = np.asarray(fitted.beta)[self.coef_slice]
        self._vcov = fitted.vcov()[self.coef_slice, self.coef_slice]
        self.rho = np.asarray(fitted.rho)[penalties]
        self.edf_per_term = np.asarray(fitted.edf_per_term)[penalties]
        self.sp = np.asarray(getattr(fitted, "lambda"))[penalties]

    def vcov(self):
        return self._vcov

    def evaluate_lpmatrix(self, x):
        x = np.asarray(x, dtype=np.float64)
        joint = np.zeros((x.shape[0], self._total_columns))
        joint[:, self._columns] = x
        return self._fitted.predictor_lpmatrix(joint, self.k)

    def term_col_ranges(self):
        return self._fitted.predictor_term_col_ranges(self.k)


class PredictorView:
    """One linear predictor of a location-scale fit: its terms, coefficients and
    partial effects, with the methods of :class:`GamResults` that read only them."""

    term = GamResults.term
    coef_names = GamResults.coef_names
    penalty_names = GamResults.penalty_names
    partial_effect = GamResults.partial_effect
    _smooth_grid = GamResults._smooth_grid
    _base_x = GamResults._base_x
    _term_values = GamResults._term_values
    _term_edf = GamResults._term_edf
    smooth_terms = GamResults.smooth_terms

    def __init__(self, name, title, model, block, x):
        self.name = name
        self.title = title
        self.model = model
        self.native = block
        self._x = x
        self.terms = build_terms(model, block)

    @property
    def formula(self):
        return self.model.spec.formula


class LocationScaleResults:
    """A Gaussian location-scale GAM fitted by :func:`zelvo.gam`."""

    def __init__(self, fitted, models, family, formulas, *, y, x, weights, index, na_info):
        self.native = fitted
        self.models = models
        self.family = family
        self.formulas = list(formulas)
        self._y = np.asarray(y, dtype=np.float64)
        self._x = x
        self._weights = weights
        self._index = index
        self.na_info = na_info
        self._setup()

    def _setup(self):
        ranges = self.native.predictor_coef_ranges()
        if len(ranges) != len(self.models):
            raise ValueError("the native model has %d linear predictors, the formulas %d"
                             % (len(ranges), len(self.models)))
        self.predictors = []
        col = pen = 0
        for k, (m, rng) in enumerate(zip(self.models, ranges)):
            width, count = len(m.native_columns), num_penalties(m)
            block = _NativeBlock(self.native, k, rng, slice(pen, pen + count),
                                 slice(col, col + width), self._x.shape[1])
            self.predictors.append(PredictorView(PREDICTOR_NAMES[k], PREDICTOR_TITLES[k], m, block,
                                                 self._x[:, col:col + width]))
            col += width
            pen += count
        if pen != len(self.native.rho) or col != self._x.shape[1]:
            raise ValueError("the formulas account for %d smoothing parameters and %d x columns; "
                             "the native model has %d and %d"
                             % (pen, col, len(self.native.rho), self._x.shape[1]))

    # -- persistence ---------------------------------------------------------------------

    def to_bytes(self):
        from zelvo import persistence

        return persistence.location_scale_to_bytes(self)

    def __reduce__(self):
        from zelvo import persistence

        return (persistence.results_from_bytes, (self.to_bytes(),))

    def save(self, path):
        """Write the model to ``path``; :func:`zelvo.load` reads it back exactly."""
        from zelvo import savefile

        savefile.write_atomic(path, self.to_bytes())

    # -- fit statistics ------------------------------------------------------------------

    @property
    def sigma_floor(self):
        return float(self.native.shape_params[0])

    @property
    def nobs(self):
        return int(self.native.n)

    @property
    def converged(self):
        return bool(self.native.converged)

    @property
    def reml(self):
        return float(self.native.reml_value)

    @property
    def edf_total(self):
        return float(self.native.edf_total)

    @property
    def coefficients(self):
        names = ["%s:%s" % (p.name, c) for p in self.predictors for c in p.coef_names()]
        return pandas().Series(self.native.beta, index=names, name="coefficient")

    @property
    def vcov(self):
        names = list(self.coefficients.index)
        return pandas().DataFrame(self.native.vcov(), index=names, columns=names)

    @property
    def sp(self):
        names = ["%s:%s" % (p.name, n) for p in self.predictors for n in p.penalty_names()]
        return pandas().Series(getattr(self.native, "lambda"), index=names, name="sp")

    @property
    def edf(self):
        labels, values = [], []
        for p in self.predictors:
            for t in p.smooth_terms:
                labels.append("%s:%s" % (p.name, t.label))
                values.append(p._term_edf(t))
        return pandas().Series(values, index=labels, name="edf")

    def _weights_or_ones(self):
        return np.ones(self.nobs) if self._weights is None else self._weights

    def _training_etas(self):
        return [p.native.evaluate_lpmatrix(p._x) @ p.native.beta for p in self.predictors]

    def _sigma(self, eta2):
        return np.exp(eta2) + self.sigma_floor

    @property
    def fitted_values(self):
        """The fitted mean and standard deviation at the training rows."""
        eta = self._training_etas()
        return pandas().DataFrame({"mean": eta[0], "sd": self._sigma(eta[1])}, index=self._index)

    @property
    def loglik(self):
        """sum_i w_i log N(y_i; mu_i, sd_i^2) at the fitted values."""
        eta = self._training_etas()
        sd = self._sigma(eta[1])
        z = (self._y - eta[0]) / sd
        return float(np.sum(self._weights_or_ones()
                            * (-0.5 * z * z - np.log(sd) - 0.5 * np.log(2.0 * np.pi))))

    @property
    def aic(self):
        return -2.0 * self.loglik + 2.0 * self.edf_total

    def resid(self, kind="standardized"):
        """Residuals at the training rows: "standardized" (y - mean) / sd, or "response" y - mean."""
        fv = self.fitted_values
        r = self._y - fv["mean"].to_numpy()
        if kind == "standardized":
            r = r / fv["sd"].to_numpy()
        elif kind != "response":
            raise ValueError("kind must be 'standardized' or 'response'; got %r" % (kind,))
        return pandas().Series(r, index=self._index, name=kind + " residual")

    # -- prediction ----------------------------------------------------------------------

    def _new_lp(self, data):
        """(index, [(eta, se) per predictor]) at new data (the training rows when None)."""
        if data is None:
            xs, index = [p._x for p in self.predictors], self._index
        else:
            frame = as_frame(data, "data")
            xs = []
            for p in self.predictors:
                p.model.check_columns(frame, p.model.predictor_variables(), "data")
                xs.append(p.model.native_x(frame))
            index = frame.index
        out = []
        for p, x in zip(self.predictors, xs):
            X = p.native.evaluate_lpmatrix(x)
            eta = X @ p.native.beta
            se = np.sqrt(np.maximum(np.einsum("ij,jk,ik->i", X, p.native.vcov(), X), 0.0))
            out.append((eta, se))
        return index, out

    def predict(self, data=None, interval=None, level=0.95):
        """The mean and the standard deviation at ``data`` (default: the training rows).

        Returns a DataFrame with "mean" and "sd". ``interval="confidence"``
        adds pointwise bands for both curves ("mean_lower", "mean_upper",
        "sd_lower", "sd_upper"; the sd band is the band of its linear
        predictor mapped through the link). ``interval="prediction"`` adds
        "lower" and "upper", the interval that holds a new observation at
        that x with probability ``level``: mean -/+ z sqrt(sd^2 + se(mean)^2).
        """
        if interval not in INTERVALS:
            raise ValueError("interval must be None, 'confidence' or 'prediction'; got %r"
                             % (interval,))
        z = _normal_quantile(level)
        index, ((eta1, se1), (eta2, se2)) = self._new_lp(data)
        sd = self._sigma(eta2)
        out = pandas().DataFrame({"mean": eta1, "sd": sd}, index=index)
        if interval == "confidence":
            out["mean_lower"], out["mean_upper"] = eta1 - z * se1, eta1 + z * se1
            out["sd_lower"], out["sd_upper"] = self._sigma(eta2 - z * se2), self._sigma(eta2 + z * se2)
        elif interval == "prediction":
            half = z * np.sqrt(sd * sd + se1 * se1)
            out["lower"], out["upper"] = eta1 - half, eta1 + half
        return out

    def partial_effect(self, predictor, term, n=None, level=0.95):
        """A smooth of one linear predictor ("mean" or "log_sd") on a grid, with its band."""
        return self.predictor(predictor).partial_effect(term, n=n, level=level)

    def predictor(self, name):
        for p in self.predictors:
            if p.name == name:
                return p
        raise KeyError("no linear predictor %r; they are %s"
                       % (name, ", ".join(p.name for p in self.predictors)))

    # -- summaries and plots ---------------------------------------------------------------

    def summary(self):
        """One block per linear predictor and the fit statistics (prints as text)."""
        return LocationScaleSummary(self)

    def plot(self, path=None, level=0.95, columns=None, rug=True):
        """The smooths of every linear predictor, the mean's first; returns the Figure."""
        from zelvo.plotting import plot_predictor_terms

        return plot_predictor_terms(self.predictors, path=path, level=level, columns=columns,
                                    rug=rug)

    def plot_diagnostics(self, path=None):
        """Standardised residuals (y - mean) / sd: Q-Q plot, against the fitted mean,
        their absolute values against the fitted sd, and the response against the
        fitted mean with the 95% prediction interval."""
        from zelvo.plotting import plot_location_scale_diagnostics

        return plot_location_scale_diagnostics(self, path=path)


class LocationScaleSummary:
    """Tables per linear predictor: its intercept and parametric coefficients,
    and its smooth terms (k, edf, smoothing parameter, Wald test)."""

    def __init__(self, results):
        from zelvo.inference import coefficient_tests, smooth_wald_test

        pd = pandas()
        self.results = results
        self.blocks = []
        for p in results.predictors:
            beta, V = p.native.beta, p.native.vcov()
            names = p.coef_names()
            idx = [0] + [t.coef_range[0] for t in p.terms if t.kind == "parametric"]
            se = np.sqrt(np.maximum(np.diag(V)[idx], 0.0))
            stat, pv = coefficient_tests(beta[idx], se, None)
            param = pd.DataFrame({"estimate": beta[idx], "std_error": se, "z": stat,
                                  "p_value": pv}, index=[names[i] for i in idx])
            X = p.native.evaluate_lpmatrix(p._x)
            rows = []
            for t in p.smooth_terms:
                sl = t.coef_slice
                edf = p._term_edf(t)
                chi, ref_df, pv = smooth_wald_test(beta[sl], V[sl, sl], X[:, sl], edf, None)
                rows.append({"term": t.label, "k": t.basis_dim, "edf": edf,
                             "sp": float(np.prod(p.native.sp[t.penalties]) ** (1.0 / max(len(t.penalties), 1))),
                             "ref_df": ref_df, "statistic": chi, "p_value": pv})
            smooth = pd.DataFrame(rows, columns=["term", "k", "edf", "sp", "ref_df", "statistic",
                                                 "p_value"]).set_index("term")
            self.blocks.append((p, param, smooth))

    def __str__(self):
        from zelvo.summary import _text_table

        r = self.results
        out = ["Gaussian location-scale additive model (zelvo)",
               "family: %s   sd = exp(eta) + %.3g" % (r.family, r.sigma_floor)]
        for p, param, smooth in self.blocks:
            out += ["", "== %s: %s" % (p.title, p.formula if p.name == "mean"
                                       else "~" + p.formula.partition("~")[2]),
                    "Parametric coefficients:"]
            out += _text_table(param, ["estimate", "std_error", "z"], "p_value")
            if len(smooth):
                out += ["Smooth terms (Wald test; chi-square):"]
                out += _text_table(smooth, ["k", "edf", "sp", "ref_df", "statistic"], "p_value")
        out += ["", "n = %d   edf = %.2f   REML = %.5g   log-likelihood = %.5g   AIC = %.5g   "
                    "converged = %s" % (r.nobs, r.edf_total, r.reml, r.loglik, r.aic, r.converged)]
        if r.na_info["dropped"]:
            out.append("%d rows with missing values dropped" % r.na_info["dropped"])
        return "\n".join(out)

    __repr__ = __str__
