"""Fits over Dask arrays and DataFrames, the row work done where the partitions live.

``fit`` and ``fit_additive`` take the arguments of :func:`zelvo.fit` and
:func:`zelvo.fit_additive`, with ``x`` a Dask array (rows x columns) or a Dask
DataFrame (its columns in order) and ``y``, ``weights``, ``offset`` Dask arrays
or Series partitioned like ``x``. They run on the current Dask scheduler: with
a ``dask.distributed.Client`` connected, on its cluster.

Each pass over the rows is one map-reduce: every partition's sums (distinct
values for the knots, centring sums, X'WX and X'Wz of an inner iteration) are
computed on the workers from the partition's raw covariates, and the client
adds them in partition order, so the result does not depend on which worker
ran what or when. The p x p work stays on the client. The fitted model is an
ordinary :class:`zelvo.FittedGam`; :func:`predict` maps it over the blocks of
a Dask array.

Needs the optional packages dask and distributed: ``pip install 'zelvo[dask]'``.
"""

import numpy as np

from zelvo import _optional
from zelvo import _zelvo_native as _native
from zelvo import chunked as _chunked

_dask = _optional.require("dask", "zelvo.dask")
_da = _optional.require("dask.array", "zelvo.dask")


# ----------------------------------------------------------------- inputs


def _as_row_array(values, name):
    """A Dask array from a Dask array, DataFrame or Series (row chunk sizes made known)."""
    if values is None:
        return None
    if hasattr(values, "to_dask_array"):
        values = values.to_dask_array(lengths=True)
    if not isinstance(values, _da.Array):
        raise TypeError("%s must be a Dask array, DataFrame or Series; got %s" % (name, type(values).__name__))
    if any(np.isnan(c) for c in values.chunks[0]):
        values = values.compute_chunk_sizes()
    return values.astype(np.float64)


def _partitioned(x, y, weights, offset):
    """x as (rows x cols) with one column chunk; y, weights, offset chunked like x's rows."""
    x = _as_row_array(x, "x")
    if x.ndim == 1:
        x = x[:, None]
    if x.ndim != 2:
        raise ValueError("x must be 1-D or 2-D; got %d dimensions" % x.ndim)
    x = x.rechunk({1: -1})
    vectors = []
    for name, v in (("y", y), ("weights", weights), ("offset", offset)):
        v = _as_row_array(v, name)
        if v is not None:
            if v.ndim != 1 or v.shape[0] != x.shape[0]:
                raise ValueError("%s must be 1-D with %d rows; got shape %s" % (name, x.shape[0], v.shape))
            v = v.rechunk((x.chunks[0],))
        vectors.append(v)
    return x, vectors


def _blocks(array):
    return [] if array is None else list(array.to_delayed().ravel())


# ----------------------------------------------- per-partition functions
# Module-level so that the workers import them by name.


def scan_partition(x, y, weights, offset, columns, levels, index, first_row):
    """Checks one partition and returns its row count and the distinct values of the read columns."""
    block = _chunked.Block(x, y, weights, offset)
    _chunked.check_block(block, index, first_row, columns)
    distinct = []
    for col, is_level in zip(columns, levels):
        d = _chunked.DistinctValues(levels=is_level)
        d.add(x[:, col])
        distinct.append(d.result())
    return x.shape[0], distinct


def stats_partition(x, spline_terms):
    """Column sums and basis norm of each (column, knots) spline term over one partition, from zero."""
    return [_native._chunk_cr_stats(knots, np.ascontiguousarray(x[:, col]), None, 0.0) for col, knots in spline_terms]


def linear_predictor_partition(predictor, x, beta, offset):
    return _native._block_linear_predictor(predictor, x, beta, offset)


def weighted_gram_partition(predictor, x, w, z):
    return _native._block_weighted_gram(predictor, x, w, z)


def row_products_partition(predictor, x, m, d):
    return _native._block_row_products(predictor, x, m, d)


def gaussian_partition(predictor, x, y, weights, offset):
    return _native._block_gaussian_sums(predictor, x, y, weights, offset)


# ------------------------------------------------------- the map-reduces


def _compute(tasks):
    """Runs the tasks on the current scheduler; results in task (partition) order."""
    return list(_dask.compute(*tasks)) if tasks else []


def _sum_in_order(parts):
    total = None
    for part in parts:
        total = part if total is None else total + part
    return total


def _current_client():
    """The connected dask.distributed client, or None (then the passes run through dask.compute)."""
    try:
        import distributed
    except ImportError:
        return None
    try:
        return distributed.get_client()
    except ValueError:
        return None


class DaskPasses:
    """The passes of a fit as map-reduces over the partitions of x.

    With a distributed client, each partition of x is held as a future and
    each pass submits one task per partition straight to the scheduler (a
    pass is then one round trip); otherwise the passes go through
    dask.compute. Either way the partial sums are added in partition order.
    """

    def __init__(self, predictor, x, vectors):
        self.predictor = predictor
        self.bounds = np.concatenate([[0], np.cumsum(x.chunks[0])]).astype(np.int64)
        self.num_rows = int(self.bounds[-1])
        self.y, self.weights, self.offset = vectors
        self.client = _current_client()
        blocks = _blocks(x)
        self.x_blocks = self.client.compute(blocks) if self.client is not None else blocks
        self.ranges = [(int(self.bounds[i]), int(self.bounds[i + 1])) for i in range(len(blocks))]

    def _map(self, function, per_partition):
        """function(predictor, x_block, *args) for each partition, results in partition order."""
        if self.client is not None:
            futures = [self.client.submit(function, self.predictor, xb, *args, pure=False)
                       for xb, args in zip(self.x_blocks, per_partition)]
            return self.client.gather(futures)
        delayed = _dask.delayed(function, pure=True)
        return _compute([delayed(self.predictor, xb, *args) for xb, args in zip(self.x_blocks, per_partition)])

    def linear_predictor(self, beta):
        parts = self._map(linear_predictor_partition,
                          [(beta, _chunked._slice(self.offset, a, b)) for a, b in self.ranges])
        return np.concatenate(parts) if parts else np.empty(0)

    def weighted_gram(self, w, z):
        parts = self._map(weighted_gram_partition, [(w[a:b], _chunked._slice(z, a, b)) for a, b in self.ranges])
        gram = _sum_in_order(g for g, _ in parts)
        cross = None if z is None else _sum_in_order(c for _, c in parts)
        return gram, cross

    def row_products(self, m, d):
        parts = self._map(row_products_partition, [(m, d)] * len(self.ranges))
        return np.concatenate([q for q, _ in parts]), np.hstack([l_ for _, l_ in parts])

    def gaussian_statistics(self):
        parts = self._map(gaussian_partition, [
            (self.y[a:b], _chunked._slice(self.weights, a, b), _chunked._slice(self.offset, a, b))
            for a, b in self.ranges])
        return (_sum_in_order(p[0] for p in parts), _sum_in_order(p[1] for p in parts),
                float(sum(p[2] for p in parts)))


def build_design(x, vectors, design, terms, k=10):
    """The exact design of the data, its statistics computed partition by partition on the workers.

    Returns (a :class:`zelvo.chunked.ChunkDesign`, (y, weights, offset)
    gathered on the client as NumPy arrays).
    """
    kinds = _chunked.term_kinds(design, terms, k)
    num_cols = x.shape[1]
    for _, col, _ in kinds:
        if col >= num_cols:
            raise ValueError("a term reads column %d but x has only %d columns" % (col, num_cols))
    if x.shape[0] == 0:
        raise ValueError("x has no rows")
    columns = sorted({col for _, col, _ in kinds})
    levels = [any(kind == "re" and c == col for kind, c, _ in kinds) for col in columns]
    x_blocks = _blocks(x)
    bounds = np.concatenate([[0], np.cumsum(x.chunks[0])]).astype(np.int64)
    vector_blocks = [_blocks(v) if v is not None else [None] * len(x_blocks) for v in vectors]
    scan = _dask.delayed(scan_partition, pure=True)
    tasks = [scan(xb, yb, wb, ob, columns, levels, i, int(bounds[i]))
             for i, (xb, yb, wb, ob) in enumerate(zip(x_blocks, *vector_blocks))]
    # The per-row vectors come back with the scan, in the same compute.
    results = _dask.compute(tasks, *[v for v in vectors if v is not None])
    scanned, gathered = results[0], list(results[1:])
    host_vectors = [None if v is None else np.asarray(gathered.pop(0), dtype=np.float64) for v in vectors]
    distinct = {col: _chunked.DistinctValues(levels=is_level) for col, is_level in zip(columns, levels)}
    for _, parts in scanned:
        for col, part in zip(columns, parts):
            distinct[col].add_sorted(part)
    values = _chunked.term_values(kinds, distinct)
    spline_terms = [(col, values[t]) for t, (kind, col, _) in enumerate(kinds) if kind != "re"]
    stats = [[None, 0.0] for _ in kinds]
    if spline_terms:
        stats_task = _dask.delayed(stats_partition, pure=True)
        per_partition = _compute([stats_task(xb, spline_terms) for xb in x_blocks])
        spline_index = [t for t, (kind, _, _) in enumerate(kinds) if kind != "re"]
        for part in per_partition:  # partition order: sums added, norms maxed
            for t, (sums, norm) in zip(spline_index, part):
                stats[t][0] = sums if stats[t][0] is None else stats[t][0] + sums
                stats[t][1] = max(stats[t][1], norm)
    built = _chunked.chunk_design(design, terms, kinds, values, stats, num_cols)
    return built, host_vectors


def predict(fitted, x, response=False):
    """Predictions of ``fitted`` over a Dask array (or DataFrame) ``x``, one block at a time.

    On the link scale by default, on the response scale with ``response=True``;
    a lazy 1-D Dask array chunked like the rows of ``x``.
    """
    x, _ = _partitioned(x, None, None, None)
    method = _predict_response if response else _predict_link
    return x.map_blocks(method, fitted, drop_axis=1, dtype=np.float64)


def _predict_link(block, fitted):
    return fitted.predict(np.asarray(block, dtype=np.float64))


def _predict_response(block, fitted):
    return fitted.predict_response(np.asarray(block, dtype=np.float64))


# --------------------------------------------------------------- the fits


def _fit(family_name, x, y, weights, offset, design, terms, k, sp, persist):
    _chunked._check_family(family_name)
    x, vectors = _partitioned(x, y, weights, offset)
    if persist:
        # Every pass reads x again: keep the partitions in the workers' memory
        # rather than recomputing them from their source each time.
        x = x.persist()
    built, host_vectors = build_design(x, vectors, design, terms, k)
    passes = DaskPasses(built.predictor, x, host_vectors)
    return _chunked.fit_from_passes(family_name, built, passes, host_vectors, sp)


def fit(family_name, x, y, weights=None, k=10, design="cr", offset=None, sp=None, persist=True):
    """Fits a single-smooth model over column 0 of the Dask array or DataFrame ``x``.

    The arguments are those of :func:`zelvo.fit` for the standard families;
    ``y``, ``weights`` and ``offset`` are Dask arrays or Series with the rows
    of ``x``. With ``persist`` (the default) the partitions of ``x`` are kept
    in the workers' memory for the passes of the fit. Returns a
    :class:`zelvo.FittedGam`.
    """
    return _fit(family_name, x, y, weights, offset, design, None, k, sp, persist)


def fit_additive(family_name, x, y, terms, weights=None, offset=None, sp=None, persist=True):
    """Fits an additive model (``cr``, ``cr_stable`` and ``re`` terms) over a Dask array or DataFrame.

    As :func:`zelvo.fit_additive`, the row work distributed as in :func:`fit`.
    """
    return _fit(family_name, x, y, weights, offset, None, list(terms), 10, sp, persist)


# ------------------------------------------------- formulas over Dask frames


# The formula terms the Dask route builds partition by partition.
_DASK_BASES = ("cr", "cr_stable", "re")


def _check_formula(model, name, family_args):
    if name not in _chunked.STANDARD_FAMILIES:
        raise ValueError("with a Dask DataFrame, zelvo.gam fits the standard families (%s); family %r needs "
                         "a pandas DataFrame" % (", ".join(f for f in _chunked.STANDARD_FAMILIES if "." not in f),
                                                 name))
    given = sorted(k for k, v in family_args.items() if v is not None)
    if given:
        raise ValueError("with a Dask DataFrame, zelvo.gam takes no shape arguments; got %s" % ", ".join(given))
    if model.spec.parametric:
        raise ValueError("with a Dask DataFrame, zelvo.gam fits s() terms only; the parametric term%s %s need%s a "
                         "pandas DataFrame" % ("s" if len(model.spec.parametric) > 1 else "",
                                               " + ".join(model.spec.parametric),
                                               "" if len(model.spec.parametric) > 1 else "s"))
    for sm in model.spec.smooths:
        if (sm.bs not in _DASK_BASES or sm.by is not None or len(sm.variables) != 1
                or sm.expressions):
            raise ValueError("with a Dask DataFrame, zelvo.gam fits s() terms with bs 'cr', 'cr_stable' or 're'; "
                             "%s needs a pandas DataFrame" % sm.label)
    if not model.spec.smooths:
        raise ValueError("the formula %r has no terms besides the intercept" % model.spec.formula)


def _learn_levels(model, data):
    """The levels of every random-effect group, as the in-memory fit orders them, in one compute."""
    import pandas as pd

    variables = [sm.variables[0] for sm in model.spec.smooths if sm.bs == "re"]
    pending = {}
    for var in dict.fromkeys(variables):
        dtype = data[var].dtype
        if isinstance(dtype, pd.CategoricalDtype):
            if _has_unknown_categories(dtype):
                dtype = data[var].cat.as_known().dtype
            model.re_levels[var] = list(dtype.categories)
        else:
            pending[var] = data[var].dropna().unique()
    if pending:
        found = _dask.compute(*pending.values())
        for var, values in zip(pending, found):
            model.re_levels[var] = _ordered(pd.Series(np.asarray(values)))


def _has_unknown_categories(dtype):
    return "__UNKNOWN_CATEGORIES__" in list(dtype.categories)


def _ordered(series):
    from zelvo.frame import _ordered_levels

    return _ordered_levels(series)


def _missing(model, data, weights, offset, na_action):
    """data without the rows with missing values (na_action 'drop'), and the record of what was left out."""
    columns = list(dict.fromkeys(model.response_variables() + model.predictor_variables()
                                 + [c for c in (weights, offset) if c is not None]))
    counts = data[columns].isna().sum().compute()
    counts = {("weights" if c == weights else "offset" if c == offset else c): int(k)
              for c, k in counts.items() if k}
    na_info = {"dropped": 0, "by_column": {}}
    if not counts:
        return data, na_info
    detail = ", ".join("%r (%d)" % kv for kv in counts.items())
    if na_action == "raise":
        raise ValueError("missing values in %s; pass na_action='drop' to leave these rows out" % detail)
    kept = data.dropna(subset=columns)
    before, after = _dask.compute(data.map_partitions(len).sum(), kept.map_partitions(len).sum())
    data = kept
    if after == 0:
        raise ValueError("no rows left after dropping the rows with missing values (%s)" % detail)
    return data, {"dropped": int(before - after), "by_column": counts}


def formula_partition(part, model, weights, offset):
    """One partition's native columns: x0..x{d-1}, then y, weights and offset (when there are any)."""
    import pandas as pd

    from zelvo.frame import numeric_column

    x = model.native_x(part)
    out = {"x%d" % j: x[:, j] for j in range(x.shape[1])}
    out["y"] = model.response(part)
    if weights is not None:
        out["weights"] = numeric_column(part[weights], weights, "weights")
    total = model.offset(part)
    if offset is not None:
        column = numeric_column(part[offset], offset, "offset")
        total = column if total is None else total + column
    if total is not None:
        out["offset"] = total
    return pd.DataFrame(out, index=part.index)


def _column_name(value, data, what):
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError("with a Dask DataFrame, %s must be a column name; got %s" % (what, type(value).__name__))
    if value not in data.columns:
        raise ValueError("%s: data has no column %r" % (what, value))
    return value


def gam(model, data, name, family_args, weights, offset, na_action, sp, persist=True):
    """zelvo.gam over a Dask DataFrame: the native columns built partition by partition, fitted by the Dask route.

    Returns (fitted, x, y, weights, offset, index, na_info), the training
    arrays gathered on the client for the results' residuals and summaries.
    """
    _check_formula(model, name, family_args)
    weights = _column_name(weights, data, "weights")
    offset = _column_name(offset, data, "offset")
    model.check_columns(data, model.response_variables() + model.predictor_variables()
                        + [c for c in (weights, offset) if c is not None])
    data, na_info = _missing(model, data, weights, offset, na_action)
    _learn_levels(model, data)
    meta_part = data._meta
    model.response(meta_part)  # records whether the response is a column
    model.learn(meta_part)
    meta = formula_partition(meta_part, model, weights, offset)
    native = data.map_partitions(formula_partition, model, weights, offset, meta=meta)
    x_columns = [c for c in meta.columns if c.startswith("x")]
    vector = [native[c] if c in meta.columns else None for c in ("y", "weights", "offset")]
    from zelvo.model import native_terms

    terms = [t if len(t) == 2 or t[2] is not None else t[:2] for t in native_terms(model)]
    fitted = _fit(name, native[x_columns], vector[0], vector[1], vector[2], None, terms, 10, sp, persist)
    local = native.compute()
    x = np.ascontiguousarray(local[x_columns].to_numpy(dtype=np.float64))
    gathered = [None if v is None else local[v.name].to_numpy(dtype=np.float64) for v in vector]
    return fitted, x, gathered[0], gathered[1], gathered[2], local.index, na_info
