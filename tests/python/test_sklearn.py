"""The scikit-learn estimators: the library's estimator checks and the usual tools."""

import numpy as np
import pytest

pytest.importorskip("sklearn")

from sklearn.base import clone  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import zelvo  # noqa: E402
from zelvo.sklearn import GAMClassifier, GAMRegressor, PoissonGAMRegressor  # noqa: E402
from conftest import SEED  # noqa: E402

# Checks expected to fail, and why.
WEIGHTS_ARE_NOT_REPEATS = (
    "the check fits 15 rows of 30 columns: one smooth per column leaves 30 unpenalised "
    "linear directions for 15 rows, which no penalised fit identifies; and REML smoothness "
    "selection depends on the number of rows, so integer weights are not row repetitions")
EXPECTED_FAILURES = {"check_sample_weight_equivalence_on_dense_data": WEIGHTS_ARE_NOT_REPEATS}

@parametrize_with_checks([GAMRegressor(), GAMClassifier(), PoissonGAMRegressor()],
                         expected_failed_checks=lambda est: EXPECTED_FAILURES)
def test_scikit_learn_estimator_checks(estimator, check):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # separated classes in tiny data
        check(estimator)


def regression_data(n=240, seed=SEED):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n, 3))
    y = np.sin(2 * X[:, 0]) + X[:, 1] ** 2 + rng.normal(0, 0.3, n)
    return X, y


def test_regressor_is_the_low_level_fit():
    X, y = regression_data()
    terms = [(0, "cr", 8), (1, "cr", 6), (2, "linear")]
    est = GAMRegressor(terms=terms).fit(X, y)
    low = zelvo.fit_additive("gaussian", X, y, terms)
    np.testing.assert_array_equal(est.predict(X), low.predict(X))
    default = GAMRegressor(k=7).fit(X, y)
    assert default.terms_ == [(0, "cr", 7), (1, "cr", 7), (2, "cr", 7)]
    assert default.score(X, y) > 0.8


def test_classifier_and_poisson_estimators():
    X, y = regression_data()
    labels = np.where(y > np.median(y), "high", "low")
    clf = GAMClassifier(k=6).fit(X, labels)
    assert list(clf.classes_) == ["high", "low"]
    proba = clf.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert np.mean(clf.predict(X) == labels) > 0.8
    np.testing.assert_array_equal(clf.predict(X), clf.classes_[(proba[:, 1] > 0.5).astype(int)])
    with pytest.raises(ValueError, match="Only binary classification is supported"):
        GAMClassifier().fit(X, np.arange(len(y)) % 3)
    counts = np.random.default_rng(1).poisson(np.exp(0.5 + np.sin(X[:, 0])))
    pois = PoissonGAMRegressor(k=6).fit(X, counts)
    assert np.all(pois.predict(X) > 0)
    with pytest.raises(ValueError, match="needs y >= 0"):
        PoissonGAMRegressor().fit(X, -counts - 1.0)


def test_pipeline_cross_validation_grid_search_and_clone():
    X, y = regression_data()
    pipe = make_pipeline(StandardScaler(), GAMRegressor(k=6))
    scores = cross_val_score(pipe, X, y, cv=3)
    assert scores.shape == (3,) and np.all(scores > 0.7)
    search = GridSearchCV(GAMRegressor(), {"k": [4, 8], "bs": ["cr", "cr_stable"]}, cv=3)
    search.fit(X, y)
    assert search.best_params_["k"] == 8 and search.best_score_ > 0.8
    est = GAMRegressor(terms=[(0, "cr", 5)], sp=[2.0])
    copy = clone(est)
    assert copy.get_params() == est.get_params() and not hasattr(copy, "model_")
    fitted = copy.fit(X, y)
    np.testing.assert_allclose(getattr(fitted.model_, "lambda"), [2.0])
