"""scikit-learn estimators over the native fit: GAMRegressor, GAMClassifier,
PoissonGAMRegressor.

Each takes its model as parameters (so ``clone``, ``GridSearchCV`` and
``Pipeline`` work): ``terms`` in the low-level ``fit_additive`` grammar over
the columns of X, for example ``[(0, "cr", 8), (1, "re"), ((2, 3), "te", (5,
5)), (4, "linear")]``; by default every non-constant column gets a cubic
regression spline of basis dimension ``k`` (at most its number of distinct
values).
"""

import warnings

import numpy as np

from zelvo._optional import require

_sk = require("sklearn", "zelvo.sklearn")
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin  # noqa: E402
from sklearn.utils.multiclass import check_classification_targets  # noqa: E402
from sklearn.utils.validation import check_is_fitted  # noqa: E402

import zelvo._zelvo_native as native  # noqa: E402
from zelvo.family import LINK_OF, canonical_name, linkinv  # noqa: E402

try:  # scikit-learn >= 1.6
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # pragma: no cover - older scikit-learn
    def _validate_data(estimator, X="no_validation", y="no_validation", reset=True, **kw):
        return estimator._validate_data(X, y, reset=reset, **kw)

# Smallest basis dimension of a cubic regression spline.
MIN_K = 3
# Label shrinkage towards 1/2 when a classifier's classes are separable.
SEPARATION_SHRINK = 0.02


def _apply_weights(X, y, sample_weight):
    """Checked weights; rows of weight 0 are left out (as if absent)."""
    weights = np.asarray(sample_weight, dtype=np.float64)
    if weights.ndim == 0:
        weights = np.full(y.shape, float(weights))
    if weights.shape != y.shape:
        raise ValueError("sample_weight must have shape %s; got %s" % (y.shape, weights.shape))
    if not np.all(np.isfinite(weights)) or np.any(weights < 0):
        raise ValueError("sample_weight must be finite and non-negative")
    keep = weights > 0
    if not keep.any():
        raise ValueError("sample_weight is zero for every sample; nothing to fit")
    return (np.ascontiguousarray(X[keep]), np.ascontiguousarray(y[keep]),
            np.ascontiguousarray(weights[keep]))


def default_terms(X, k, bs):
    """One smooth per column with at least three distinct values (k at most their
    number), a linear term per column with two."""
    terms = []
    for j in range(X.shape[1]):
        distinct = len(np.unique(X[:, j]))
        if distinct >= MIN_K:
            terms.append((j, bs, min(k, distinct)))
        elif distinct == 2:
            # Two values carry a slope and nothing more: a smooth needs three.
            terms.append((j, "linear"))
    return terms


class _GAMBase(BaseEstimator):
    """Shared fitting and prediction; subclasses fix the family handling."""

    def _family(self):
        return canonical_name(self.family)

    def _fit(self, X, y, sample_weight):
        family = self._family()
        terms = list(self.terms) if self.terms is not None else default_terms(X, self.k, self.bs)
        X = np.ascontiguousarray(X, dtype=np.float64)
        y = np.ascontiguousarray(y, dtype=np.float64)
        weights = None
        if sample_weight is not None:
            X, y, weights = _apply_weights(X, y, sample_weight)
        self.terms_ = terms
        if terms:
            extra = {} if self.sp is None else {"sp": np.asarray(self.sp, dtype=np.float64)}
            self.model_ = self._fit_native(family, X, y, terms, weights, extra)
            self.intercept_only_ = None
        else:
            # No column varies: the model is its intercept, the (weighted) mean on the link scale.
            w = np.ones_like(y) if weights is None else weights
            mean = float(np.sum(w * y) / np.sum(w))
            self.model_ = None
            self.intercept_only_ = _link(LINK_OF[family], mean)
        return self

    def _fit_native(self, family, X, y, terms, weights, extra):
        return native.fit_additive(family, X, y, terms, weights, **extra)

    def _eta(self, X):
        check_is_fitted(self, "terms_")
        X = _validate_data(self, X, reset=False, dtype=np.float64)
        if self.model_ is None:
            return np.full(X.shape[0], self.intercept_only_)
        return self.model_.predict(np.ascontiguousarray(X))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = False
        return tags


class GAMRegressor(RegressorMixin, _GAMBase):
    """Penalised GAM regression with REML-chosen smoothness.

    ``family`` is one of the additive families (gaussian, poisson,
    quasipoisson, gamma, inverse_gaussian, ...); ``predict`` returns the mean
    on the response scale.
    """

    def __init__(self, terms=None, k=10, bs="cr", family="gaussian", sp=None):
        self.terms = terms
        self.k = k
        self.bs = bs
        self.family = family
        self.sp = sp

    def fit(self, X, y, sample_weight=None):
        X, y = _validate_data(self, X, y, dtype=np.float64, y_numeric=True)
        return self._fit(X, y, sample_weight)

    def predict(self, X):
        return linkinv(LINK_OF[self._family()], self._eta(X))


class PoissonGAMRegressor(GAMRegressor):
    """GAM regression of counts (Poisson family, log link)."""

    def __init__(self, terms=None, k=10, bs="cr", sp=None):
        super().__init__(terms=terms, k=k, bs=bs, family="poisson", sp=sp)

    def fit(self, X, y, sample_weight=None):
        X, y = _validate_data(self, X, y, dtype=np.float64, y_numeric=True)
        if np.any(y < 0):
            raise ValueError("PoissonGAMRegressor needs y >= 0; got %g" % np.min(y))
        return self._fit(X, y, sample_weight)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.positive_only = True
        return tags


class GAMClassifier(ClassifierMixin, _GAMBase):
    """Binary classification with a logistic GAM.

    ``classes_`` holds the two labels; ``predict_proba`` the probabilities
    of each; ``decision_function`` the log-odds of the second.
    """

    def __init__(self, terms=None, k=10, bs="cr", sp=None):
        self.terms = terms
        self.k = k
        self.bs = bs
        self.sp = sp

    family = "binomial"

    def fit(self, X, y, sample_weight=None):
        X, y = _validate_data(self, X, y, dtype=np.float64)
        check_classification_targets(y)
        self.classes_, encoded = np.unique(y, return_inverse=True)
        present = self.classes_
        if sample_weight is not None:
            _, kept, _ = _apply_weights(X, encoded, sample_weight)
            present = np.unique(kept)
        if len(self.classes_) > 2:
            raise ValueError("Only binary classification is supported by GAMClassifier; got %d "
                             "classes" % len(self.classes_))
        if len(present) < 2:
            raise ValueError("GAMClassifier needs samples of 2 classes; got 1 class")
        return self._fit(X, encoded.astype(np.float64), sample_weight)

    def _fit_native(self, family, X, y, terms, weights, extra):
        try:
            return native.fit_additive(family, X, y, terms, weights, **extra)
        except RuntimeError:
            # Classes that a smooth separates perfectly have no finite maximum
            # likelihood; pulling the labels a little towards 1/2 keeps the
            # estimates finite and the classification the same.
            warnings.warn("GAMClassifier: the classes are (nearly) perfectly separated; "
                          "refitting with labels shrunk by %g towards 1/2" % SEPARATION_SHRINK,
                          RuntimeWarning)
            soft = y * (1.0 - SEPARATION_SHRINK) + 0.5 * SEPARATION_SHRINK
            return native.fit_additive(family, X, soft, terms, weights, **extra)

    def decision_function(self, X):
        return self._eta(X)

    def predict_proba(self, X):
        p = linkinv("logit", self._eta(X))
        return np.column_stack([1.0 - p, p])

    def predict(self, X):
        eta = self._eta(X)
        return self.classes_[(eta > 0).astype(int)]

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags


def _link(link, mean):
    if link == "identity":
        return mean
    if link == "log":
        return float(np.log(max(mean, 1e-300)))
    m = min(max(mean, 1e-15), 1 - 1e-15)
    return float(np.log(m / (1 - m)))
