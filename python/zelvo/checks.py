"""Is the basis dimension k of each smooth large enough?

For each smooth the residuals are ordered by the term's covariate (for a
tensor product each observation is paired with its nearest neighbour in
the two standardised covariates). If k is too small, structure the smooth
could not follow is left in the residuals, and neighbouring residuals
resemble each other. The index

    mean over neighbour pairs of (r_i - r_j)^2 / 2, divided by var(r)

is near 1 without such structure and below 1 with it. Its p-value is the
share of random permutations of the residuals that give an index as low
as the observed one: a small p-value (with edf close to k') says k may be
too small.
"""

import numpy as np

from zelvo.frame import pandas

NN_BLOCK = 512


def _neighbour_pairs(results, term):
    """Index pairs (i, j) of neighbouring observations for the term."""
    if term.kind == "s":
        order = np.argsort(results._x[:, term.native_cols[0]], kind="stable")
        return order[:-1], order[1:]
    pts = np.column_stack([results._x[:, c] for c in term.native_cols])
    sd = pts.std(axis=0)
    pts = (pts - pts.mean(axis=0)) / np.where(sd > 0, sd, 1.0)
    nearest = np.empty(len(pts), dtype=np.int64)
    for start in range(0, len(pts), NN_BLOCK):
        block = pts[start:start + NN_BLOCK]
        d2 = ((block[:, None, :] - pts[None, :, :]) ** 2).sum(axis=2)
        d2[np.arange(len(block)), np.arange(start, start + len(block))] = np.inf
        nearest[start:start + NN_BLOCK] = np.argmin(d2, axis=1)
    return np.arange(len(pts)), nearest


def neighbour_index(resid, pairs):
    i, j = pairs
    var = np.var(resid)
    if var <= 0:
        return float("nan")
    return float(np.mean((resid[i] - resid[j]) ** 2) / 2.0 / var)


def check_k(results, n_perm=400, seed=0):
    """k', edf, the neighbour index and its permutation p-value per smooth.

    Random-effect terms are left out (their levels have no order).
    Returns a DataFrame indexed by term.
    """
    kind = "response" if results._family.is_quantile else "deviance"
    resid = results.resid(kind).to_numpy()
    rng = np.random.default_rng(seed)
    rows = []
    for term in results.smooth_terms:
        if term.kind == "re":
            continue
        pairs = _neighbour_pairs(results, term)
        index = neighbour_index(resid, pairs)
        perms = np.array([neighbour_index(rng.permutation(resid), pairs) for _ in range(n_perm)])
        p = (1.0 + np.sum(perms <= index)) / (n_perm + 1.0)
        rows.append({"term": term.label, "k'": term.n_coefs, "edf": results._term_edf(term),
                     "k_index": index, "p_value": p})
    return pandas().DataFrame(rows, columns=["term", "k'", "edf", "k_index", "p_value"]) \
        .set_index("term")
