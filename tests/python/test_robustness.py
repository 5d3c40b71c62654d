"""Hostile inputs (non-finite values, absurd sizes, empty arrays) end in a
Python exception or a documented value, never in a crash or a hang. Each
group runs in a child interpreter so that a crash fails the test instead of
killing the test run."""

import os
import subprocess
import sys
import textwrap

import pytest

CASES = textwrap.dedent(
    """
    import sys
    import numpy as np
    from numpy.lib.stride_tricks import as_strided
    import zelvo

    rng = np.random.default_rng(1)
    x = np.sort(rng.uniform(0, 1, 60))[:, None]
    y = np.sin(6 * x[:, 0]) + rng.normal(0, 0.2, 60)
    x3 = np.column_stack([x[:, 0], rng.uniform(size=(60, 2))])

    def with_value(a, row, col, value):
        a = a.copy()
        a[row, col] = value
        return a

    def describe(result):
        if isinstance(result, zelvo.FittedGam):
            finite = np.isfinite(result.beta).all()
            return "fit converged=%s finite=%s" % (result.converged, finite)
        return "value " + repr(np.asarray(result).tolist())

    fit = zelvo.fit("gaussian", x, y)
    # 2**59 rows that all read one element: the lpmatrix size wraps in 64 bits.
    huge = as_strided(np.array([0.5]), shape=(2**59, 1), strides=(0, 8))
    cases = {
        "nan x cr": lambda: zelvo.fit("gaussian", with_value(x, 5, 0, np.nan), y),
        "nan x cr_stable": lambda: zelvo.fit("gaussian", with_value(x, 5, 0, np.nan), y, design="cr_stable"),
        "all nan x": lambda: zelvo.fit("gaussian", np.full_like(x, np.nan), y),
        "nan x additive": lambda: zelvo.fit_additive("gaussian", with_value(x3, 4, 1, np.nan), y,
                                                     [(0, "cr", 6), (1, "cr", 6)]),
        "nan x tensor": lambda: zelvo.fit_additive("gaussian", with_value(x3, 4, 2, np.nan), y,
                                                   [((1, 2), "te", (4, 4))]),
        "inf x cr": lambda: zelvo.fit("gaussian", with_value(x, 5, 0, np.inf), y),
        "nan y gaussian": lambda: zelvo.fit("gaussian", x, with_value(y[:, None], 3, 0, np.nan)[:, 0]),
        "nan y bernoulli": lambda: zelvo.fit("bernoulli", x, with_value((y[:, None] > 0) * 1.0, 3, 0, np.nan)[:, 0]),
        "non-finite x_new": lambda: fit.predict(np.array([[np.nan], [0.5]]))[0],
        "k 10**12": lambda: zelvo.fit("gaussian", x, y, k=10**12),
        "k 2**64-1": lambda: zelvo.fit("gaussian", x, y, k=2**64 - 1),
        "tensor k 2**32": lambda: zelvo.fit_additive("gaussian", x3, y, [((1, 2), "te", (2**32, 2**32))]),
        "additive k 2**40": lambda: zelvo.fit_additive("gaussian", x3, y, [(1, "cr_stable", 2**40)]),
        "x without columns": lambda: zelvo.fit("gaussian", np.empty((60, 0)), y),
        "x_new without columns": lambda: fit.predict(np.empty((3, 0))),
        "no rows": lambda: zelvo.fit("gaussian", np.empty((0, 1)), np.empty(0)),
        "level rounds to 1": lambda: fit.predict_ci(x[:2], 0.9999999999999999),
        "column out of range": lambda: zelvo.fit_additive("gaussian", x, y, [(3, "cr")]),
        "predict 2**59 rows": lambda: fit.predict(huge),
        "predict_response 2**59 rows": lambda: fit.predict_response(huge),
        "evaluate_lpmatrix 2**59 rows": lambda: fit.evaluate_lpmatrix(huge),
        "predict_ci 2**59 rows": lambda: fit.predict_ci(huge),
        "predict_diff 2**59 rows": lambda: fit.predict_diff(huge, x[:1]),
        "fit 2**59 rows": lambda: zelvo.fit("gaussian", huge, as_strided(np.array([1.0]), (2**59,), (0,))),
    }
    for name, case in cases.items():
        print(name, end=": ", flush=True)
        try:
            outcome = describe(case())
        except Exception as error:
            outcome = type(error).__name__
            if isinstance(error, MemoryError) and not str(error):
                outcome += " without a message"
        print(outcome, flush=True)
    """
)

EXPECTED = {
    "nan x cr": "ValueError",
    "nan x cr_stable": "ValueError",
    "all nan x": "ValueError",
    "nan x additive": "ValueError",
    "nan x tensor": "ValueError",
    "inf x cr": "ValueError",
    "nan y gaussian": "ValueError",
    "nan y bernoulli": "ValueError",
    "non-finite x_new": "value nan",
    "k 10**12": "ValueError",  # k above the distinct values, before any allocation
    "k 2**64-1": "ValueError",  # k above the distinct values, before any allocation
    "tensor k 2**32": "ValueError",  # k above the distinct values, before any allocation
    "additive k 2**40": "ValueError",  # k above the distinct values, before any allocation
    "x without columns": "ValueError",
    "x_new without columns": "ValueError",
    "no rows": "ValueError",
    "level rounds to 1": "ValueError",
    "column out of range": "ValueError",
    "predict 2**59 rows": "MemoryError",
    "predict_response 2**59 rows": "MemoryError",
    "evaluate_lpmatrix 2**59 rows": "MemoryError",
    "predict_ci 2**59 rows": "MemoryError",
    "predict_diff 2**59 rows": "MemoryError",
    "fit 2**59 rows": "MemoryError",
}


# Cases that end in an allocation the system refuses. Under AddressSanitizer
# a refused allocation aborts the process instead of raising MemoryError, so
# the sanitised run leaves them out (the overflow-checked sizes stay in).
NEEDS_REAL_OUT_OF_MEMORY = {"fit 2**59 rows"}
SANITIZED = os.environ.get("ZELVO_SANITIZED") == "1"


def test_hostile_inputs_raise_or_give_documented_values():
    skipped = NEEDS_REAL_OUT_OF_MEMORY if SANITIZED else set()
    script = CASES.replace("for name, case in cases.items():",
                           "for name in %r:\n    del cases[name]\nfor name, case in cases.items():" % sorted(skipped))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    lines = [line for line in done.stdout.splitlines() if ": " in line]
    assert done.returncode == 0, "child died (code %d) after:\n%s\n%s" % (
        done.returncode, done.stdout, done.stderr[-2000:])
    outcomes = dict(line.split(": ", 1) for line in lines)
    assert outcomes == {name: outcome for name, outcome in EXPECTED.items() if name not in skipped}


@pytest.mark.skipif(SANITIZED, reason="needs a real out-of-memory, which aborts under AddressSanitizer")
def test_a_bad_call_leaves_the_interpreter_usable():
    import numpy as np
    import zelvo
    from conftest import smooth_data

    x, y = smooth_data(n=40)
    with pytest.raises(ValueError, match="k=1000000000000 is more than the 40 distinct values"):
        zelvo.fit("gaussian", x, y, k=10**12)
    assert zelvo.fit("gaussian", x, y, k=5).converged
