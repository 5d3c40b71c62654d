"""A fitted formula model as plain data: what ``save``, ``load`` and pickling use.

The container (header, checksum, JSON and raw blocks) is described in
:mod:`zelvo.savefile`. Its JSON object has these members besides "blocks":

    "kind"          "GamResults"
    "native"        number of the block ("bytes") holding the native model frame
    "formula"       the formula text; re-parsed and checked when read
    "family"        the family name
    "family_args"   value: the shape arguments given to gam()
    "method"        the smoothing-parameter criterion, "REML" or "ML"
    "model"         {"param_names": [str], "native_columns": [[kind, name]],
                     "factor_levels": value, "re_levels": value,
                     "response_is_column": bool,
                     "param_encoding": null or {"transform_state": value,
                                                "encoder_state": value}}
    "training"      {"y": block, "x": block, "weights": block or null,
                     "offset": block or null, "has_offset_arg": bool,
                     "index": index, "na_info": value}

Quantile fits at several levels (``QuantileGamResults``) are stored as a
document of kind "QuantileGamResults" with "taus" (the levels, increasing)
and "fits" (one block number per level, each block ("bytes") the complete
saved-model content of that level's GamResults, read as above).

The parametric encoding is stored as the formula library's transform and
encoder state (factor levels and contrasts, centring and scaling constants,
polynomial and spline constants); the encoding is rebuilt from the checked
formula and that state when the model is read, and gives the same columns.
Values and the row index are written as :mod:`zelvo.plaindata` describes.
"""

import pickle

import numpy as np

import zelvo._zelvo_native as native
from zelvo import plaindata, savefile
from zelvo.family import ALIASES, ROWS, SHAPE_ARGUMENTS
from zelvo.model import METHODS
from zelvo.plaindata import Reader, Unsaveable, decode_index, encode_index, encode_value

DOCUMENT_KIND = "GamResults"
LEVELS_KIND = "QuantileGamResults"
LOCATION_SCALE_KIND = "LocationScaleResults"
# Parametric encodings are built by the formula library with these settings
# (frame.ModelFrame); a rebuilt encoding uses them too.
PARAM_SPEC_SETTINGS = {"materializer": "pandas", "ensure_full_rank": True,
                       "na_action": "ignore", "output": "pandas"}
NATIVE_COLUMN_KINDS = ("param", "num", "re")
# What a GamResults holds: the attributes a saved model stores, and those it
# rebuilds from them (or computes again when asked).
STORED_ATTRIBUTES = ("native", "method", "model", "family", "family_args", "_y", "_x",
                     "_weights", "_offset", "_has_offset_arg", "_index", "na_info")
DERIVED_ATTRIBUTES = ("terms", "_family", "_curvature")


# -- writing a GamResults ---------------------------------------------------------------


def results_to_bytes(results):
    """The saved-model bytes of a GamResults or QuantileGamResults (the content of a save file)."""
    from zelvo.quantiles import QuantileGamResults

    if isinstance(results, QuantileGamResults):
        return _levels_to_bytes(results)
    unknown = set(results.__dict__) - set(STORED_ATTRIBUTES) - set(DERIVED_ATTRIBUTES)
    if unknown:
        raise RuntimeError("GamResults attributes %s are neither saved nor rebuilt on loading"
                           % sorted(unknown))
    blocks = [results.native.serialize()]
    try:
        document = {
            "kind": DOCUMENT_KIND,
            "native": 0,
            "formula": results.model.spec.formula,
            "family": results.family,
            "family_args": encode_value(results.family_args, blocks),
            "method": results.method,
            "model": _encode_model(results.model, blocks),
            "training": _encode_training(results, blocks),
        }
    except Unsaveable as err:
        raise ValueError("cannot save this model: it holds %s, which the save format does not "
                         "store%s" % (err, "; " + err.hint if err.hint else "")) from None
    return savefile.pack(document, blocks)


def _levels_to_bytes(results):
    blocks = [results_to_bytes(results[t]) for t in results.taus]
    document = {"kind": LEVELS_KIND, "taus": [float(t) for t in results.taus],
                "fits": list(range(len(blocks)))}
    return savefile.pack(document, blocks)


def _decode_levels(document, reader, where):
    from zelvo.quantiles import QuantileGamResults
    from zelvo.results import GamResults

    taus = _member(document, "taus", list, reader)
    fits = _member(document, "fits", list, reader)
    if not taus or len(taus) != len(fits) or not all(type(t) is float and 0.0 < t < 1.0 for t in taus) \
            or any(a >= b for a, b in zip(taus, taus[1:])):
        reader.fail("its quantile levels are not an increasing list in (0, 1) with one fit each")
    members = []
    for t, index in zip(taus, fits):
        data = reader.block(index, "the fit at tau=%g" % t, True)
        member = results_from_content(savefile.split_bytes(data, where), where)
        if not isinstance(member, GamResults) or member._family.parameters.get("tau") != t:
            reader.fail("the fit stored for tau=%g is not a quantile fit at that level" % t)
        members.append(member)
    return QuantileGamResults(taus, members)


def _encode_model(model, blocks):
    encoding = None
    if model.param_spec is not None:
        spec = model.param_spec
        settings = {key: getattr(spec, key) for key in PARAM_SPEC_SETTINGS}
        settings["na_action"] = settings["na_action"].value
        if settings != PARAM_SPEC_SETTINGS:
            raise RuntimeError("the parametric encoding was built with settings %r, which a "
                               "reloaded model would not reproduce" % settings)
        encoding = {"transform_state": encode_value(dict(spec.transform_state), blocks),
                    "encoder_state": encode_value(dict(spec.encoder_state), blocks)}
    return {
        "param_names": list(model.param_names),
        "native_columns": [[kind, name] for kind, name in model.native_columns],
        "factor_levels": encode_value(model.factor_levels, blocks),
        "re_levels": encode_value(model.re_levels, blocks),
        "response_is_column": bool(model.response_is_column),
        "param_encoding": encoding,
        "factor_by": {str(k): bool(v) for k, v in model.factor_by.items()},
        "select": bool(model.select),
    }


def _encode_training(results, blocks):
    def block(values):
        if values is None:
            return None
        blocks.append(np.ascontiguousarray(values, dtype=np.float64))
        return len(blocks) - 1

    return {"y": block(results._y), "x": block(results._x), "weights": block(results._weights),
            "offset": block(results._offset), "has_offset_arg": bool(results._has_offset_arg),
            "index": encode_index(results._index, blocks),
            "na_info": encode_value(results.na_info, blocks)}


# -- reading a GamResults ---------------------------------------------------------------


def results_from_content(content, where):
    document, blocks = savefile.unpack(content, where)
    reader = Reader(blocks, where)
    try:
        if document.get("kind") == LEVELS_KIND:
            return _decode_levels(document, reader, where)
        return _decode_results(document, reader)
    except RecursionError:
        reader.fail("values are nested too deeply")


def _member(document, key, types, reader, what=None):
    value = document.get(key, _MISSING) if isinstance(document, dict) else _MISSING
    if value is _MISSING:
        reader.fail("%s has no member %r" % (what or "the model description", key))
    if not isinstance(value, types) or (isinstance(value, bool) and bool not in _as_tuple(types)):
        reader.fail("%r must be %s; got %s" % (key, _type_names(types), type(value).__name__))
    return value


_MISSING = object()


def _as_tuple(types):
    return types if isinstance(types, tuple) else (types,)


def _type_names(types):
    names = {dict: "an object", list: "a list", str: "a string", bool: "true or false",
             int: "an integer", type(None): "null"}
    return " or ".join(names.get(t, t.__name__) for t in _as_tuple(types))


def _decode_results(document, reader):
    from zelvo.results import GamResults

    if document.get("kind") == LOCATION_SCALE_KIND:
        return _decode_location_scale(document, reader)
    if document.get("kind") != DOCUMENT_KIND:
        reader.fail("it does not describe a GamResults (kind %r)" % (document.get("kind"),))
    frame = reader.block(_member(document, "native", int, reader), "the native model", True)
    try:
        fitted = native.FittedGam.deserialize(frame)
    except ValueError as err:
        reader.fail("the native model cannot be read (%s)" % err)
    formula = _member(document, "formula", str, reader)
    family = _member(document, "family", str, reader)
    if ALIASES.get(family) != family:
        reader.fail("unknown family %r" % family)
    family_args = reader.value(_member(document, "family_args", dict, reader), "family_args")
    _check_family_args(family_args, reader)
    method = _member(document, "method", str, reader)
    if method not in METHODS:
        reader.fail("unknown method %r" % method)
    model = _decode_model(_member(document, "model", dict, reader), formula, reader)
    training = _decode_training(_member(document, "training", dict, reader), reader)
    results = GamResults.__new__(GamResults)
    results.__dict__.update(native=fitted, method=method, model=model, family=family,
                            family_args=family_args, **training)
    _check_sizes(results, reader)
    try:
        results._setup()
    except (ValueError, KeyError, IndexError, TypeError, RuntimeError) as err:
        reader.fail("its terms do not match the native model (%s)" % err)
    _check_terms(results, reader)
    return results


def _check_family_args(args, reader):
    if not isinstance(args, dict):
        reader.fail("family_args must be a dict")
    for key, value in args.items():
        if key not in SHAPE_ARGUMENTS:
            reader.fail("unknown family argument %r" % (key,))
        items = value if isinstance(value, (list, tuple)) else [value]
        if not all(v is None or isinstance(v, (int, float, np.number)) for v in items):
            reader.fail("the family argument %r is not a number (%r)" % (key, value))


def _decode_model(node, formula, reader):
    from zelvo.frame import ModelFrame

    try:
        model = ModelFrame(formula)
    except (ValueError, TypeError) as err:
        reader.fail("its formula %r is refused (%s)" % (formula, err))
    what = "the model's encodings"
    names = _member(node, "param_names", list, reader, what)
    columns = _member(node, "native_columns", list, reader, what)
    if not all(isinstance(n, str) for n in names):
        reader.fail("parametric column names must be strings")
    if not all(isinstance(c, list) and len(c) == 2 and c[0] in NATIVE_COLUMN_KINDS
               and isinstance(c[1], str) for c in columns):
        reader.fail("native columns must be [kind, name] pairs of strings")
    model.param_names = list(names)
    model.native_columns = [tuple(c) for c in columns]
    model.factor_levels = _levels(reader.value(node.get("factor_levels"), "factor_levels"),
                                  "factor_levels", reader)
    model.re_levels = _levels(reader.value(node.get("re_levels"), "re_levels"), "re_levels",
                              reader)
    model.response_is_column = _member(node, "response_is_column", bool, reader, what)
    # Models without by variables or term selection may omit these members.
    factor_by = node.get("factor_by", {})
    if not (isinstance(factor_by, dict)
            and all(isinstance(k, str) and isinstance(v, bool) for k, v in factor_by.items())):
        reader.fail("factor_by must map column names to true or false")
    by_vars = {sm.by for sm in model.spec.smooths if sm.by is not None}
    if set(factor_by) != by_vars:
        reader.fail("it records by variables %s, but the formula %r has %s"
                    % (sorted(factor_by), formula, sorted(by_vars)))
    model.factor_by = dict(factor_by)
    select = node.get("select", False)
    if not isinstance(select, bool):
        reader.fail("select must be true or false")
    model.select = select
    encoding = _member(node, "param_encoding", (dict, type(None)), reader, what)
    _check_columns(model, reader)
    if model.spec.parametric:
        if encoding is None:
            reader.fail("the parametric terms have no stored encoding")
        model.param_spec = _rebuild_param_spec(model, encoding, reader)
    elif encoding is not None:
        reader.fail("a parametric encoding is stored, but the formula has no parametric terms")
    return model


def _levels(levels, what, reader):
    if not isinstance(levels, dict) or not all(
            isinstance(k, str) and isinstance(v, list) for k, v in levels.items()):
        reader.fail("%s must map column names to lists of levels" % what)
    for key, values in levels.items():
        for v in values:
            if not (v is None or isinstance(v, (str, bool, int, float, np.generic))):
                reader.fail("level %r of %r is not a plain value" % (v, key))
    return levels


def _check_columns(model, reader):
    """The native columns are the ones learn() lays out for this formula and these
    parametric columns."""
    expected = [("param", n) for n in model.param_names]
    for sm in model.spec.smooths:
        for key in model.smooth_keys(sm):
            if key not in expected:
                expected.append(key)
    if model.native_columns != expected:
        reader.fail("its columns %s do not match the formula %r"
                    % (model.native_columns, model.spec.formula))
    re_vars = {key[1] for sm in model.spec.smooths for key in model.smooth_keys(sm) if key[0] == "re"}
    if set(model.re_levels) != re_vars:
        reader.fail("it has random-effect levels for %s, but the formula %r has random "
                    "effects of %s" % (sorted(model.re_levels), model.spec.formula,
                                       sorted(re_vars)))
    if bool(model.param_names) != bool(model.spec.parametric):
        reader.fail("its parametric columns %s do not match the formula %r"
                    % (model.param_names, model.spec.formula))


def _rebuild_param_spec(model, encoding, reader):
    from zelvo._optional import require
    from zelvo.frame import FEATURE

    formulaic = require("formulaic", FEATURE)
    what = "the parametric encoding"
    if set(encoding) != {"transform_state", "encoder_state"}:
        reader.fail("%s must hold transform_state and encoder_state" % what)
    transform_state = reader.value(encoding["transform_state"], what)
    encoder_state = reader.value(encoding["encoder_state"], what)
    if not isinstance(transform_state, dict) or not isinstance(encoder_state, dict) \
            or not all(isinstance(k, str) for k in list(transform_state) + list(encoder_state)):
        reader.fail("%s must map expressions to their state" % what)
    for key, state in encoder_state.items():
        if not (isinstance(state, tuple) and len(state) == 2 and isinstance(state[1], dict)
                and type(state[0]) is plaindata.formulaic_types()[2]):
            reader.fail("%s: the state of %r is not a (kind, state) pair" % (what, key))
    try:
        spec = formulaic.ModelSpec(formula=model.spec.parametric_formula,
                                   transform_state=transform_state,
                                   encoder_state=encoder_state, **PARAM_SPEC_SETTINGS)
    except Exception as err:  # the formula library reports parse failures its own way
        reader.fail("%s cannot be rebuilt (%s)" % (what, err))
    # Encoding a frame records a state for every factor it evaluates, so the
    # stored states name exactly the factors of the formula's parametric terms.
    factors = {str(f.expr) for term in spec.formula for f in term.factors
               if f.eval_method.value != "literal"}
    if factors != set(encoder_state):
        reader.fail("%s is for the factors %s, but the formula %r has the factors %s"
                    % (what, sorted(encoder_state), model.spec.formula, sorted(factors)))
    return spec


def _decode_training(node, reader):
    what = "the training data"

    def vector(key, optional=False):
        index = _member(node, key, (int, type(None)) if optional else int, reader, what)
        if index is None:
            return None
        values = reader.block(index, "the training %s" % key)
        if values.dtype != np.float64:
            reader.fail("the training %s are not float64" % key)
        return values

    out = {"_y": vector("y"), "_x": vector("x"), "_weights": vector("weights", True),
           "_offset": vector("offset", True),
           "_has_offset_arg": _member(node, "has_offset_arg", bool, reader, what),
           "_index": decode_index(node.get("index"), reader),
           "na_info": reader.value(node.get("na_info"), "na_info")}
    info = out["na_info"]
    if not (isinstance(info, dict) and set(info) == {"dropped", "by_column"}
            and type(info["dropped"]) is int and isinstance(info["by_column"], dict)
            and all(type(v) is int for v in info["by_column"].values())):
        reader.fail("na_info must hold the number of dropped rows and a count per column")
    return out


def _check_sizes(results, reader):
    n = results.native.n
    x = results._x
    if results._y.shape != (n,):
        reader.fail("the native model has %d observations, but %d responses are stored"
                    % (n, results._y.size))
    if x.ndim != 2 or x.shape != (n, len(results.model.native_columns)):
        reader.fail("the training x has shape %s; the model needs (%d, %d)"
                    % (x.shape, n, len(results.model.native_columns)))
    for name in ("_weights", "_offset"):
        values = getattr(results, name)
        if values is not None and values.shape != (n,):
            reader.fail("the training %s have shape %s; the model needs (%d,)"
                        % (name[1:], values.shape, n))
    if len(results._index) != n:
        reader.fail("the row index has %d labels for %d rows" % (len(results._index), n))
    results._x = np.ascontiguousarray(x)


def _check_terms(results, reader):
    """Every term owns the columns its formula term implies, and the native
    predictor reads the stored x."""
    ranges = results.native.term_col_ranges()
    if len(ranges) != len(results.terms):
        reader.fail("the native model has %d terms, the formula %r %d"
                    % (len(ranges), results.formula, len(results.terms)))
    plain_splines = {sm.label for sm in results.model.spec.smooths
                     if sm.bs in ("cr", "cr_stable") and sm.by is None and len(sm.variables) == 1}
    for term in results.terms:
        if term.kind == "parametric" and term.n_coefs != 1:
            reader.fail("the parametric column %r has %d coefficients"
                        % (term.label, term.n_coefs))
        # A plain spline has k - 1 coefficients after centring; cyclic, by,
        # factor-smooth and tensor terms (whose columns may also be reduced to keep
        # them identifiable beside earlier terms) are checked by the native frame.
        if term.kind in ("s", "te", "ti"):
            plain = term.label in plain_splines
            want = term.basis_dim - 1
            if (plain and term.n_coefs != want) or term.n_coefs < 1:
                reader.fail("the smooth %s has %d coefficients, but its k gives %d"
                            % (term.label, term.n_coefs, want))
    if results.nobs:
        try:
            results.native.predict(results._x[:1])
        except ValueError as err:
            reader.fail("the native model cannot read the stored training data (%s)" % err)


# -- location-scale models -------------------------------------------------------------
#
# A LocationScaleResults is saved in the same container with "kind"
# "LocationScaleResults", "native", "family", "formulas" (the list the user
# gave), "models" (one encoding per formula, as "model" above) and
# "training" (as above; no offset).


def location_scale_to_bytes(results):
    blocks = [results.native.serialize()]
    try:
        document = {
            "kind": LOCATION_SCALE_KIND,
            "native": 0,
            "formulas": list(results.formulas),
            "family": results.family,
            "models": [_encode_model(m, blocks) for m in results.models],
            "training": _encode_training(_TrainingOf(results), blocks),
        }
    except Unsaveable as err:
        raise ValueError("cannot save this model: it holds %s, which the save format does not "
                         "store%s" % (err, "; " + err.hint if err.hint else "")) from None
    return savefile.pack(document, blocks)


class _TrainingOf:
    """The training fields of a location-scale fit under the names _encode_training reads."""

    def __init__(self, results):
        self._y, self._x, self._weights = results._y, results._x, results._weights
        self._offset, self._has_offset_arg = None, False
        self._index, self.na_info = results._index, results.na_info


def _decode_location_scale(document, reader):
    from zelvo.location_scale import LocationScaleResults, split_formulas

    frame = reader.block(_member(document, "native", int, reader), "the native model", True)
    try:
        fitted = native.FittedGam.deserialize(frame)
    except ValueError as err:
        reader.fail("the native model cannot be read (%s)" % err)
    family = _member(document, "family", str, reader)
    if ALIASES.get(family) != family or ROWS[family]["num_predictors"] < 2:
        reader.fail("unknown location-scale family %r" % family)
    formulas = _member(document, "formulas", list, reader)
    try:
        parsed = split_formulas(formulas, family)
    except (ValueError, TypeError) as err:
        reader.fail("its formulas %r are refused (%s)" % (formulas, err))
    nodes = _member(document, "models", list, reader)
    if len(nodes) != len(parsed):
        reader.fail("it describes %d models for %d formulas" % (len(nodes), len(parsed)))
    models = [_decode_model(node, m.spec.formula, reader) for node, m in zip(nodes, parsed)]
    training = _decode_training(_member(document, "training", dict, reader), reader)
    n = fitted.n
    width = sum(len(m.native_columns) for m in models)
    if training["_y"].shape != (n,) or training["_x"].shape != (n, width):
        reader.fail("the training data have shapes %s and %s; the model needs (%d,) and (%d, %d)"
                    % (training["_y"].shape, training["_x"].shape, n, n, width))
    weights = training["_weights"]
    if weights is not None and weights.shape != (n,):
        reader.fail("the training weights have shape %s; the model needs (%d,)" % (weights.shape, n))
    if len(training["_index"]) != n:
        reader.fail("the row index has %d labels for %d rows" % (len(training["_index"]), n))
    try:
        return LocationScaleResults(fitted, models, family, formulas, y=training["_y"],
                                    x=np.ascontiguousarray(training["_x"]), weights=weights,
                                    index=training["_index"], na_info=training["na_info"])
    except (ValueError, KeyError, IndexError, TypeError, RuntimeError) as err:
        reader.fail("its terms do not match the native model (%s)" % err)


def results_from_bytes(data):
    """Rebuild a GamResults from the bytes of ``GamResults.to_bytes``; pickles use this."""
    where = "the saved model"
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError("the saved model must be bytes; got %s" % type(data).__name__)
    return results_from_content(savefile.split_bytes(data, where), where)


# -- files --------------------------------------------------------------------------------


def save_results(results, path):
    savefile.write_atomic(path, results_to_bytes(results))


def load_results(path):
    content, where = savefile.read_file(path)
    return results_from_content(content, where)


def convert_legacy_save(path, *, trusted=False):
    """Rewrite a model saved by an older zelvo (a pickle) in the current format.

    Reading the old file unpickles it, which can run any code the file
    holds: pass ``trusted=True`` only for a file you made or trust. The file
    is replaced atomically by the converted model, which is returned.
    """
    import io
    import os

    from zelvo.results import GamResults

    if trusted is not True:
        raise ValueError("convert_legacy_save unpickles %r, which can run code; pass "
                         "trusted=True only if you made or trust this file" % os.fspath(path))
    with open(path, "rb") as fh:
        data = fh.read()
    legacy = b"ZELVO-GAM %d\n" % savefile.LEGACY_VERSION
    if data.startswith(legacy):
        data = data[len(legacy):]
    elif data.startswith(savefile.MAGIC_LINE):
        raise ValueError("%r is already in the current save format" % os.fspath(path))
    try:
        state = _LegacyUnpickler(io.BytesIO(data)).load()
    except Exception as err:
        raise ValueError("%r is not a model saved by an older zelvo (%s: %s)"
                         % (os.fspath(path), type(err).__name__, err)) from None
    if not isinstance(state, _LegacyState):
        raise ValueError("%r does not hold a GamResults" % os.fspath(path))
    results = GamResults.__new__(GamResults)
    fields = dict(state.state)
    fields["native"] = native.FittedGam.deserialize(fields.pop("native_frame"))
    fields.setdefault("method", "REML")  # the only criterion of the pickle era
    results.__dict__.update(fields)
    results._setup()
    # Through the data format once, so the converted file is checked as any other.
    data = results_to_bytes(results)
    converted = results_from_bytes(data)
    savefile.write_atomic(path, data)
    return converted


class _LegacyState:
    """Stands in for a GamResults while an old pickle is read: it keeps the state."""

    def __setstate__(self, state):
        self.state = state


class _LegacyUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) == ("zelvo.results", "GamResults"):
            return _LegacyState
        return super().find_class(module, name)
