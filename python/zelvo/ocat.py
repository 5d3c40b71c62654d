"""Category probabilities of an ordered categorical (``"ocat"``) fit."""

import operator

import numpy as np

import zelvo._zelvo_native as native

__all__ = ["ocat_probabilities"]


def ocat_probabilities(fit, x, r=None, offset=None):
    """Category probabilities of an ordered categorical fit at new data.

    ``fit`` is either a formula model (a :class:`GamResults` from
    ``zelvo.gam(..., family="ocat", r=R)``) with ``x`` a DataFrame (or dict
    of columns) of new data, or a :class:`FittedGam` returned by
    ``fit("ocat", x, y, r=R)`` with ``x`` a 2-D float64 ndarray of new
    covariates (as for ``fit.predict``). ``r`` is the number of categories R
    the model was fitted with; it may be left out (a formula model knows it,
    and for a FittedGam it is read from ``fit.shape_params``). When the model
    was fitted with an offset, pass the new rows' own ``offset``; it is added
    to the latent location as ``predict`` adds it.

    The model is a cumulative logit: category k (1 ... R) is observed when a
    standard logistic variable centred at the latent location
    eta = ``fit.predict(x)`` falls between the cut points alpha_{k-1} and
    alpha_k, where alpha_0 = -inf, alpha_1 = -1,
    alpha_k = alpha_{k-1} + exp(theta_{k-1}) for k = 2 ... R-1 with theta
    = ``fit.shape_params``, and alpha_R = +inf. So
    P(y = k) = F(alpha_k - eta) - F(alpha_{k-1} - eta) with F the logistic
    distribution function, computed without cancellation in either tail.

    Returns, for a FittedGam, an ndarray of shape (n_new, R) whose column
    k - 1 holds P(y = k); for a formula model the same values as a DataFrame
    with columns "P(y=1)" ... "P(y=R)" indexed like ``x`` (what
    ``fit.predict(x, scale="probabilities")`` returns). Every row sums to 1
    up to rounding.

    Raises ``ValueError`` when R < 3 or when the fit is not an ocat fit with
    R categories (``fit.shape_params`` must hold R - 2 values), and
    ``TypeError`` when ``r`` is not an integer.
    """
    from zelvo.results import GamResults

    theta = np.asarray(fit.shape_params if not isinstance(fit, GamResults) else fit.native.shape_params,
                       dtype=np.float64)
    n_cats = theta.size + 2 if r is None else operator.index(r)
    if n_cats < 3:
        raise ValueError("ocat_probabilities requires r >= 3, got r=%d" % n_cats)
    if theta.shape != (n_cats - 2,):
        raise ValueError(
            "ocat_probabilities: an ocat fit with r=%d categories has r - 2 = %d shape "
            "parameters (the log gaps between cut points); this fit has %d"
            % (n_cats, n_cats - 2, theta.size))
    if isinstance(fit, GamResults):
        return fit.predict(x, scale="probabilities", offset=offset)
    eta = fit.predict(x) if offset is None else fit.predict(x, offset=offset)
    cuts = [value for _, value in native.family_parameters("ocat", theta, 1.0)]
    return native.family_category_probabilities("ocat", np.ascontiguousarray(eta, dtype=np.float64), cuts)
