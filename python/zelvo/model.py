"""``zelvo.gam``: fit a GAM written as a formula over a data frame."""

import re

import numpy as np

import zelvo._zelvo_native as native
from zelvo import quantiles
from zelvo.family import ROWS, SHAPE_ARGUMENTS, STANDARD_FAMILIES, canonical_name
from zelvo.frame import NA_ACTIONS, ModelFrame, as_frame, missing_rows

METHODS = ("REML", "ML")


def gam(formula, data, *, family="gaussian", weights=None, offset=None, na_action="raise",
        sp=None, method="REML", select=False, **family_args):
    """Fit a penalised GAM written as a formula; returns a :class:`GamResults`.

    ``formula`` reads like ``"y ~ s(age, k=10) + s(income, bs='cr_stable') +
    te(lon, lat, k=(5, 5)) + s(region, bs='re') + C(sex) + dose +
    offset(log(exposure))"``: ``s()`` is a smooth of one column (``bs`` one
    of 'cr', 'cr_stable', 'cc', 're'; ``k`` the basis dimension) or an
    isotropic thin-plate smooth of two (``s(lon, lat)``), ``te()`` a
    tensor product of two or three, ``offset()`` a known term of the linear
    predictor, and the other terms are parametric (factors, numeric
    columns, interactions), encoded by formulaic.

    ``data`` is a pandas DataFrame, a dict of arrays or a Dask DataFrame.
    A Dask DataFrame is fitted through :mod:`zelvo.dask` (s() terms with bs
    'cr', 'cr_stable' or 're' and the standard families; ``weights`` and
    ``offset`` as column names), its rows never gathered into one model
    matrix. ``family`` is a
    family name as the low-level ``fit`` takes it, and every family takes
    every formula; the family arguments ({family_arguments}) are passed
    through (``zelvo.families()`` lists each family's arguments). ``weights`` and ``offset`` are arrays or column names.
    ``na_action`` is "raise" (missing values are an error naming their
    columns) or "drop" (rows with a missing value are left out; the results
    record how many, and from which columns). ``sp`` fixes smoothing
    parameters (one per penalty; NaN or a negative entry is estimated).

    ``method`` is the criterion the smoothing parameters minimise: "REML"
    (the default) integrates every coefficient out of the Laplace
    approximation of the likelihood, which estimates smoothness with less
    bias; "ML" integrates out only the penalised coefficients and
    estimates the parametric ones, so that ML values (``model.ml``) of
    models with different parametric terms can be compared. ML is
    available for the gaussian, binomial, poisson, quasi, gamma and
    inverse_gaussian families.

    For ``family="quantile"``, ``tau`` may be a list of levels (``tau=[0.1,
    0.5, 0.9]``): each level is fitted (in parallel threads) and a
    :class:`zelvo.quantiles.QuantileGamResults` predicts them all as
    columns, sorted per row so that they never cross (``rearrange=False``
    gives the raw curves).

    ``select=True`` gives every smooth a second penalty on the part its own
    penalty leaves free (its straight line, say), so REML can shrink a
    useless term to zero: the way to select terms.

    ``family="gaussian_ls"`` models the spread as well as the mean: pass a
    list of two formulas, the mean's with the response and the standard
    deviation's without one, ``["y ~ s(x, k=20)", "~ s(x)"]``; the result is
    a :class:`zelvo.location_scale.LocationScaleResults`.
    """
    from zelvo.results import GamResults

    name = canonical_name(family)
    if isinstance(formula, (list, tuple)) or ROWS[name]["num_predictors"] > 1:
        if not isinstance(formula, (list, tuple)):
            raise ValueError("family %r has %d linear predictors: give a list of %d formulas, the "
                             "first with the response, e.g. ['y ~ s(x)', '~ s(x)']; got %r"
                             % (name, ROWS[name]["num_predictors"], ROWS[name]["num_predictors"],
                                formula))
        if ROWS[name]["num_predictors"] == 1:
            raise ValueError("family %r has one linear predictor: give one formula, not a list "
                             "(a list of formulas is for families such as 'gaussian_ls')" % name)
        from zelvo.location_scale import gam_ls

        return gam_ls(formula, data, name, weights, na_action, sp, method, select, family_args)
    unknown = sorted(set(family_args) - set(SHAPE_ARGUMENTS))
    if unknown:
        raise TypeError("gam() got unexpected keyword argument%s %s"
                        % ("s" if len(unknown) > 1 else "", ", ".join(repr(u) for u in unknown)))
    if quantiles.is_level_list(family_args.get("tau")):
        if ROWS[name]["criterion"] != "quantile":
            raise ValueError("a list of tau is for family='quantile'; this is family=%r" % (family,))
        return _gam_levels(formula, data, family, family_args,
                           dict(weights=weights, offset=offset, na_action=na_action, sp=sp,
                                method=method, select=select))
    if na_action not in NA_ACTIONS:
        raise ValueError("na_action must be 'raise' or 'drop'; got %r" % (na_action,))
    if method not in METHODS:
        raise ValueError("method must be 'REML' or 'ML'; got %r" % (method,))
    model = ModelFrame(formula)
    model.select = bool(select)
    if _is_dask_frame(data):
        if model.select:
            raise ValueError("select=True needs a pandas DataFrame; with a Dask DataFrame fit "
                             "without it")
        if method != "REML":
            raise ValueError("method='ML' is not available for Dask data frames; fit them with "
                             "method='REML'")
        from zelvo import dask as zdask

        fitted, x, y, weights_arr, total_offset, index, na_info = zdask.gam(
            model, data, name, family_args, weights, offset, na_action, sp)
        return GamResults(fitted, model, name, family_args, y=y, x=x, weights=weights_arr,
                          offset=total_offset, offset_arg=offset, index=index, na_info=na_info)
    frame = as_frame(data)
    weights_arr = _column_or_array(frame, weights, "weights")
    _check_weights_sign(weights_arr)
    offset_arr = _column_or_array(frame, offset, "offset")
    model.check_columns(frame, model.response_variables() + model.predictor_variables()
                        + [c for c in (weights, offset) if isinstance(c, str)])
    frame, weights_arr, offset_arr, na_info = _handle_missing(
        model, frame, weights_arr, offset_arr, na_action)
    y = model.response(frame)
    model.learn(frame)
    x = model.native_x(frame)
    total_offset = _add(model.offset(frame), offset_arr)
    fitted = _fit_native(name, model, x, y, weights_arr, total_offset, sp, family_args, method)
    return GamResults(fitted, model, name, family_args, y=y, x=x, weights=weights_arr,
                      offset=total_offset, offset_arg=offset_arr, index=frame.index,
                      na_info=na_info, method=method)


def _gam_levels(formula, data, family, family_args, options):
    """One quantile fit per level of a list of tau, in parallel threads."""
    taus = quantiles.check_taus(family_args["tau"])
    others = {k: v for k, v in family_args.items() if k != "tau"}
    fits = quantiles.fit_levels(lambda t: gam(formula, data, family=family, tau=t, **options, **others), taus)
    out = quantiles.QuantileGamResults(taus, fits)
    if len(taus) > 1:
        quantiles.warn_crossings(out._raw(), taus)
    return out


def _check_weights_sign(weights):
    """Prior weights scale each row's share of the fit: a negative one has no meaning."""
    if weights is None:
        return
    bad = np.flatnonzero(weights < 0)
    if len(bad):
        raise ValueError("weights must be >= 0 (0 leaves a row out); got %g at row %d%s"
                         % (weights[bad[0]], bad[0],
                            " and %d more negative" % (len(bad) - 1) if len(bad) > 1 else ""))


# The family arguments, as the registry names them.
gam.__doc__ = gam.__doc__.replace("{family_arguments}", ", ".join("``%s``" % a for a in SHAPE_ARGUMENTS))


def _is_dask_frame(data):
    """True for a Dask DataFrame; never imports Dask (a frame of it means it is loaded)."""
    import sys

    dd = sys.modules.get("dask.dataframe")
    return dd is not None and isinstance(data, dd.DataFrame)


def _column_or_array(frame, value, what):
    if value is None:
        return None
    if isinstance(value, str):
        if value not in frame.columns:
            raise ValueError("%s: data has no column %r" % (what, value))
        values = frame[value].to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        values = np.asarray(value, dtype=np.float64)
    if values.ndim != 1 or len(values) != len(frame):
        raise ValueError("%s must have one value per row of data (%d); got shape %s"
                         % (what, len(frame), values.shape))
    return values


def _handle_missing(model, frame, weights, offset, na_action):
    columns = model.response_variables() + model.predictor_variables()
    return drop_missing_rows(frame, columns, weights, offset, na_action)


def drop_missing_rows(frame, columns, weights, offset, na_action):
    """The rows of frame (and of weights and offset) with no missing value in
    columns, weights or offset, and what was dropped; na_action="raise"
    refuses missing values instead."""
    mask, counts = missing_rows(frame, columns, {"weights": weights, "offset": offset})
    na_info = {"dropped": 0, "by_column": {}}
    if not mask.any():
        return frame, weights, offset, na_info
    detail = ", ".join("%r (%d)" % (c, k) for c, k in counts.items())
    if na_action == "raise":
        raise ValueError("missing values in %d row%s, in %s; pass na_action='drop' to leave "
                         "these rows out" % (mask.sum(), "s" if mask.sum() > 1 else "", detail))
    keep = ~mask
    if not keep.any():
        raise ValueError("no rows left after dropping the rows with missing values (%s)" % detail)
    na_info = {"dropped": int(mask.sum()), "by_column": counts}
    return (frame.loc[keep], None if weights is None else weights[keep],
            None if offset is None else offset[keep], na_info)


def _add(a, b):
    if a is None:
        return b
    return a if b is None else a + b


def native_terms(model):
    """The low-level ``fit_additive`` terms list of a model frame."""
    col = {key: j for j, key in enumerate(model.native_columns)}
    terms = [(j, "linear") for j, (kind, _) in enumerate(model.native_columns) if kind == "param"]
    for sm in model.spec.smooths:
        cols = tuple(col[key] for key in model.smooth_keys(sm))
        if sm.bs in ("te", "ti"):
            terms.append((cols, sm.bs, sm.k, sm.margins or ("cr",) * len(cols),
                          sm.period or (None,) * len(cols)))
        elif sm.by is not None:
            terms.append((cols, "by", sm.k, sm.bs, bool(model.factor_by.get(sm.by)), sm.share,
                          sm.period))
        elif sm.bs in ("re", "fs", "tp") and len(cols) == 2:
            terms.append((cols, sm.bs, sm.k))
        elif sm.bs == "re":
            terms.append((cols[0], "re"))
        elif sm.bs == "cc":
            terms.append((cols[0], "cc", sm.k, sm.period))
        else:
            terms.append((cols[0], sm.bs, sm.k))
    return terms


def _fit_native(name, model, x, y, weights, offset, sp, family_args, method="REML"):
    extra = {"method": method}
    if offset is not None:
        extra["offset"] = offset
    if sp is not None:
        extra["sp"] = np.asarray(sp, dtype=np.float64)
    args = {k: v for k, v in family_args.items() if v is not None}
    if name not in STANDARD_FAMILIES and not model.select and _one_plain_smooth(model):
        # The families with their own parameters fit one s() term through the
        # single-smooth entry, as they always have: the same model, bit for bit.
        sm = model.spec.smooths[0]
        return native.fit(name, x, y, weights, k=sm.k or 10, design=sm.bs, **args, **extra)
    terms = native_terms(model)
    if not terms:
        raise ValueError("the formula %r has no terms besides the intercept"
                         % model.spec.formula)
    if model.select:
        extra["select"] = True
    try:
        return native.fit_additive(name, x, y, terms, weights, **extra, **args)
    except ValueError as err:
        raise _name_the_term(err, model) from None


def _one_plain_smooth(model):
    """True for a formula of exactly one s() term and nothing else."""
    smooths = model.spec.smooths
    return (len(smooths) == 1 and smooths[0].bs in ("cr", "cr_stable", "re") and smooths[0].by is None
            and len(smooths[0].variables) == 1 and not model.param_names)


def _name_the_term(err, model):
    """The native messages count terms by position; say which formula term that is."""
    match = re.search(r"\bterm (\d+)\b", str(err))
    labels = model.param_names + [sm.label for sm in model.spec.smooths]
    if match and int(match.group(1)) < len(labels):
        # The same class: a NonFiniteFitError stays one.
        return type(err)("formula term %r: %s" % (labels[int(match.group(1))], err))
    return err


def load(path):
    """Read a model written by :meth:`GamResults.save`.

    The file is plain data under a checksum: nothing in it is run. A file
    that is truncated, modified or not a saved model raises ValueError, and
    so does a file written by an older zelvo as a pickle (see
    :func:`zelvo.convert_legacy_save`).
    """
    from zelvo.persistence import load_results

    return load_results(path)
