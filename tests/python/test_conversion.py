"""Argument conversion: what is accepted, what is refused, and how."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import zelvo
from conftest import smooth_data

X, Y = smooth_data(n=60)


class FloatLike:
    def __float__(self):
        return 2.5


class ArraySubclass(np.ndarray):
    pass


@pytest.mark.parametrize(
    "kwargs, exc, name",
    [({"x": X.tolist()}, TypeError, "x"),
     ({"x": X.astype(np.float32)}, TypeError, "x"),
     ({"x": (X * 100).astype(np.int64)}, TypeError, "x"),
     ({"x": X[:, 0]}, TypeError, "x"),
     ({"x": X[:, :, None]}, TypeError, "x"),
     ({"x": X.astype(">f8")}, TypeError, "x"),
     ({"y": Y[:, None]}, TypeError, "y"),
     ({"y": list(Y)}, TypeError, "y"),
     ({"weights": [1.0] * 60}, TypeError, "weights"),
     ({"weights": np.ones(60, dtype=np.float32)}, TypeError, "weights"),
     ({"family_name": b"gaussian"}, TypeError, "family_name"),
     ({"design": None}, TypeError, "design"),
     ({"k": 10.0}, TypeError, "k"),
     ({"k": None}, TypeError, "k"),
     ({"k": "10"}, TypeError, "k"),
     ({"k": -1}, OverflowError, "k"),
     ({"k": 2**64}, OverflowError, "k"),
     ({"theta": "2"}, TypeError, "theta"),
     ({"elf_lambda": [1.0]}, TypeError, "elf_lambda"),
     ({"r": 3.0}, TypeError, "r"),
     ({"r": -3}, OverflowError, "r")],
    ids=lambda v: repr(v)[:40] if isinstance(v, dict) else None)
def test_fit_argument_errors(kwargs, exc, name):
    args = {"family_name": "gaussian", "x": X, "y": Y}
    args.update(kwargs)
    with pytest.raises(exc, match="'%s'" % name):
        zelvo.fit(**args)


def test_conversion_happens_in_parameter_order():
    # Both x and k are wrong: x comes first in the signature.
    with pytest.raises(TypeError, match="'x'"):
        zelvo.fit("gaussian", X.tolist(), Y, k=1.5)
    # A bad design name is not looked at before a bad theta is converted.
    with pytest.raises(TypeError, match="'theta'"):
        zelvo.fit("gaussian", X, Y, design="bogus", theta="x")


def test_accepted_scalar_forms():
    base = zelvo.fit("gaussian", X, Y, k=12)
    same = zelvo.fit("gaussian", X, Y, k=np.int64(12), theta=FloatLike(), tau=np.float32(0.3), r=None,
                     weights=None)
    np.testing.assert_array_equal(base.beta, same.beta)


def layouts():
    """The same x in layouts that must all be read as the same numbers."""
    wide = np.column_stack([np.zeros(60), X[:, 0], np.zeros(60)])
    fortran = np.asfortranarray(np.column_stack([X[:, 0], np.ones(60)]))
    reversed_rows = X[::-1][::-1]  # a view with a negative then positive stride
    unaligned = np.ndarray((60, 1), dtype=np.float64, buffer=bytearray(60 * 8 + 1), offset=1)
    unaligned[:, 0] = X[:, 0]
    odd_stride = np.ndarray((60, 1), dtype=np.float64, buffer=bytearray(60 * 12), strides=(12, 8))
    odd_stride[:, 0] = X[:, 0]
    return {
        "column slice": wide[:, 1:2],
        "fortran": fortran,
        "double reversal": reversed_rows,
        "unaligned": unaligned,
        "stride not a multiple of 8": odd_stride,
        "subclass": X.view(ArraySubclass),
        "non-writeable": np.frombuffer(X.tobytes(), dtype=np.float64).reshape(60, 1),
    }


@pytest.mark.parametrize("layout", sorted(layouts()))
def test_any_layout_reads_the_same_numbers(layout):
    x = layouts()[layout]
    base = zelvo.fit("gaussian", X, Y)
    fit = zelvo.fit("gaussian", x, Y)
    np.testing.assert_array_equal(fit.beta, base.beta)
    np.testing.assert_array_equal(fit.predict(x), base.predict(X))


def test_strided_and_reversed_vectors():
    order = np.arange(60)[::-1]
    base = zelvo.fit("gaussian", X[order], Y[order], weights=np.linspace(0.5, 1.5, 60)[order])
    y_padded = np.column_stack([Y, np.zeros(60)])
    w = np.linspace(0.5, 1.5, 60)
    fit = zelvo.fit("gaussian", X[::-1], y_padded[::-1, 0], weights=w[::-1])
    np.testing.assert_array_equal(fit.beta, base.beta)


def test_inputs_are_not_modified():
    x, y, w = X.copy(), Y.copy(), np.ones(60)
    zelvo.fit("gaussian", x, y, weights=w)
    np.testing.assert_array_equal(x, X)
    np.testing.assert_array_equal(y, Y)
    np.testing.assert_array_equal(w, np.ones(60))


@pytest.mark.parametrize(
    "call, pattern",
    [(lambda: zelvo.fit("gaussian", X), r"fit\(\).*'y'"),
     (lambda: zelvo.fit("gaussian", X, Y, x=X), r"fit\(\).*'x'"),
     (lambda: zelvo.fit("gaussian", X, Y, bogus=1), r"'bogus'.*fit\(\)|fit\(\).*'bogus'"),
     (lambda: zelvo.fit_additive("gaussian", X, Y), r"fit_additive\(\).*'terms'"),
     (lambda: zelvo.fit("gaussian", X, Y, None, 10, "cr", *([None] * 9), 1), r"fit\(\)")],
    ids=["missing", "duplicate", "unexpected", "missing terms", "too many"])
def test_standard_argument_errors(call, pattern):
    with pytest.raises(TypeError, match=pattern):
        call()


def test_method_argument_errors(gaussian_fit):
    with pytest.raises(TypeError, match="'x_new'"):
        gaussian_fit.predict(X.tolist())
    with pytest.raises(TypeError, match="'x_b'"):
        gaussian_fit.predict_diff(X, X[:, 0])
    with pytest.raises(TypeError, match="'level'"):
        gaussian_fit.predict_ci(X, None)
    with pytest.raises(TypeError, match="'level'"):
        gaussian_fit.predict_diff(X, X, level="0.9")
    with pytest.raises(TypeError, match="'scale'"):
        gaussian_fit.predict_ci(X, 0.9, 1)
    with pytest.raises(TypeError):
        gaussian_fit.predict()
    with pytest.raises(TypeError):
        gaussian_fit.vcov(1)


def test_deserialize_accepts_any_bytes_like_object(gaussian_fit):
    frame = gaussian_fit.serialize()

    class Frame(bytes):
        pass

    for wrong in (frame.decode("latin-1"), list(frame), 5):
        with pytest.raises(TypeError, match="bytes-like object"):
            zelvo.FittedGam.deserialize(wrong)
    every_other = memoryview(bytes(b for pair in zip(frame, frame) for b in pair))[::2]  # not contiguous
    for right in (frame, Frame(frame), bytearray(frame), memoryview(frame), np.frombuffer(frame, np.uint8),
                  every_other):
        loaded = zelvo.FittedGam.deserialize(right)
        np.testing.assert_array_equal(loaded.beta, gaussian_fit.beta)
    assert zelvo.FittedGam.deserialize(bytes=frame).n == gaussian_fit.n


def test_masked_arrays_are_refused(gaussian_fit, data):
    x, y = data
    masked_x = np.ma.masked_greater(x, 0.9)
    masked_y = np.ma.masked_invalid(y)
    calls = [
        lambda: zelvo.fit("gaussian", masked_x, y),
        lambda: zelvo.fit("gaussian", x, masked_y),
        lambda: zelvo.fit("gaussian", x, y, weights=np.ma.ones(len(y))),
        lambda: zelvo.fit_additive("gaussian", masked_x, y, [(0, "cr")]),
        lambda: gaussian_fit.predict(masked_x),
        lambda: gaussian_fit.predict_diff(x[:1], masked_x[:3]),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=r"masked array.*fill the masked values \(.filled\(\)\) or drop"):
            call()


@settings(max_examples=60, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), rows=st.integers(0, 12), order=st.sampled_from("CF"),
       row_step=st.sampled_from([1, 2, -1, -3]), col_step=st.sampled_from([1, 2, -1]),
       unaligned=st.booleans())
def test_views_predict_like_their_contiguous_copy(gaussian_fit, seed, rows, order, row_step, col_step,
                                                  unaligned):
    rng = np.random.default_rng(seed)
    base = np.asarray(rng.uniform(-0.2, 1.2, (rows * abs(row_step) + 1, 3 * abs(col_step))), order=order)
    if unaligned:
        moved = np.ndarray(base.shape, dtype=np.float64, buffer=bytearray(base.size * 8 + 1), offset=1,
                           order=order)
        moved[...] = base
        base = moved
    view = base[::row_step, ::col_step][:rows]
    contiguous = np.ascontiguousarray(view)
    np.testing.assert_array_equal(gaussian_fit.predict(view), gaussian_fit.predict(contiguous))
    np.testing.assert_array_equal(gaussian_fit.evaluate_lpmatrix(view), gaussian_fit.evaluate_lpmatrix(contiguous))
