"""Fits over data that arrive in blocks of rows, never holding the model matrix.

``fit_chunked`` and ``fit_additive_chunked`` take the same family, design and
term arguments as :func:`zelvo.fit` and :func:`zelvo.fit_additive`, but read
the rows from a *source* instead of whole arrays:

* arrays ``(x, y)``, ``(x, y, weights)`` or ``(x, y, weights, offset)``, any of
  them a :class:`numpy.memmap` (or anything NumPy can slice), read in blocks
  whose size follows from ``memory_budget``; or
* a function that returns a fresh iterator of blocks, each block such a tuple
  (or a dict with keys ``x``, ``y`` and optionally ``weights``, ``offset``).
  A fit reads its data several times, so a generator object itself, which can
  be read only once, is refused: pass the function that makes it.

Every pass over the rows (knot placement, the centring sums, the sums of the
inner iterations, the final fitted values) goes block by block; the model
matrix rows of a block are built from its covariates and dropped after the
block. Knots are placed on the distinct values merged over all blocks, so the
design, and with it the fit, is the one of the in-memory fit.
"""

import numbers

import numpy as np

from zelvo import _zelvo_native as _native
from zelvo.family import ROWS

# Bytes of working memory one row of a block costs, in doubles: its model
# matrix row and one scaled copy of it (2p), its covariates (d), and its
# y, weight, offset, eta, mu, working weight and response and a spare.
_DOUBLES_PER_ROW_FIXED = 8
# The budget used when none is given.
DEFAULT_MEMORY_BUDGET = 256 * 2**20
# No block is smaller than this, however small the budget (one BLAS call per
# block has to pay for itself).
MIN_BLOCK_ROWS = 256
# The spline designs' default basis size (the native fit's default).
_DEFAULT_K = 10
# Distinct values of a column, pending from blocks, are merged into the
# running set once they outnumber a quarter of it (plus this many): the
# pending values stay small beside the set, and the merges, each linear in
# the set's size, cost O(n log n) over a whole pass however many blocks
# there are.
_MERGE_SLACK = 1 << 16


def block_rows(memory_budget, num_coefs, num_cols):
    """Rows per block so that one block's working set fits ``memory_budget`` bytes.

    A block holds its model-matrix rows (``num_coefs`` columns) and a scaled
    copy, its ``num_cols`` covariates and a few per-row vectors. A budget too
    small for :data:`MIN_BLOCK_ROWS` such rows is refused.
    """
    if isinstance(memory_budget, bool) or not isinstance(memory_budget, numbers.Integral):
        raise TypeError("memory_budget must be an int (bytes); got %r" % (memory_budget,))
    per_row = 8 * (2 * num_coefs + num_cols + _DOUBLES_PER_ROW_FIXED)
    rows = int(memory_budget) // per_row
    if rows < MIN_BLOCK_ROWS:
        raise ValueError(
            "memory_budget of %d bytes is too small: a block of %d rows with %d coefficients needs %d bytes"
            % (memory_budget, MIN_BLOCK_ROWS, num_coefs, MIN_BLOCK_ROWS * per_row)
        )
    return rows


class Block:
    """One block of rows: ``x`` (b x d), ``y`` (b), ``weights`` and ``offset`` (b or None)."""

    __slots__ = ("x", "y", "weights", "offset")

    def __init__(self, x, y, weights=None, offset=None):
        self.x, self.y, self.weights, self.offset = x, y, weights, offset


def _as_float_vector(values, what, index):
    a = np.asarray(values, dtype=np.float64)
    if a.ndim != 1:
        raise ValueError("chunk %d: %s must be 1-D; got shape %s" % (index, what, a.shape))
    return a


def _as_block(item, index):
    if isinstance(item, Block):
        parts = (item.x, item.y, item.weights, item.offset)
    elif isinstance(item, dict):
        unknown = set(item) - {"x", "y", "weights", "offset"}
        if unknown or "x" not in item or "y" not in item:
            raise ValueError("chunk %d: a dict block needs keys x and y (and optionally weights, offset)" % index)
        parts = (item["x"], item["y"], item.get("weights"), item.get("offset"))
    elif isinstance(item, (tuple, list)) and 2 <= len(item) <= 4:
        parts = tuple(item) + (None,) * (4 - len(item))
    else:
        raise TypeError(
            "chunk %d: a block is (x, y[, weights[, offset]]) or a dict with keys x, y; got %s"
            % (index, type(item).__name__)
        )
    x = np.asarray(parts[0], dtype=np.float64)
    if x.ndim == 1:
        x = x[:, None]
    if x.ndim != 2:
        raise ValueError("chunk %d: x must be 1-D or 2-D; got shape %s" % (index, x.shape))
    y = _as_float_vector(parts[1], "y", index)
    w = None if parts[2] is None else _as_float_vector(parts[2], "weights", index)
    o = None if parts[3] is None else _as_float_vector(parts[3], "offset", index)
    for name, v in (("y", y), ("weights", w), ("offset", o)):
        if v is not None and v.shape[0] != x.shape[0]:
            raise ValueError("chunk %d: %s has %d rows but x has %d" % (index, name, v.shape[0], x.shape[0]))
    return Block(x, y, w, o)


class ArraySource:
    """Blocks of ``rows`` rows sliced from whole arrays (memmaps are read block by block)."""

    def __init__(self, x, y, weights=None, offset=None, rows=None):
        if not hasattr(x, "shape") or len(x.shape) not in (1, 2):
            raise ValueError("x must be a 1-D or 2-D array")
        self.x, self.y, self.weights, self.offset = x, y, weights, offset
        self.num_rows = x.shape[0]
        self.num_cols = 1 if len(x.shape) == 1 else x.shape[1]
        for name, v in (("y", y), ("weights", weights), ("offset", offset)):
            if v is not None and len(v) != self.num_rows:
                raise ValueError("%s has %d rows but x has %d" % (name, len(v), self.num_rows))
        self.rows = rows

    def blocks(self):
        step = self.rows or self.num_rows or 1
        arrays = (self.x, self.y, self.weights, self.offset)
        droppable = [a is not None and drops_pages(a) for a in arrays]
        for start in range(0, self.num_rows, step):
            stop = min(start + step, self.num_rows)
            pick = slice(start, stop)
            parts = [None if a is None else a[pick] for a in arrays]
            yield Block(*parts)
            # The block has been used: its pages of a file mapping would
            # otherwise stay resident until the whole file had been read.
            for part, drop in zip(parts, droppable):
                if drop:
                    _native._drop_pages(part)

    def column_blocks(self, col):
        """Column ``col`` of x, block by block (a read-only memmap's pages given back after each block)."""
        step = self.rows or self.num_rows or 1
        drop = drops_pages(self.x)
        for start in range(0, self.num_rows, step):
            part = self.x[start:min(start + step, self.num_rows)]
            yield part if part.ndim == 1 else part[:, col]
            if drop:
                _native._drop_pages(part)

    def native_x(self):
        """x as the 2-D float64 array the native passes read in place, or None when it would need a copy."""
        x = self.x
        if not isinstance(x, np.ndarray) or x.dtype != np.float64 or not x.dtype.isnative:
            return None
        return x[:, None] if x.ndim == 1 else x


def drops_pages(array):
    """True for a memmap of a file opened read-only: its pages can be given back and re-read from the file.

    Writable or copy-on-write mappings keep their pages (giving them back
    would lose changes not yet in the file).
    """
    return isinstance(array, np.memmap) and getattr(array, "mode", None) == "r"


class CallableSource:
    """Blocks from ``make_blocks()``, called afresh for every pass."""

    def __init__(self, make_blocks):
        self.make_blocks = make_blocks
        self.num_rows = None
        self.num_cols = None
        self.rows = None

    def blocks(self):
        blocks = self.make_blocks()
        try:
            return iter(blocks)
        except TypeError:
            raise TypeError("the block source must return an iterable of blocks; got %s" % type(blocks).__name__)


def as_source(data):
    """The block source for ``data``: arrays as a tuple, or a function returning an iterator of blocks."""
    if isinstance(data, (ArraySource, CallableSource)):
        return data
    if callable(data):
        return CallableSource(data)
    if isinstance(data, (tuple, list)) and 2 <= len(data) <= 4:
        return ArraySource(*data)
    if hasattr(data, "__next__"):
        raise TypeError(
            "a generator or iterator can be read only once, but a fit reads its data several times; "
            "pass a function that returns a fresh iterator of blocks instead"
        )
    raise TypeError(
        "data must be (x, y[, weights[, offset]]) arrays or a function returning an iterator of blocks; got %s"
        % type(data).__name__
    )


def _first_non_finite(values):
    bad = np.flatnonzero(~np.isfinite(values))
    return None if bad.size == 0 else int(bad[0])


def check_block(block, index, first_row, columns):
    """Refuses a block whose y, weights, offset or read covariate columns hold a non-finite value.

    The message names the chunk, the row within it and the row of the data.
    """
    checks = [("y", block.y), ("weights", block.weights), ("offset", block.offset)]
    checks += [("x column %d" % c, block.x[:, c]) for c in columns]
    for name, values in checks:
        if values is None:
            continue
        row = _first_non_finite(values)
        if row is not None:
            raise ValueError(
                "chunk %d: %s must be finite; got %s at row %d (row %d of the data)"
                % (index, name, _format_value(values[row]), row, first_row + row)
            )


def _format_value(v):
    v = float(v)
    return "NaN" if v != v else ("inf" if v > 0 else "-inf")


class DistinctValues:
    """The sorted distinct values of one column, merged block by block."""

    def __init__(self, levels=False):
        self.levels = levels  # random-effect levels: -0.0 read as 0.0
        self.merged = np.empty(0)
        self.pending = []
        self.pending_count = 0
        # A function returning the column's blocks, read by result(): a
        # column with about as many distinct values as rows is then held
        # only while its own knots are placed, not beside every other's.
        self.unread = None

    def add(self, values):
        part = np.unique(values)
        self.pending.append(part)
        self.pending_count += part.size
        if 4 * self.pending_count > self.merged.size + 4 * _MERGE_SLACK:
            self._merge()

    def add_sorted(self, part):
        """Adds values already sorted and distinct (a partition's result)."""
        self.pending.append(np.asarray(part, dtype=np.float64))
        self.pending_count += len(part)

    def _merge(self):
        if not self.pending:
            return
        fresh = np.unique(np.concatenate(self.pending)) if len(self.pending) > 1 else self.pending[0]
        self.pending, self.pending_count = [], 0
        merged = self.merged
        if merged.size:
            # Insert only the values not there yet: one new array of the
            # merged size, where sorting merged and pending together would
            # hold several.
            at = np.searchsorted(merged, fresh)
            present = at < merged.size
            present[present] = merged[at[present]] == fresh[present]
            fresh = fresh[~present]
            merged = np.insert(merged, at[~present], fresh)
        else:
            merged = fresh
        self.merged = merged

    def result(self):
        if self.unread is not None:
            blocks, self.unread = self.unread(), None
            for part in blocks:
                self.add(part)
        self._merge()
        out = self.merged
        if self.levels:
            out = np.unique(np.where(out == 0.0, 0.0, out))
        return np.ascontiguousarray(out)


def term_kinds(design, terms, k=_DEFAULT_K):
    """[(kind, column, k)] for a single-smooth design name (over column 0) or an additive term list."""
    if terms is None:
        if design not in ("cr", "cr_stable", "re"):
            raise ValueError("design must be 'cr', 're', or 'cr_stable'; got %r" % (design,))
        return [(design, 0, k)]
    kinds = []
    for position, term in enumerate(terms):
        if not isinstance(term, (tuple, list)) or len(term) not in (2, 3):
            raise ValueError("terms[%d] must be (col, basis[, k]); got %r" % (position, term))
        col, basis = term[0], term[1]
        if basis not in ("cr", "cr_stable", "re"):
            raise ValueError(
                "terms[%d]: chunked fits support cr, cr_stable and re terms; %r needs the in-memory fit"
                % (position, basis)
            )
        k = term[2] if len(term) == 3 else _DEFAULT_K
        kinds.append((basis, int(col), k))
    return kinds


def scan_pass(source, kinds):
    """First pass: checks every block, counts rows, merges distinct values of the read columns.

    Returns (n, num_cols, {column: DistinctValues}, (y, weights, offset)) with
    the per-row vectors gathered in row order (the fit keeps them in memory;
    the model matrix is never formed).
    """
    columns = sorted({col for _, col, _ in kinds})
    distinct = {}
    for kind, col, _ in kinds:
        distinct.setdefault(col, DistinctValues(levels=(kind == "re")))
    ys, ws, os_ = [], [], []
    whole = isinstance(source, ArraySource)
    n, num_cols, has_w, has_o = 0, None, None, None
    for index, item in enumerate(source.blocks()):
        block = _as_block(item, index)
        if num_cols is None:
            num_cols, has_w, has_o = block.x.shape[1], block.weights is not None, block.offset is not None
        elif block.x.shape[1] != num_cols:
            raise ValueError("chunk %d: x has %d columns but earlier chunks have %d" % (index, block.x.shape[1], num_cols))
        elif (block.weights is not None) != has_w or (block.offset is not None) != has_o:
            raise ValueError("chunk %d: weights and offset must be given in every chunk or in none" % index)
        for col in columns:
            if col >= num_cols:
                raise ValueError("a term reads column %d but x has only %d columns" % (col, num_cols))
        check_block(block, index, n, columns)
        if not whole:
            for col, d in distinct.items():
                d.add(block.x[:, col])
            ys.append(np.array(block.y, dtype=np.float64))
            if has_w:
                ws.append(np.array(block.weights, dtype=np.float64))
            if has_o:
                os_.append(np.array(block.offset, dtype=np.float64))
        n += block.x.shape[0]
    if n == 0:
        raise ValueError("x has no rows")
    if whole:
        # Whole arrays give their columns one at a time, when each column's
        # values are asked for (see DistinctValues.unread).
        for col, d in distinct.items():
            d.unread = lambda col=col: source.column_blocks(col)
        # Whole arrays are their own row-order vectors: no second copy.
        as_vector = lambda v: None if v is None else np.ascontiguousarray(v, dtype=np.float64)  # noqa: E731
        return n, num_cols, distinct, (as_vector(source.y), as_vector(source.weights), as_vector(source.offset))
    gather = lambda parts: np.concatenate(parts) if parts else None  # noqa: E731
    return n, num_cols, distinct, (gather(ys), gather(ws), gather(os_))


def term_values(kinds, distinct):
    """Knots of each spline term and levels of each random-effect term.

    One column at a time: a continuous column has about as many distinct
    values as rows, so each column's are dropped (from ``distinct`` too)
    once its terms have their knots.
    """
    values = [None] * len(kinds)
    for col in sorted(distinct):
        d = distinct[col].result()
        distinct[col] = None
        for t, (kind, c, k) in enumerate(kinds):
            if c == col:
                values[t] = d if kind == "re" else _native._chunk_cr_knots(d, _DEFAULT_K if k is None else k)
    return values


def stats_pass(source, kinds, values):
    """Second pass: the spline terms' local sums (which give the column sums) and basis norms, carried in row order."""
    stats = [[None, 0.0] for _ in kinds]
    for item_index, item in enumerate(source.blocks()):
        block = _as_block(item, item_index)
        for t, (kind, col, _) in enumerate(kinds):
            if kind != "re":
                stats[t] = list(_native._chunk_cr_stats(values[t], np.ascontiguousarray(block.x[:, col]), *stats[t]))
    return stats


class ChunkDesign:
    """A design built from blocks: the arguments that rebuild it natively, and what the workers need.

    ``predictor`` is the predictor as the model frame stores it (JSON text),
    which the block primitives read; ``penalties``, ``ranks``, ``log_dets`` and
    ``null_dim`` are those of the in-memory design.
    """

    def __init__(self, design, terms, data, num_cols):
        self.design, self.terms, self.data, self.num_cols = design, terms, data, num_cols
        built = _native._chunk_design(design, terms, data, num_cols)
        self.predictor, self.penalties, self.ranks, self.log_dets, self.null_dim = built


def chunk_design(design, terms, kinds, values, stats, num_cols):
    """The :class:`ChunkDesign` of the merged term values and statistics."""
    data = [(values[t], stats[t][0], stats[t][1]) for t in range(len(kinds))]
    return ChunkDesign(design if terms is None else None, terms, data, num_cols)


def _slice(values, start, stop):
    return None if values is None else values[start:stop]


class LocalPasses:
    """The passes of a fit over a block source on this machine.

    ``vectors`` are the gathered (y, weights, offset); each pass reads the
    covariate blocks afresh, builds their model-matrix rows and adds the
    blocks' sums in block order.
    """

    def __init__(self, source, predictor, num_rows, vectors):
        self.source, self.predictor, self.num_rows = source, predictor, num_rows
        self.y, self.weights, self.offset = vectors

    def _blocks(self):
        start = 0
        for index, item in enumerate(self.source.blocks()):
            block = _as_block(item, index)
            stop = start + block.x.shape[0]
            if stop > self.num_rows:
                break
            yield start, stop, block.x
            start = stop
        if start != self.num_rows:
            raise RuntimeError(
                "the block source gave %d rows on a later pass but %d on the first; it must give the same data "
                "on every call" % (start, self.num_rows)
            )

    def linear_predictor(self, beta):
        eta = np.empty(self.num_rows)
        for start, stop, x in self._blocks():
            eta[start:stop] = _native._block_linear_predictor(self.predictor, x, beta, _slice(self.offset, start, stop))
        return eta

    def weighted_gram(self, w, z):
        gram = cross = None
        for start, stop, x in self._blocks():
            g, c = _native._block_weighted_gram(self.predictor, x, w[start:stop], _slice(z, start, stop))
            gram = g if gram is None else gram + g
            if c is not None:
                cross = c if cross is None else cross + c
        return gram, cross

    def row_products(self, m, d):
        quad, lin = [], []
        for start, stop, x in self._blocks():
            q, l_ = _native._block_row_products(self.predictor, x, m, d)
            quad.append(q)
            lin.append(l_)
        return np.concatenate(quad), np.hstack(lin)

    def gaussian_statistics(self):
        gram = cross = None
        response_ss = 0.0
        for start, stop, x in self._blocks():
            g, c, r = _native._block_gaussian_sums(
                self.predictor, x, self.y[start:stop], _slice(self.weights, start, stop), _slice(self.offset, start, stop)
            )
            gram = g if gram is None else gram + g
            cross = c if cross is None else cross + c
            response_ss += r
        return gram, cross, response_ss


# ------------------------------------------------------------- the fits


def _check_family(family_name):
    if not isinstance(family_name, str):
        raise TypeError("family_name must be a str; got %s" % type(family_name).__name__)
    if family_name not in STANDARD_FAMILIES:
        raise ValueError(
            "chunked and Dask fits support the standard families (%s); family %r needs the in-memory fit"
            % (", ".join(STANDARD_FAMILIES), family_name)
        )


# The families whose inner fits run on the pass layer (the closed form and
# PIRLS): the registry's families of the standard criterion, with their aliases.
STANDARD_FAMILIES = tuple(alias for name, row in ROWS.items() if row["criterion"] == "standard"
                          for alias in (name, *row["aliases"]))


def fit_from_passes(family_name, built, passes, vectors, sp=None):
    """The fit of a :class:`ChunkDesign`, every pass over the rows through ``passes``."""
    y, weights, offset = vectors
    if sp is not None:
        sp = np.asarray(sp, dtype=np.float64)
    return _native._fit_passes(family_name, built.design, built.terms, built.data, built.num_cols, passes, y,
                               weights, offset, sp)


def _design_and_passes(source, design, terms, k, memory_budget):
    kinds = term_kinds(design, terms, k)
    if isinstance(source, ArraySource) and source.rows is None:
        # The model matrix has at most 1 + sum(k) columns; size blocks for that.
        width = 1 + sum(_DEFAULT_K if kk is None else kk for kind, _, kk in kinds if kind != "re")
        source.rows = block_rows(DEFAULT_MEMORY_BUDGET if memory_budget is None else memory_budget,
                                 width, source.num_cols)
    n, num_cols, distinct, vectors = scan_pass(source, kinds)
    values = term_values(kinds, distinct)
    stats = stats_pass(source, kinds, values)
    built = chunk_design(design, terms, kinds, values, stats, num_cols)
    return built, LocalPasses(source, built.predictor, n, vectors), vectors


def _fit_source(family_name, source, design, terms, k, sp, memory_budget):
    built, passes, vectors = _design_and_passes(source, design, terms, k, memory_budget)
    x = source.native_x() if isinstance(source, ArraySource) else None
    if x is None:
        return fit_from_passes(family_name, built, passes, vectors, sp)
    # Arrays and memmaps: every pass reads x in place, natively.
    y, weights, offset = vectors
    if sp is not None:
        sp = np.asarray(sp, dtype=np.float64)
    drop_rows = all(drops_pages(v) for v in (source.y, source.weights, source.offset) if v is not None)
    return _native._fit_blocks(family_name, built.design, built.terms, built.data, built.num_cols, x, y, weights,
                               offset, sp, drops_pages(x), drop_rows)


def fit_chunked(family_name, data, k=10, design="cr", sp=None, memory_budget=None):
    """Fits a single-smooth model (``design`` over column 0) to rows read block by block.

    ``data`` is ``(x, y[, weights[, offset]])`` with any of the arrays a
    :class:`numpy.memmap`, read in blocks sized by ``memory_budget`` bytes
    (default 256 MiB), or a function returning a fresh iterator of such
    blocks. The result is the :class:`zelvo.FittedGam` of
    ``zelvo.fit(family_name, x, y, ...)`` up to rounding.
    """
    _check_family(family_name)
    return _fit_source(family_name, as_source(data), design, None, k, sp, memory_budget)


def fit_additive_chunked(family_name, data, terms, sp=None, memory_budget=None):
    """Fits an additive model (``terms`` as for :func:`zelvo.fit_additive`) to rows read block by block.

    ``data`` as for :func:`fit_chunked`. Terms may be ``cr``, ``cr_stable``
    and ``re``; tensor and linear terms need the in-memory fit.
    """
    _check_family(family_name)
    return _fit_source(family_name, as_source(data), None, list(terms), None, sp, memory_budget)
