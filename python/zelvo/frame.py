"""From a data frame to the native model's arrays, at fit time and at prediction.

``ModelFrame`` is built once from the formula and the training data and
kept with the fit: it knows which columns the model reads, how each one
is encoded (smooth covariates as float64, random-effect groups as level
codes, the parametric part through formulaic's model spec), and rebuilds
the native x matrix from any later data frame by column name.
"""

import re
import warnings

import numpy as np

from zelvo._optional import require
from zelvo.expression import check_formulaic_factors, formulaic_context
from zelvo.formula import NUMPY_FUNCTIONS, evaluate_expression, expression_columns, parse_formula

NA_ACTIONS = ("raise", "drop")
FEATURE = "the formula interface (zelvo.gam)"


def pandas():
    return require("pandas", FEATURE)


def as_frame(data, what="data"):
    """A pandas DataFrame from a DataFrame or a dict of columns."""
    pd = pandas()
    if isinstance(data, pd.DataFrame):
        frame = data
    elif isinstance(data, dict):
        try:
            frame = pd.DataFrame({k: np.asarray(v) if not isinstance(v, pd.Series) else v
                                  for k, v in data.items()})
        except ValueError as err:
            raise ValueError("%s: the columns of a dict must have equal lengths (%s)"
                             % (what, err)) from None
    else:
        raise TypeError("%s must be a pandas DataFrame or a dict of columns; got %s"
                        % (what, type(data).__name__))
    if frame.shape[0] == 0:
        raise ValueError("%s has no rows" % what)
    if not frame.columns.is_unique:
        dup = sorted({str(c) for c in frame.columns[frame.columns.duplicated()]})
        raise ValueError("%s has duplicated column names: %s" % (what, ", ".join(dup)))
    return frame


def is_categorical(series):
    pd = pandas()
    dtype = series.dtype
    return (isinstance(dtype, pd.CategoricalDtype) or pd.api.types.is_object_dtype(dtype)
            or pd.api.types.is_string_dtype(dtype))


def numeric_column(series, name, where):
    """float64 values of a numeric (int, bool, float32 ...) column."""
    pd = pandas()
    if is_categorical(series) or not (pd.api.types.is_numeric_dtype(series.dtype)
                                      or pd.api.types.is_bool_dtype(series.dtype)):
        raise ValueError("%s needs a numeric column, but %r holds %s values; use "
                         "s(%s, bs='re') for a random effect or C(%s) for a factor"
                         % (where, name, series.dtype, name, name))
    values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    if np.any(np.isinf(values)):
        raise ValueError("column %r has infinite values (first at row %d)"
                         % (name, int(np.flatnonzero(np.isinf(values))[0])))
    return values


def _ordered_levels(series):
    pd = pandas()
    if isinstance(series.dtype, pd.CategoricalDtype):
        return list(series.cat.categories)
    values = pd.unique(series.dropna())
    try:
        return sorted(values)
    except TypeError:
        return sorted(values, key=str)


def _fmt_levels(levels, limit=8):
    shown = ", ".join(repr(_py(v)) for v in levels[:limit])
    return shown + (", ..." if len(levels) > limit else "")


def _py(value):
    return value.item() if isinstance(value, np.generic) else value


def missing_rows(frame, columns, extra):
    """Boolean mask of rows with a missing value, and the count per source."""
    pd = pandas()
    mask = np.zeros(len(frame), dtype=bool)
    counts = {}
    for name in columns:
        miss = np.asarray(pd.isna(frame[name]), dtype=bool)
        if miss.any():
            counts[name] = int(miss.sum())
            mask |= miss
    for name, values in extra.items():
        if values is not None:
            miss = np.isnan(values)
            if miss.any():
                counts[name] = int(miss.sum())
                mask |= miss
    return mask, counts


class ModelFrame:
    """Which columns a model reads and how it encodes them."""

    def __init__(self, formula):
        self.spec = parse_formula(formula)
        self.param_spec = None          # formulaic ModelSpec of the parametric part
        self.param_names = []           # its columns, without the intercept
        self.factor_levels = {}         # variable -> training levels, for C() / factors
        self.re_levels = {}             # variable -> levels of a random-effect group
        self.native_columns = []        # ("param", name) / ("num", var) / ("re", var)
        self.response_is_column = False
        self.factor_by = {}             # by variable -> True when it is a factor
        self.select = False             # every smooth has a null-space penalty

    def __setstate__(self, state):
        # A stored model is read back as data: its formula is parsed and checked
        # again, and must give the terms stored with it. Frames pickled before by
        # variables and select existed have neither.
        self.__dict__.update({"factor_by": {}, "select": False})
        self.__dict__.update(state)
        formula = getattr(self.spec, "formula", None)
        if not isinstance(formula, str):
            raise ValueError("the stored model has no formula text; it was not written by zelvo")
        spec = parse_formula(formula)
        if _spec_terms(spec) != _spec_terms(self.spec):
            raise ValueError("the stored model's terms do not match its formula %r; the model "
                             "was changed after it was saved, so it is not read" % formula)
        self.spec = spec

    # -- which columns ------------------------------------------------------------

    def smooth_variables(self):
        """The data columns the smooths read (those inside expressions included)."""
        names = []
        for sm in self.spec.smooths:
            for v in sm.variables + ((sm.by,) if sm.by is not None else ()):
                for c in (expression_columns(v) if v in sm.expressions else [v]):
                    if c not in names:
                        names.append(c)
        return names

    def _smooth_expressions(self):
        return {e for sm in self.spec.smooths for e in getattr(sm, "expressions", ())}

    def smooth_keys(self, sm):
        """The native columns a smooth reads, in the order its native term takes them."""
        if sm.bs == "re":
            keys = [("re", sm.variables[0])] + [("num", v) for v in sm.variables[1:]]
        elif sm.bs == "fs":
            keys = [("num", sm.variables[0]), ("re", sm.variables[1])]
        else:
            keys = [("num", v) for v in sm.variables]
        if sm.by is not None:
            keys.append(("re" if self.factor_by.get(sm.by) else "num", sm.by))
        return keys

    def parametric_variables(self):
        if not self.spec.parametric:
            return []
        formulaic = require("formulaic", FEATURE)
        names = formulaic.Formula(self.spec.parametric_formula).required_variables
        return sorted(str(v) for v in names if str(v) not in NUMPY_FUNCTIONS)

    def offset_variables(self):
        cols = []
        for text in self.spec.offsets:
            cols += [c for c in expression_columns(text) if c not in cols]
        return cols

    def predictor_variables(self):
        out = []
        for name in (self.parametric_variables() + self.smooth_variables()
                     + self.offset_variables()):
            if name not in out:
                out.append(name)
        return out

    def response_variables(self):
        return expression_columns(self.spec.response)

    def check_columns(self, frame, names, what="data"):
        missing = [n for n in names if n not in frame.columns]
        if missing:
            have = ", ".join(repr(str(c)) for c in list(frame.columns)[:20])
            raise ValueError("%s has no column%s %s (needed by the formula %r); its columns: %s"
                             % (what, "s" if len(missing) > 1 else "",
                                ", ".join(repr(n) for n in missing), self.spec.formula, have))

    # -- training -----------------------------------------------------------------

    def response(self, frame):
        text = self.spec.response
        if text in frame.columns:
            self.response_is_column = True
            series = frame[text]
            if is_categorical(series):
                raise ValueError(
                    "the response %r is categorical (%s); zelvo needs a numeric response: code "
                    "a two-level outcome as 0/1 and use family='binomial'" % (text, series.dtype))
            return numeric_column(series, text, "the response")
        columns = {c: numeric_column(frame[c], c, "the response %r" % text)
                   for c in expression_columns(text) if c in frame.columns}
        return evaluate_expression(text, columns)

    def learn(self, frame):
        """Record the encodings from the training data (after missing rows are gone)."""
        self.native_columns = []
        if self.spec.parametric:
            self._learn_parametric(frame)
        for sm in self.spec.smooths:
            if sm.by is not None:
                self.factor_by[sm.by] = is_categorical(frame[sm.by])
                if self.factor_by[sm.by]:
                    self._check_by_main_effect(sm)
            for key in self.smooth_keys(sm):
                var = key[1]
                if key[0] == "re" and var not in self.re_levels:
                    self.re_levels[var] = _ordered_levels(frame[var])
                if key not in self.native_columns:
                    self.native_columns.append(key)

    def _check_by_main_effect(self, sm):
        """Each level's smooth is centred: the level means belong to the factor itself."""
        if sm.by in self.parametric_variables():
            return
        warnings.warn("%s: the factor %r has no main effect in the formula, so its level means "
                      "are not fitted (each level's curve is centred); add %s or C(%s) to the "
                      "formula" % (sm.label, sm.by, sm.by, sm.by), UserWarning, stacklevel=4)

    def _learn_parametric(self, frame):
        formulaic = require("formulaic", FEATURE)
        formula = formulaic.Formula(self.spec.parametric_formula)
        check_formulaic_factors(formula, frame.columns, "the formula %r" % self.spec.formula,
                                num_rows=len(frame))
        try:
            mm = formulaic.model_matrix(formula, frame, context=formulaic_context(),
                                        na_action="ignore")
        except Exception as err:  # formulaic reports evaluation failures its own way
            raise ValueError("cannot encode the parametric terms %s: %s"
                             % (" + ".join(self.spec.parametric), err)) from None
        names = list(mm.columns)
        if "Intercept" not in names:
            raise ValueError("zelvo models always have an intercept; the parametric part %r "
                             "removes it" % " + ".join(self.spec.parametric))
        self.param_spec = mm.model_spec
        self.param_names = [n for n in names if n != "Intercept"]
        for factor, (kind, state) in self.param_spec.encoder_state.items():
            var = _factor_variable(str(factor), frame)
            if str(kind.value) == "categorical" and var is not None and "categories" in state:
                self.factor_levels[var] = list(state["categories"])
        self.native_columns = [("param", n) for n in self.param_names]

    # -- any data -----------------------------------------------------------------

    def native_x(self, frame):
        """The native x matrix (n x d, float64) for a frame with the needed columns."""
        parts = []
        params = self.parametric_matrix(frame) if self.param_names else None
        expressions = self._smooth_expressions()
        for kind, name in self.native_columns:
            if kind == "param":
                parts.append(params[:, self.param_names.index(name)])
            elif kind == "num" and name in expressions:
                columns = {c: numeric_column(frame[c], c, "s(%s)" % name)
                           for c in expression_columns(name) if c in frame.columns}
                values = np.broadcast_to(evaluate_expression(name, columns), (len(frame),))
                if not np.all(np.isfinite(values)):
                    bad = int(np.flatnonzero(~np.isfinite(values))[0])
                    raise ValueError("s(%s) is not finite at row %d (value %r); smooth only "
                                     "expressions defined on the data" % (name, bad, values[bad]))
                parts.append(values)
            elif kind == "num":
                parts.append(numeric_column(frame[name], name, "s(%s)" % name))
            else:
                parts.append(self.level_codes(frame[name], name))
        if not parts:
            return np.zeros((len(frame), 0))
        return np.ascontiguousarray(np.column_stack(parts), dtype=np.float64)

    def level_codes(self, series, name):
        """Random-effect groups as codes 0..L-1; an unseen group gets -1, which
        the native term treats as a new group (its effect is the mean, 0)."""
        lookup = {_key(v): i for i, v in enumerate(self.re_levels[name])}
        return np.array([lookup.get(_key(v), -1.0) for v in series], dtype=np.float64)

    def check_levels(self, frame):
        pd = pandas()
        for var, levels in self.factor_levels.items():
            if var not in frame.columns:
                continue
            known = {_key(v) for v in levels}
            unseen = [v for v in pd.unique(frame[var].dropna()) if _key(v) not in known]
            if unseen:
                raise ValueError("level %s of %r was not seen when the model was fitted "
                                 "(its levels: %s)" % (_fmt_levels(unseen), var,
                                                       _fmt_levels(levels)))

    def parametric_matrix(self, frame):
        formulaic = require("formulaic", FEATURE)
        self.check_levels(frame)
        # A stored model's spec is checked as a new formula is: this is what formulaic
        # evaluates on these data.
        check_formulaic_factors(self.param_spec.formula, frame.columns,
                                "the formula %r" % self.spec.formula)
        with warnings.catch_warnings():
            # formulaic only warns about a level it has not seen and encodes it as
            # the reference level; here that is an error (check_levels names it).
            warnings.simplefilter("error", formulaic.errors.DataMismatchWarning)
            try:
                mm = self.param_spec.get_model_matrix(frame, context=formulaic_context(),
                                                      na_action="ignore")
            except Exception as err:
                raise ValueError("cannot encode the parametric terms for these data: %s"
                                 % err) from None
        return np.asarray(mm[self.param_names], dtype=np.float64)

    def offset(self, frame):
        """Sum of the formula's offset() terms, or None."""
        if not self.spec.offsets:
            return None
        total = np.zeros(len(frame))
        for text in self.spec.offsets:
            columns = {c: numeric_column(frame[c], c, "offset(%s)" % text)
                       for c in expression_columns(text) if c in frame.columns}
            total = total + evaluate_expression(text, columns)
        return total


def _spec_terms(spec):
    return tuple(getattr(spec, name, None)
                 for name in ("response", "smooths", "parametric", "offsets"))


def _key(value):
    """A hashable key under which 1, 1.0 and np.float64(1) are the same level."""
    value = _py(value)
    if isinstance(value, float) and value.is_integer():
        return int(value)
    return value


def _factor_variable(factor, frame):
    """The data column behind a categorical factor such as 'sex' or 'C(sex, ...)'."""
    if factor in frame.columns:
        return factor
    match = re.match(r"^C\(\s*`?([^,`)]+)`?", factor)
    if match and match.group(1).strip() in frame.columns:
        return match.group(1).strip()
    return None

