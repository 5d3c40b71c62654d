"""Is the basis dimension k of each smooth large enough?

For each smooth the residuals are compared with their neighbours over the
term's covariate. If k is too small, structure the smooth could not follow
is left in the residuals, and neighbouring residuals resemble each other.
The index

    mean over neighbour pairs of (r_i - r_j)^2 / 2, divided by var(r)

is near 1 without such structure and below 1 with it. Its p-value is the
share of random permutations of the residuals that give an index as low
as the observed one: a small p-value (with edf close to k') says k may be
too small.

Neighbours must not depend on how the rows happen to be ordered. For a
smooth of one covariate the rows are ordered by it, and rows sharing a
value may come in any order: the mean squared difference is its exact
average over all orders of each tie, which has a closed form from the
counts, means and spreads of the residuals within each distinct value.
For a tensor product each observation is paired with every observation
at the smallest distance in the two standardised covariates, the pairs
sharing its weight. The permutations are drawn from the residuals in a
canonical order (by covariate, then value), so the whole table, p-value
included, is the same for any order of the rows.
"""

import numpy as np

from zelvo.frame import pandas

NN_BLOCK = 512


class _TiedOrder:
    """Rows grouped by the distinct values of one covariate, in increasing order."""

    def __init__(self, values):
        _, self.group = np.unique(values, return_inverse=True)
        self.group = self.group.ravel()
        self.counts = np.bincount(self.group).astype(np.float64)

    def mean_square_difference(self, resid):
        """Mean of (r_i - r_j)^2 over the n - 1 neighbour pairs, averaged over tie orders.

        Within a tie of size m, the m - 1 adjacent pairs of a random order are
        random pairs of distinct members: together 2 * (sum of squares about
        the tie's mean). Across consecutive values the pair is one random
        member of each: var_a + var_b + (mean_a - mean_b)^2.
        """
        n = len(resid)
        if n < 2:
            return float("nan")
        sums = np.bincount(self.group, weights=resid)
        means = sums / self.counts
        within = np.bincount(self.group, weights=resid * resid) - sums * means
        var = np.maximum(within, 0.0) / self.counts
        across = var[:-1] + var[1:] + np.diff(means) ** 2
        return float((2.0 * np.sum(np.maximum(within, 0.0)) + np.sum(across)) / (n - 1))


class _NearestPairs:
    """Each row paired with all rows at its smallest distance, the pairs sharing its weight."""

    def __init__(self, pts):
        sd = pts.std(axis=0)
        pts = (pts - pts.mean(axis=0)) / np.where(sd > 0, sd, 1.0)
        first, second, weight = [], [], []
        for start in range(0, len(pts), NN_BLOCK):
            block = pts[start:start + NN_BLOCK]
            d2 = ((block[:, None, :] - pts[None, :, :]) ** 2).sum(axis=2)
            d2[np.arange(len(block)), np.arange(start, start + len(block))] = np.inf
            rows, cols = np.nonzero(d2 == d2.min(axis=1, keepdims=True))
            counts = np.bincount(rows, minlength=len(block))
            first.append(rows + start)
            second.append(cols)
            weight.append(1.0 / counts[rows])
        self.i, self.j = np.concatenate(first), np.concatenate(second)
        self.w = np.concatenate(weight)
        self.n = len(pts)

    def mean_square_difference(self, resid):
        return float(np.sum(self.w * (resid[self.i] - resid[self.j]) ** 2) / self.n)


def _neighbours(cols):
    if len(cols) == 1:
        return _TiedOrder(cols[0])
    return _NearestPairs(np.column_stack(cols))


def neighbour_index(resid, neighbours):
    var = np.var(resid)
    if var <= 0:
        return float("nan")
    return neighbours.mean_square_difference(resid) / 2.0 / var


def check_k(results, n_perm=400, seed=0):
    """k', edf, the neighbour index and its permutation p-value per smooth.

    Random-effect terms are left out (their levels have no order).
    Returns a DataFrame indexed by term.
    """
    kind = "deviance" if results._family.has_deviance else "response"
    resid = results.resid(kind).to_numpy()
    rows = []
    for term in results.smooth_terms:
        if term.kind == "re":
            continue
        cols = [results._x[:, c] for c in term.native_cols]
        canonical = np.lexsort([resid] + cols[::-1])
        neighbours = _neighbours([c[canonical] for c in cols])
        ordered = resid[canonical]
        index = neighbour_index(ordered, neighbours)
        rng = np.random.default_rng(seed)
        perms = np.array([neighbour_index(rng.permutation(ordered), neighbours)
                          for _ in range(n_perm)])
        p = (1.0 + np.sum(perms <= index)) / (n_perm + 1.0)
        rows.append({"term": term.label, "k'": term.n_coefs, "edf": results._term_edf(term),
                     "k_index": index, "p_value": p})
    return pandas().DataFrame(rows, columns=["term", "k'", "edf", "k_index", "p_value"]) \
        .set_index("term")
