"""Category probabilities of an ordered categorical (``"ocat"``) fit."""

import operator

import numpy as np

__all__ = ["ocat_probabilities"]


def _logistic(x):
    """F(x) = 1 / (1 + exp(-x)) without overflow for any sign of x."""
    e = np.exp(-np.abs(x))
    return np.where(x >= 0.0, 1.0 / (1.0 + e), e / (1.0 + e))


def _interval_probability(u, d):
    """F(d) - F(u) for u <= d, formed from the small tails.

    With a = exp(-|u|) and b = exp(-|d|): both ends below 0 give
    b/(1+b) - a/(1+a), both above 0 give (a - b)/((1+a)(1+b)), and an
    interval around 0 gives (1 - ab)/((1+a)(1+b)). No case subtracts two
    numbers close to 1, so probabilities far out in either tail keep their
    relative precision.
    """
    a = np.exp(-np.abs(u))
    b = np.exp(-np.abs(d))
    below = b / (1.0 + b) - a / (1.0 + a)
    above = (a - b) / ((1.0 + a) * (1.0 + b))
    around = (1.0 - a * b) / ((1.0 + a) * (1.0 + b))
    return np.where(d < 0.0, below, np.where(u > 0.0, above, around))


def ocat_probabilities(fit, x, r, offset=None):
    """Category probabilities of an ordered categorical fit at new data.

    ``fit`` is a :class:`FittedGam` returned by ``fit("ocat", x, y, r=R)``,
    ``x`` a 2-D float64 ndarray of new covariates (as for ``fit.predict``)
    and ``r`` the number of categories R the model was fitted with. When the
    model was fitted with an offset, pass the new rows' own ``offset``; it
    is added to the latent location as ``fit.predict`` adds it.

    The model is a cumulative logit: category k (1 ... R) is observed when a
    standard logistic variable centred at the latent location
    eta = ``fit.predict(x)`` falls between the cut points alpha_{k-1} and
    alpha_k, where alpha_0 = -inf, alpha_1 = -1,
    alpha_k = alpha_{k-1} + exp(theta_{k-1}) for k = 2 ... R-1 with theta
    = ``fit.shape_params``, and alpha_R = +inf. So
    P(y = k) = F(alpha_k - eta) - F(alpha_{k-1} - eta) with F the logistic
    distribution function, computed without cancellation in either tail.

    Returns an ndarray of shape (n_new, R) whose column k - 1 holds
    P(y = k); every row sums to 1 up to rounding.

    Raises ``ValueError`` when R < 3 or when ``fit.shape_params`` does not
    hold R - 2 values (the fit is not an ocat fit with R categories), and
    ``TypeError`` when ``r`` is not an integer.
    """
    n_cats = operator.index(r)
    if n_cats < 3:
        raise ValueError("ocat_probabilities requires r >= 3, got r=%d" % n_cats)
    theta = np.asarray(fit.shape_params, dtype=np.float64)
    if theta.shape != (n_cats - 2,):
        raise ValueError(
            "ocat_probabilities: an ocat fit with r=%d categories has r - 2 = %d shape "
            "parameters (the log gaps between cut points); this fit has %d"
            % (n_cats, n_cats - 2, theta.size))
    eta = fit.predict(x) if offset is None else fit.predict(x, offset=offset)
    cuts = np.concatenate(([-1.0], -1.0 + np.cumsum(np.exp(theta))))  # alpha_1 ... alpha_{R-1}
    out = np.empty((eta.shape[0], n_cats), dtype=np.float64)
    out[:, 0] = _logistic(cuts[0] - eta)
    for k in range(1, n_cats - 1):
        out[:, k] = _interval_probability(cuts[k - 1] - eta, cuts[k] - eta)
    out[:, n_cats - 1] = _logistic(eta - cuts[-1])
    return out
