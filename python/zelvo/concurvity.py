"""Concurvity: how much of a smooth the model's other terms can reproduce.

For a smooth f_j = X_j b_j, let P be the projection onto the column space
of every other column of the model matrix (the intercept, the parametric
columns and the other smooths), at the training rows. Two shares are
reported, both between 0 and 1:

- "worst": the largest ||P f||^2 / ||f||^2 over all f in the column space of
  X_j, the squared cosine of the smallest angle between the term's columns
  and the rest (the largest singular value of Q_j' Q_rest, for orthonormal
  bases Q_j and Q_rest);
- "estimate": ||P f_j||^2 / ||f_j||^2 for the fitted component itself.

Values near 1 say the term's effect could be carried by the others (its
estimate and interval then depend on how the model shares it out); values
near 0 say it is separate.
"""

import numpy as np

from zelvo.frame import pandas

# Singular values below this fraction of the largest count as a rank loss.
RANK_RTOL = 1e-10


def _orthonormal(X):
    if X.shape[1] == 0:
        return X
    U, s, _ = np.linalg.svd(X, full_matrices=False)
    keep = s > RANK_RTOL * (s[0] if len(s) else 0.0)
    return U[:, keep]


def concurvity(results):
    X = results.native.evaluate_lpmatrix(results._x)
    beta = np.asarray(results.native.beta, dtype=np.float64)
    rows, labels = [], []
    for t in results.smooth_terms:
        sl = t.coef_slice
        others = np.ones(X.shape[1], dtype=bool)
        others[sl] = False
        q_rest = _orthonormal(X[:, others])
        q_term = _orthonormal(X[:, sl])
        worst = float(np.linalg.norm(q_rest.T @ q_term, 2) ** 2) if q_term.shape[1] else np.nan
        f = X[:, sl] @ beta[sl]
        ff = float(f @ f)
        proj = q_rest.T @ f
        estimate = float(proj @ proj / ff) if ff > 0 else np.nan
        rows.append([min(worst, 1.0), min(estimate, 1.0)])
        labels.append(t.label)
    return pandas().DataFrame(rows, index=labels, columns=["worst", "estimate"])
