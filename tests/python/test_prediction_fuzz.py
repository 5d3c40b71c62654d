"""Hostile shapes and strides at the prediction entry points.

Inputs are views built with as_strided over a small buffer: zero, negative
and odd strides, misaligned data, no rows or columns, and extents so large
that the model matrix cannot exist (2**44 to 2**62 rows or columns read
through a zero stride, so the view itself stays inside its buffer). Every
call must return arrays of the right shape that equal the result on a
contiguous copy, or raise ValueError, TypeError or MemoryError; a crash or
a sanitiser report fails the run.

ZELVO_FUZZ_EXAMPLES sets the budget (the sanitised test run raises it)."""

import os

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from numpy.lib.stride_tricks import as_strided

import zelvo

EXAMPLES = int(os.environ.get("ZELVO_FUZZ_EXAMPLES", "40"))
SMALL = 64  # views up to this extent read real, distinct elements
BUFFER_DOUBLES = 4096
# Under AddressSanitizer a failed allocation aborts instead of raising
# MemoryError, so the sanitised run keeps to extents whose model matrix size
# overflows (refused before any allocation); elsewhere extents from 2**44 also
# reach allocations too large to be granted.
HUGE_FROM = 2**61 if os.environ.get("ZELVO_SANITIZED") == "1" else 2**44


@pytest.fixture(scope="module")
def fits():
    rng = np.random.default_rng(11)
    x = np.column_stack([rng.uniform(0, 1, 150), rng.integers(0, 6, 150).astype(float), rng.uniform(-1, 1, 150)])
    y = np.sin(5 * x[:, 0]) + 0.3 * x[:, 1] + rng.normal(0, 0.3, 150)
    counts = np.array([rng.poisson(np.exp(0.5 + v)) for v in np.sin(4 * x[:, 0])], dtype=float)
    return [
        zelvo.fit("gaussian", x, y, k=8),
        zelvo.fit("poisson", x[:, 1:], counts, design="re"),
        zelvo.fit("bernoulli", x, (y > 0.5) * 1.0, k=6, design="cr_stable"),
        zelvo.fit_additive("gaussian", x, y, [(1, "re"), ((0, 2), "te", (4, 4))]),
    ]


def strided_float64(owner, byte_offset, shape, strides):
    """A float64 array over owner's memory at any byte offset and strides
    (as_strided cannot misalign data); owner is kept alive by the result."""

    class Memory:
        __array_interface__ = {
            "shape": tuple(shape), "strides": tuple(strides), "typestr": "<f8", "version": 3,
            "data": (owner.__array_interface__["data"][0] + byte_offset, True),
        }
        keep = owner

    return np.asarray(Memory())


@st.composite
def hostile_arrays(draw):
    """A 2-D float64 view with hostile shape, strides and alignment."""
    base = np.random.default_rng(draw(st.integers(0, 2**32 - 1))).uniform(-0.5, 1.5, BUFFER_DOUBLES)
    shape, strides = [], []
    for _ in range(2):
        kind = draw(st.sampled_from(["small", "small", "small", "huge", "empty"]))
        if kind == "huge":
            shape.append(draw(st.integers(HUGE_FROM, 2**62)))
            strides.append(0)
        else:
            shape.append(0 if kind == "empty" else draw(st.integers(1, SMALL)))
            strides.append(8 * draw(st.integers(-3, 3)) + draw(st.sampled_from([0, 0, 0, 4, -4, 1])))
    # Start in the middle of the buffer so that negative strides stay inside
    # it; an odd byte offset misaligns the data (the binding then copies).
    offset = 8 * (BUFFER_DOUBLES // 2) + draw(st.sampled_from([0, 0, 0, 1, 3]))
    if any(extent > SMALL for extent in shape):
        # The binding copies views off the 8-byte grid: a copy of a huge view
        # would be a real allocation, so huge views stay on the grid.
        offset -= offset % 8
        strides = [stride - stride % 8 for stride in strides]
    for extent, stride in zip(shape, strides):
        assume(abs(stride) * max(extent - 1, 0) <= 8 * (BUFFER_DOUBLES // 2 - 1) - 8 * SMALL)
    try:
        return strided_float64(base, offset, shape, strides)
    except ValueError:  # beyond NumPy's own limit on the size of an array
        assume(False)


def check(call, expected_len, copy_call):
    try:
        result = call()
    except (ValueError, TypeError, MemoryError) as error:
        if isinstance(error, MemoryError):
            assert str(error), "MemoryError without a message"
        return
    arrays = result if isinstance(result, tuple) else (result,)
    for array in arrays:
        assert array.dtype == np.float64 and array.flags.c_contiguous
        assert array.shape[0] == expected_len
    if copy_call is not None:
        again = copy_call()
        for got, want in zip(arrays, again if isinstance(again, tuple) else (again,)):
            np.testing.assert_array_equal(got, want)


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))
@given(which=st.integers(0, 3), a=hostile_arrays(), b=hostile_arrays(),
       level=st.sampled_from([0.95, 0.5, 1e-300, 1 - 2**-53, 1.0, float("nan")]),
       scale=st.sampled_from(["response", "link"]))
def test_prediction_entry_points_survive_hostile_views(fits, which, a, b, level, scale):
    fit = fits[which]
    xa, xb = a, b
    small_a = xa.shape[0] <= SMALL and xa.shape[1] <= SMALL
    small_b = xb.shape[0] <= SMALL and xb.shape[1] <= SMALL
    ca = np.ascontiguousarray(xa) if small_a else None
    cb = np.ascontiguousarray(xb) if small_b else None
    n = xa.shape[0]
    check(lambda: fit.predict(xa), n, (lambda: fit.predict(ca)) if small_a else None)
    check(lambda: fit.predict_response(xa), n, (lambda: fit.predict_response(ca)) if small_a else None)
    check(lambda: fit.evaluate_lpmatrix(xa), n, (lambda: fit.evaluate_lpmatrix(ca)) if small_a else None)
    check(lambda: fit.predict_ci(xa, level, scale), n, (lambda: fit.predict_ci(ca, level, scale)) if small_a else None)
    rows = xb.shape[0] if xa.shape[0] in (1, xb.shape[0]) else xa.shape[0]
    check(lambda: fit.predict_diff(xa, xb, level), rows,
          (lambda: fit.predict_diff(ca, cb, level)) if small_a and small_b else None)
