"""Several quantile levels fitted at once, predicted together and kept in order.

``zelvo.gam(formula, data, family="quantile", tau=[0.1, 0.5, 0.9])`` returns a
:class:`QuantileGamResults`; ``zelvo.fit_quantiles(x, y, taus)`` is the
low-level counterpart over arrays and returns a :class:`QuantileFits`. Each
level is an ordinary quantile fit of its own (every fit releases the
interpreter lock, so the levels run in parallel threads); the object predicts
all of them as columns, one per level in increasing order.

Fitted curves of different levels are separate estimates and can cross,
mostly where data are sparse. Where they do, the predicted quantiles of a
row are not increasing in tau, which no distribution allows. Prediction
therefore applies the monotone rearrangement by default: the predicted
values of each row are sorted, so that the column of level tau_j holds the
j-th smallest. At a row where the curves do not cross this changes nothing;
where they do, the sorted values are never farther from the true quantiles
(in any L^p distance over the levels) than the unsorted ones, and a band of
each level, rearranged the same way (lower and upper ends sorted
separately), still contains the sorted truth whenever the bands contained
it. ``rearrange=False`` gives the raw curves; ``crossings()`` lists the rows
of the data where they cross.
"""

import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import zelvo._zelvo_native as native
from zelvo.frame import pandas

DOCUMENT_KIND = "QuantileGamResults"


def check_taus(tau):
    """The levels as an increasing tuple of floats, or ValueError/TypeError."""
    try:
        values = [float(t) for t in tau]
    except (TypeError, ValueError):
        raise TypeError("tau must be a number or a list of numbers in (0, 1); got %r" % (tau,)) from None
    if not values:
        raise ValueError("tau must hold at least one quantile level; got an empty list")
    for t in values:
        if not 0.0 < t < 1.0:
            raise ValueError("elf/quantile tau must be in (0, 1); got tau=%r" % t)
    ordered = sorted(values)
    repeated = [a for a, b in zip(ordered, ordered[1:]) if a == b]
    if repeated:
        raise ValueError("tau lists the level %g more than once; give each level once" % repeated[0])
    return tuple(ordered)


def is_level_list(tau):
    """True for a list, tuple or array of levels (not for a single number)."""
    return isinstance(tau, (list, tuple, np.ndarray)) and np.ndim(tau) == 1


def fit_levels(fit_one, taus):
    """[fit_one(tau) for tau in taus], the fits run in parallel threads.

    At most as many fits run at once as the core may use threads
    (``zelvo.get_num_threads()``); results do not depend on the count."""
    workers = max(1, min(len(taus), native.get_num_threads()))
    if workers == 1:
        return [fit_one(t) for t in taus]
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(fit_one, taus))


def rearrange_rows(values):
    """Each row of an (n, m) array sorted ascending: the monotone rearrangement."""
    return np.sort(values, axis=1)


def crossing_arrays(values, taus):
    """(rows, lower levels, higher levels, gaps) of every (row, adjacent pair
    of levels) where the lower level's value exceeds the higher one's."""
    rows, lows, highs, gaps = [np.zeros(0, dtype=np.intp)], [np.zeros(0)], [np.zeros(0)], [np.zeros(0)]
    for j in range(len(taus) - 1):
        gap = values[:, j] - values[:, j + 1]
        hit = np.flatnonzero(gap > 0.0)
        rows.append(hit)
        lows.append(np.full(hit.size, taus[j]))
        highs.append(np.full(hit.size, taus[j + 1]))
        gaps.append(gap[hit])
    return tuple(np.concatenate(parts) for parts in (rows, lows, highs, gaps))


def crossing_table(values, taus, index=None):
    """One row per (data row, adjacent pair of levels) where the lower level's
    curve lies above the higher one's: the row, both levels and the gap."""
    rows, lows, highs, gaps = crossing_arrays(values, taus)
    labels = np.asarray(index)[rows] if index is not None else rows
    return pandas().DataFrame({"row": labels, "tau_low": lows, "tau_high": highs, "gap": gaps})


def warn_crossings(values, taus):
    rows, _, _, gaps = crossing_arrays(values, taus)
    if rows.size:
        warnings.warn("the fitted quantile curves cross at %d of %d rows of the data (largest gap "
                      "%.3g); predict() sorts the levels of each row (rearrange=False gives the raw "
                      "curves) and crossings() lists the rows" % (np.unique(rows).size, len(values), gaps.max()),
                      UserWarning, stacklevel=4)


def column_names(taus):
    return ["tau=%g" % t for t in taus]


class QuantileFits:
    """Low-level quantile fits at several levels (``zelvo.fit_quantiles``).

    ``fits`` holds one :class:`FittedGam` per level of ``taus`` (increasing).
    """

    def __init__(self, taus, fits):
        self.taus = tuple(taus)
        self.fits = list(fits)

    def predict(self, x, rearrange=True):
        """An (n, len(taus)) array: column j the quantile of level taus[j]; each
        row sorted (the monotone rearrangement) unless ``rearrange`` is False."""
        values = np.column_stack([f.predict(x) for f in self.fits])
        return rearrange_rows(values) if rearrange else values

    def crossings(self, x):
        """Where the raw curves cross at the rows of x: (rows, lower levels,
        higher levels, gaps), one entry per row and adjacent pair of levels
        whose curves cross there."""
        return crossing_arrays(self.predict(x, rearrange=False), self.taus)

    def __reduce__(self):
        return (QuantileFits, (self.taus, self.fits))

    def __repr__(self):
        return "<QuantileFits taus=%s>" % (list(self.taus),)


def fit_quantiles(x, y, taus, **kwargs):
    """Quantile fits of y on x at each level of ``taus`` (a list in (0, 1)).

    Keyword arguments are those of ``zelvo.fit`` (k, design, weights,
    elf_sigma, elf_lambda, offset, sp, ...); the family is "quantile". The
    levels are fitted in parallel threads. Returns a :class:`QuantileFits`
    whose ``predict(x)`` gives one column per level, rearranged so that the
    quantiles of every row increase with tau.
    """
    levels = check_taus(taus)
    if "tau" in kwargs:
        raise TypeError("fit_quantiles() takes the levels as taus, not tau")
    fits = fit_levels(lambda t: native.fit("quantile", x, y, tau=t, **kwargs), levels)
    out = QuantileFits(levels, fits)
    if len(levels) > 1:
        warn_crossings(out.predict(x, rearrange=False), levels)
    return out


class QuantileGamResults:
    """Formula quantile fits at several levels, from :func:`zelvo.gam` with a list of tau.

    ``fits`` maps each level to its :class:`GamResults` (``model[0.9]`` is the
    fit at tau 0.9); ``predict`` gives one column per level; ``crossings``,
    ``share_below``, ``resid`` and ``summary`` cover all levels.
    """

    def __init__(self, taus, fits):
        self.taus = tuple(taus)
        self.fits = dict(zip(self.taus, fits))

    def __getitem__(self, tau):
        try:
            return self.fits[float(tau)]
        except (KeyError, TypeError, ValueError):
            raise KeyError("no fit at tau=%r; the levels are %s"
                           % (tau, ", ".join("%g" % t for t in self.taus))) from None

    def _members(self):
        return [self.fits[t] for t in self.taus]

    @property
    def formula(self):
        return self._members()[0].formula

    def _raw(self, data=None, offset=None):
        if data is None:
            return np.column_stack([m.linear_predictor for m in self._members()])
        return np.column_stack([m.predict(data, offset=offset)["fit"].to_numpy() for m in self._members()])

    def predict(self, data, rearrange=True, interval=None, offset=None):
        """The fitted quantiles at new data: a DataFrame with one column per
        level ("tau=0.1", ...). With ``rearrange`` (the default) the values of
        each row are sorted so that they increase with tau. With ``interval``
        a level such as 0.95, the columns are a MultiIndex (level name,
        "fit"/"lower"/"upper"), the band ends rearranged like the fits."""
        pd = pandas()
        members = self._members()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            frames = [m.predict(data, interval=interval, offset=offset) for m in members]
        for w in caught[:1]:  # one out-of-range warning, not one per level
            warnings.warn(w.message, w.category, stacklevel=2)
        index = frames[0].index
        names = column_names(self.taus)
        fit = np.column_stack([f["fit"].to_numpy() for f in frames])
        if rearrange:
            fit = rearrange_rows(fit)
        if interval is None:
            return pd.DataFrame(fit, index=index, columns=names)
        lower = np.column_stack([f["lower"].to_numpy() for f in frames])
        upper = np.column_stack([f["upper"].to_numpy() for f in frames])
        if rearrange:
            lower, upper = rearrange_rows(lower), rearrange_rows(upper)
        out = {}
        for j, name in enumerate(names):
            out[(name, "fit")], out[(name, "lower")], out[(name, "upper")] = fit[:, j], lower[:, j], upper[:, j]
        return pd.DataFrame(out, index=index)

    def crossings(self, data=None):
        """Rows where the raw fitted curves cross: one row per (data row,
        adjacent pair of levels) with the lower level's curve above the
        higher one's, with the data row's label, both levels and the gap.
        ``data`` defaults to the training data."""
        index = self._members()[0]._index if data is None else pandas().DataFrame(data).index
        return crossing_table(self._raw(data), self.taus, index)

    @property
    def share_below(self):
        """Share of the responses below each level's fitted curve (compare with tau)."""
        return pandas().Series([m.share_below for m in self._members()], index=column_names(self.taus),
                               name="share below")

    def resid(self):
        """y minus each level's fitted quantile: a DataFrame with one column per level."""
        members = self._members()
        return pandas().DataFrame({name: m.resid("response").to_numpy()
                                   for name, m in zip(column_names(self.taus), members)},
                                  index=members[0]._index)

    def summary(self):
        """One row per level: share below, edf, loss width and learning rate,
        convergence, and the rows where its curve crosses the next level's."""
        pd = pandas()
        crossing = self.crossings()
        rows = []
        for t, m in zip(self.taus, self._members()):
            params = m._family.parameters
            rows.append({"tau": t, "share_below": m.share_below, "edf": m.edf_total,
                         "width": params["lambda"], "learning_rate": 1.0 / params["sigma"],
                         "converged": m.converged,
                         "crossings_above": int(np.sum(crossing["tau_low"] == t))})
        return pd.DataFrame(rows).set_index("tau")

    def save(self, path):
        """Write all levels to ``path`` as plain data; :func:`zelvo.load` reads them back."""
        from zelvo import persistence

        persistence.save_results(self, path)

    def to_bytes(self):
        from zelvo import persistence

        return persistence.results_to_bytes(self)

    def __reduce__(self):
        from zelvo import persistence

        return (persistence.results_from_bytes, (self.to_bytes(),))

    def __repr__(self):
        return "<QuantileGamResults %s, tau=%s>" % (self.formula, ", ".join("%g" % t for t in self.taus))
