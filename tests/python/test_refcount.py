"""Reference counts around successful and failing calls (CPython only: on
PyPy sys.getrefcount does not reflect the objects' lifetimes)."""

import gc
import sys

import numpy as np
import pytest

import zelvo
from zelvo import FittedGam
from conftest import IS_PYPY, count_data, smooth_data

pytestmark = pytest.mark.skipif(IS_PYPY, reason="sys.getrefcount is meaningless on PyPy")

X, Y = smooth_data(n=60)
X2, COUNTS = count_data(n=80)


def fresh_str(text):
    """A str object no one else holds (not interned, not shared)."""
    return "".join(list(text))


def assert_refcounts_unchanged(call, *watched, expect=None):
    """Runs call once to warm caches, then checks that another run leaves the
    reference count of every watched object unchanged."""

    def run():
        try:
            result = call()
        except Exception as error:  # the failing calls are part of what is checked
            if expect is None or not isinstance(error, expect):
                raise
            return None
        assert expect is None, "expected %s" % expect
        return result

    run()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    result = run()
    if isinstance(result, (np.ndarray, FittedGam, tuple, list, bytes)):
        assert sys.getrefcount(result) == 2  # `result` and the argument of getrefcount
        if isinstance(result, (tuple, list)):
            # Items are held by the container alone (plus the argument).
            assert [sys.getrefcount(result[i]) for i in range(len(result))] == [2] * len(result)
    del result
    gc.collect()
    after = [sys.getrefcount(o) for o in watched]
    assert after == before


def unaligned_copy(x):
    out = np.ndarray(x.shape, dtype=np.float64, buffer=bytearray(x.size * 8 + 1), offset=1)
    out[...] = x
    return out


class Opaque:
    def __repr__(self):
        return "Opaque()"


def test_fit_success_and_failures():
    x, y, w = X.copy(), Y.copy(), np.ones(60)
    family, design, k, theta = fresh_str("gaussian"), fresh_str("cr"), int("1000") - 990, float("2.5")
    assert_refcounts_unchanged(lambda: zelvo.fit(family, x, y, w, k, design, theta=theta),
                               x, y, w, family, design, k, theta)
    bad = fresh_str("bogus")
    assert_refcounts_unchanged(lambda: zelvo.fit(family, x, y, w, k, bad), x, y, w, family, bad,
                               expect=ValueError)
    assert_refcounts_unchanged(lambda: zelvo.fit(family, x, y, w, 1.5), x, y, w, family, expect=TypeError)
    assert_refcounts_unchanged(lambda: zelvo.fit(family, x, y, w, -1), x, y, w, expect=OverflowError)
    unaligned = unaligned_copy(x)
    assert_refcounts_unchanged(lambda: zelvo.fit(family, unaligned, y[:59]), unaligned, y, expect=ValueError)
    assert_refcounts_unchanged(lambda: zelvo.fit(family, x, y, nonsense=1), x, y, expect=TypeError)


def test_fit_additive_success_and_failures():
    x, y = X2.copy(), COUNTS.copy()
    term_a, term_b = (0, fresh_str("cr"), 6), (1, fresh_str("cr_stable"))
    terms = [term_a, term_b]
    assert_refcounts_unchanged(lambda: zelvo.fit_additive("poisson", x, y, terms), x, y, terms, term_a, term_b)
    opaque = Opaque()
    for bad, error in (([term_a, opaque], ValueError), ([term_a, (0, "cr", 1.5)], TypeError),
                       ([term_a, ((0, 1), "te", 3)], ValueError), ([], ValueError)):
        assert_refcounts_unchanged(lambda: zelvo.fit_additive("poisson", x, y, bad), x, y, bad, term_a, opaque,
                                   expect=error)
    # The family arguments: converted on success and on a refused value.
    theta = float("2.5")
    assert_refcounts_unchanged(lambda: zelvo.fit_additive("negbin", x, y, terms, theta=theta), terms, theta)
    bad_theta = float("-1.5")
    assert_refcounts_unchanged(lambda: zelvo.fit_additive("negbin", x, y, terms, theta=bad_theta), terms, bad_theta,
                               expect=ValueError)


def test_methods_success_and_failures():
    fit = zelvo.fit("poisson", X2, COUNTS, k=6)
    grid = np.random.default_rng(1).uniform(size=(7, 2))
    level, scale = float("0.9"), fresh_str("link")
    calls = [
        (lambda: fit.predict(grid), None),
        (lambda: fit.predict_response(x_new=grid), None),
        (lambda: fit.evaluate_lpmatrix(unaligned_copy(grid)), None),
        (lambda: fit.predict_ci(grid, level, scale), None),
        (lambda: fit.predict_diff(grid[:1], grid, level), None),
        (lambda: fit.predict_diff(grid[:3], grid), ValueError),
        (lambda: fit.predict_ci(grid, level, fresh_str("LINK")), ValueError),
        (lambda: fit.predict_ci(grid, None), TypeError),
        (lambda: fit.predict(grid[:, :0]), ValueError),
        (lambda: fit.vcov(), None),
        (lambda: fit.term_col_ranges(), None),
        (lambda: fit.beta, None),
        (lambda: getattr(fit, "lambda"), None),
        (lambda: fit.n, None),
    ]
    for call, error in calls:
        assert_refcounts_unchanged(call, fit, grid, level, scale, FittedGam, expect=error)


def test_persistence_and_type_refcounts():
    fit = zelvo.fit("gaussian", X, Y)
    frame = fit.serialize()
    assert_refcounts_unchanged(fit.serialize, fit)
    assert_refcounts_unchanged(lambda: FittedGam.deserialize(frame), frame, FittedGam)
    assert_refcounts_unchanged(lambda: FittedGam.deserialize(frame[:20]), FittedGam, expect=ValueError)
    buffer = bytearray(frame)
    assert_refcounts_unchanged(lambda: FittedGam.deserialize(buffer), buffer, FittedGam)
    assert_refcounts_unchanged(lambda: FittedGam.deserialize(frame.decode("latin-1")), FittedGam, expect=TypeError)
    assert_refcounts_unchanged(fit.__reduce__, fit, FittedGam)
    import pickle
    assert_refcounts_unchanged(lambda: pickle.loads(pickle.dumps(fit)), fit, FittedGam)
    gc.collect()
    type_count = sys.getrefcount(FittedGam)
    clones = [FittedGam.deserialize(frame) for _ in range(50)]
    del clones
    gc.collect()
    assert sys.getrefcount(FittedGam) == type_count
