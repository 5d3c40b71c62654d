"""Plain values as tagged JSON, for saved models: nothing read back is code.

A "value" is JSON where null, booleans, integers, finite floats, strings
and lists stand for themselves, and an object with a "$" member tags
everything else: {"$": "float", "value": "nan" | "inf" | "-inf"},
{"$": "tuple", "items": [...]}, {"$": "dict", "items": [[key, value], ...]},
{"$": "scalar", "dtype": name, "value": v} (a NumPy scalar),
{"$": "array", "block": i} (a NumPy array in block i), and the few types of
the formula library's encoding state: {"$": "factor_kind", "value": str},
{"$": "sentinel", "value": str}, {"$": "contrasts", "name": str,
"fields": {...}} and {"$": "contrasts_state", "contrasts": ..., "levels": ...}.
Only these tags are read, each into one fixed type.

An index is {"kind": "range", "start", "stop", "step", "name"}, {"kind":
"datetime", "unit", "tz", "freq", "values": block, "name"}, {"kind":
"values", "dtype", "values": block or "items": [...], "name"} or {"kind":
"multi", "items", "names"}.
"""

import dataclasses
import math

import numpy as np

from zelvo import savefile
from zelvo.savefile import SaveFormatError

INDEX_TEXT_DTYPES = ("object", "str", "string")
_FLOAT_NAMES = {"nan": float("nan"), "inf": float("inf"), "-inf": float("-inf")}


class Unsaveable(ValueError):
    """A model holds something the save format cannot store; ``hint`` says what to do."""

    def __init__(self, what, hint=None):
        super().__init__(what)
        self.hint = hint


def formulaic_types():
    """Contrast classes, the factor kind and sentinel enums of the formula library."""
    from formulaic.parser.types import Factor
    from formulaic.transforms import contrasts as fc
    from formulaic.utils.sentinels import Sentinel

    classes = {cls.__name__: cls for cls in (
        fc.TreatmentContrasts, fc.SASContrasts, fc.SumContrasts, fc.HelmertContrasts,
        fc.DiffContrasts, fc.PolyContrasts, fc.CustomContrasts)}
    return classes, fc.ContrastsState, Factor.Kind, Sentinel


def encode_value(value, blocks):
    """``value`` as tagged JSON; arrays are appended to ``blocks``."""
    if value is None or isinstance(value, (bool, str)) and not isinstance(value, np.generic):
        return value
    if isinstance(value, np.generic):
        return _encode_scalar(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        if math.isfinite(value):
            return float(value)
        return {"$": "float", "value": "nan" if math.isnan(value) else
                ("inf" if value > 0 else "-inf")}
    if isinstance(value, list):
        return [encode_value(v, blocks) for v in value]
    if isinstance(value, tuple):
        return {"$": "tuple", "items": [encode_value(v, blocks) for v in value]}
    if isinstance(value, dict):
        return {"$": "dict", "items": [[encode_value(k, blocks), encode_value(v, blocks)]
                                       for k, v in value.items()]}
    if isinstance(value, np.ndarray):
        if savefile.block_dtype_name(value) is None:
            raise Unsaveable("an array of dtype %s" % value.dtype)
        blocks.append(value)
        return {"$": "array", "block": len(blocks) - 1}
    if type(value).__module__.split(".")[0] == "formulaic":
        return _encode_formulaic(value, blocks)
    raise Unsaveable("a value of type %s" % type(value).__name__)


def _encode_scalar(value):
    if isinstance(value, np.str_):
        return str(value)
    name = savefile.block_dtype_name(np.asarray(value))
    if name is None:
        raise Unsaveable("a NumPy scalar of dtype %s" % value.dtype)
    item = value.item()
    return {"$": "scalar", "dtype": name, "value": encode_value(item, [])}


def _encode_formulaic(value, blocks):
    classes, state_cls, kind_cls, sentinel_cls = formulaic_types()
    if isinstance(value, kind_cls):
        return {"$": "factor_kind", "value": value.value}
    if isinstance(value, sentinel_cls):
        return {"$": "sentinel", "value": value.name}
    if type(value) is state_cls:
        return {"$": "contrasts_state", "contrasts": encode_value(value.contrasts, blocks),
                "levels": encode_value(value.levels, blocks)}
    if classes.get(type(value).__name__) is type(value):
        fields = {f.name: encode_value(getattr(value, f.name), blocks)
                  for f in dataclasses.fields(value)}
        return {"$": "contrasts", "name": type(value).__name__, "fields": fields}
    raise Unsaveable("a value of type %s" % type(value).__name__)


class Reader:
    """Decodes tagged values of one document, naming the file in its errors."""

    def __init__(self, blocks, where):
        self.blocks = blocks
        self.where = where

    def fail(self, what):
        raise SaveFormatError("%s is not a valid saved model: %s" % (self.where, what))

    def block(self, index, what, bytes_ok=False):
        if type(index) is not int or not 0 <= index < len(self.blocks):
            self.fail("%s refers to no block (%r)" % (what, index))
        block = self.blocks[index]
        if isinstance(block, bytes) != bytes_ok:
            self.fail("%s is not stored as %s" % (what, "bytes" if bytes_ok else "numbers"))
        return block

    def value(self, node, what):
        if node is None or isinstance(node, (bool, str, int, float)):
            return node
        if isinstance(node, list):
            return [self.value(v, what) for v in node]
        if not isinstance(node, dict) or not isinstance(node.get("$"), str):
            self.fail("%s holds an object without a type tag" % what)
        tag = node["$"]
        decode = getattr(self, "_tag_" + tag, None) if tag.isidentifier() else None
        if decode is None:
            self.fail("%s holds an unknown type tag %r" % (what, tag))
        return decode(node, what)

    def _members(self, node, names, what):
        if set(node) != {"$"} | set(names):
            self.fail("%s: a %r value must have exactly the members %s"
                      % (what, node["$"], ", ".join(names)))
        return [node[n] for n in names]

    def _tag_float(self, node, what):
        (text,) = self._members(node, ["value"], what)
        if text not in _FLOAT_NAMES:
            self.fail("%s: %r is not nan, inf or -inf" % (what, text))
        return _FLOAT_NAMES[text]

    def _tag_tuple(self, node, what):
        (items,) = self._members(node, ["items"], what)
        if not isinstance(items, list):
            self.fail("%s: a tuple's items must be a list" % what)
        return tuple(self.value(v, what) for v in items)

    def _tag_dict(self, node, what):
        (items,) = self._members(node, ["items"], what)
        if not isinstance(items, list) or not all(isinstance(p, list) and len(p) == 2
                                                  for p in items):
            self.fail("%s: a dict's items must be a list of [key, value] pairs" % what)
        out = {}
        for key, value in items:
            key = self.value(key, what)
            try:
                out[key] = self.value(value, what)
            except TypeError:
                self.fail("%s: a dict key of type %s" % (what, type(key).__name__))
        return out

    def _tag_scalar(self, node, what):
        dtype, value = self._members(node, ["dtype", "value"], what)
        if dtype not in savefile.BLOCK_DTYPES or dtype == "bytes":
            self.fail("%s: unknown scalar dtype %r" % (what, dtype))
        value = self.value(value, what)
        kind = savefile.BLOCK_DTYPES[dtype].kind
        allowed = {"b": (bool,), "i": (int,), "u": (int,), "f": (int, float)}[kind]
        if not isinstance(value, allowed) or (kind != "b" and isinstance(value, bool)):
            self.fail("%s: a scalar of dtype %s holds %r" % (what, dtype, value))
        try:
            return savefile.BLOCK_DTYPES[dtype].type(value)
        except OverflowError:
            self.fail("%s: %r does not fit in %s" % (what, value, dtype))

    def _tag_array(self, node, what):
        (index,) = self._members(node, ["block"], what)
        return self.block(index, what).copy()

    def _tag_factor_kind(self, node, what):
        (text,) = self._members(node, ["value"], what)
        kind = formulaic_types()[2]
        try:
            return kind(text)
        except ValueError:
            self.fail("%s: unknown factor kind %r" % (what, text))

    def _tag_sentinel(self, node, what):
        (text,) = self._members(node, ["value"], what)
        sentinel = formulaic_types()[3]
        if text not in sentinel.__members__:
            self.fail("%s: unknown sentinel %r" % (what, text))
        return sentinel[text]

    def _tag_contrasts_state(self, node, what):
        contrasts, levels = self._members(node, ["contrasts", "levels"], what)
        contrasts, levels = self.value(contrasts, what), self.value(levels, what)
        classes, state_cls = formulaic_types()[:2]
        if not any(type(contrasts) is c for c in classes.values()) \
                or not isinstance(levels, list):
            self.fail("%s: contrasts state without contrasts or levels" % what)
        return state_cls(contrasts=contrasts, levels=levels)

    def _tag_contrasts(self, node, what):
        name, fields = self._members(node, ["name", "fields"], what)
        classes = formulaic_types()[0]
        if not isinstance(name, str) or name not in classes or not isinstance(fields, dict):
            self.fail("%s: unknown contrasts %r" % (what, name))
        cls = classes[name]
        known = {f.name for f in dataclasses.fields(cls)}
        if not set(fields) <= known:
            self.fail("%s: %s has no field %s" % (what, name, sorted(set(fields) - known)[0]))
        try:
            return cls(**{k: self.value(v, what) for k, v in fields.items()})
        except (TypeError, ValueError) as err:
            self.fail("%s: cannot rebuild %s (%s)" % (what, name, err))


# -- the pandas index of the training rows -----------------------------------------------


def encode_index(index, blocks):
    pd = _pandas()
    name = encode_value(index.name, blocks) if not isinstance(index, pd.MultiIndex) else None
    if isinstance(index, pd.RangeIndex):
        return {"kind": "range", "start": int(index.start), "stop": int(index.stop),
                "step": int(index.step), "name": name}
    if isinstance(index, pd.MultiIndex):
        return {"kind": "multi", "items": encode_value(list(index), blocks),
                "names": encode_value(list(index.names), blocks)}
    if isinstance(index, pd.DatetimeIndex):
        blocks.append(np.asarray(index.asi8))
        return {"kind": "datetime", "unit": str(index.unit),
                "tz": None if index.tz is None else str(index.tz),
                "freq": index.freqstr, "values": len(blocks) - 1, "name": name}
    dtype = str(index.dtype)
    values = index.to_numpy()
    if dtype in INDEX_TEXT_DTYPES:
        return {"kind": "values", "dtype": dtype, "items": encode_value(list(values), blocks),
                "name": name}
    if savefile.block_dtype_name(values) is None or values.dtype.name != dtype:
        raise Unsaveable("a row index of type %s" % type(index).__name__,
                         "fit on data with a range, number, text or date index, for example "
                         "data.reset_index(drop=True)")
    blocks.append(values)
    return {"kind": "values", "dtype": dtype, "values": len(blocks) - 1, "name": name}


def decode_index(node, reader):
    pd = _pandas()
    what = "the row index"
    if not isinstance(node, dict) or node.get("kind") not in ("range", "multi", "datetime",
                                                               "values"):
        reader.fail("%s is not described by a known kind" % what)
    kind = node["kind"]
    name = reader.value(node.get("name"), what)
    try:
        if kind == "range":
            ends = [node.get(k) for k in ("start", "stop", "step")]
            if not all(type(v) is int for v in ends) or ends[2] == 0:
                reader.fail("%s: a range needs integer start, stop and a non-zero step" % what)
            return pd.RangeIndex(*ends, name=name)
        if kind == "multi":
            items, names = reader.value(node.get("items"), what), reader.value(node.get("names"),
                                                                              what)
            if not isinstance(items, list) or not items \
                    or not all(isinstance(t, tuple) for t in items):
                reader.fail("%s: a multi-index needs a list of tuples" % what)
            return pd.MultiIndex.from_tuples(items, names=names)
        if kind == "datetime":
            values = reader.block(node.get("values"), what)
            unit, tz, freq = node.get("unit"), node.get("tz"), node.get("freq")
            if values.dtype != np.int64 or values.ndim != 1 or unit not in ("s", "ms", "us", "ns") \
                    or not isinstance(tz, (str, type(None))) \
                    or not isinstance(freq, (str, type(None))):
                reader.fail("%s: a datetime index needs int64 values, a unit, a zone and a "
                            "frequency" % what)
            index = pd.DatetimeIndex(values.view("M8[%s]" % unit), name=name)
            if tz is not None:
                index = index.tz_localize("UTC").tz_convert(tz)
            return pd.DatetimeIndex(index, freq=freq) if freq else index
        dtype = node.get("dtype")
        if "items" in node:
            items = reader.value(node["items"], what)
            if dtype not in INDEX_TEXT_DTYPES or not isinstance(items, list):
                reader.fail("%s: text labels need a text dtype and a list" % what)
            return pd.Index(items, dtype=dtype, name=name)
        values = reader.block(node.get("values"), what)
        if values.ndim != 1 or values.dtype.name != dtype:
            reader.fail("%s: the labels are not a vector of dtype %r" % (what, dtype))
        return pd.Index(values, dtype=values.dtype, name=name)
    except SaveFormatError:
        raise
    except Exception as err:  # pandas reports bad labels, zones and frequencies its own ways
        reader.fail("%s cannot be rebuilt (%s: %s)" % (what, type(err).__name__, err))


def _pandas():
    from zelvo.frame import pandas

    return pandas()
