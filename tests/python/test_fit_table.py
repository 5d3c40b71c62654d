"""A table of fits over every family and design shape: the values agree with
those stored before the passes over the data were restructured, and are the
same bit for bit with one thread and with four."""
import os
import sys

import numpy as np
import pytest

import zelvo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fit_table  # noqa: E402

REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "fit_table_reference.npz")

# Agreement with the stored values: 1e-8 relative where the criterion
# pins its optimum down; the well-determined fits of the table in fact
# agree to about 1e-10. Two kinds of fit are pinned down less well, and any
# change of rounding in the passes (a different summation order in X'WX, a
# vectorised log) moves them further:
# - The shape families' criterion is flat in the shape parameters and its
#   Hessian comes from differences of gradients: where the optimiser stops
#   along the flat directions moves with the rounding of those gradients,
#   so rho, beta and the fitted values agree to 1e-6.
# - Where a smooth is pushed into its null space (rho beyond FLAT_RHO) the
#   criterion is flat: the stopping point along that direction moves with the
#   last bits of any sum (by more than a unit of rho in an ocat fit). A flat
#   rho must stay flat (lambda above 2e4, where the smooth is all but
#   linear), and the other smoothing parameters and the fit agree to
#   FLAT_FIT_TOLERANCE.
TOLERANCE = 1e-8
SHAPE_FAMILIES = ("negbin", "tdist", "tweedie", "ocat")
SHAPE_TOLERANCE = 1e-6
FLAT_RHO = 10.0
FLAT_FIT_TOLERANCE = 1e-5


@pytest.fixture(scope="module")
def reference():
    with np.load(REFERENCE) as stored:
        return {key: stored[key] for key in stored.files}


def _close(got, want, rtol):
    scale = max(1.0, float(np.max(np.abs(want)))) if want.size else 1.0
    return got.shape == want.shape and np.all(np.abs(got - want) <= rtol * scale)


@pytest.mark.parametrize("case", fit_table.CASES, ids=[c[0] for c in fit_table.CASES])
def test_matches_stored_values(case, reference):
    got = fit_table.run_case(zelvo, case)
    name = case[0]
    rho_want = reference[name + "/rho"]
    flat = rho_want > FLAT_RHO
    tolerance = SHAPE_TOLERANCE if case[1] in SHAPE_FAMILIES else TOLERANCE
    if flat.any():
        # The other smoothing parameters move with the flat one.
        tolerance = max(tolerance, FLAT_FIT_TOLERANCE)
    assert _close(got["rho"][~flat], rho_want[~flat], tolerance), (got["rho"], rho_want)
    assert np.all(got["rho"][flat] > FLAT_RHO), (got["rho"], rho_want)
    assert _close(got["beta"], reference[name + "/beta"], tolerance)
    assert _close(got["fitted"], reference[name + "/fitted"], tolerance)


@pytest.fixture
def restore_threads():
    yield
    zelvo.set_num_threads(0)


# Cases over several row tasks and with several inner fits per criterion
# evaluation: any dependence on the thread count would show here.
THREAD_CASES = [c for c in fit_table.CASES if c[2] >= 2000 or c[3] > 1]


@pytest.mark.parametrize("case", THREAD_CASES, ids=[c[0] for c in THREAD_CASES])
def test_same_bits_for_one_and_four_threads(case, restore_threads):
    zelvo.set_num_threads(1)
    serial = fit_table.run_case(zelvo, case)
    zelvo.set_num_threads(4)
    assert zelvo.get_num_threads() == 4
    threaded = fit_table.run_case(zelvo, case)
    for key in serial:
        np.testing.assert_array_equal(threaded[key], serial[key], err_msg=key)


def test_thread_count_settings(restore_threads):
    zelvo.set_num_threads(3)
    assert zelvo.get_num_threads() == 3
    zelvo.set_num_threads(n=0)
    assert zelvo.get_num_threads() >= 1
    with pytest.raises(ValueError, match="n must be >= 0; got n=-1"):
        zelvo.set_num_threads(-1)
    with pytest.raises(TypeError):
        zelvo.set_num_threads("2")


def test_environment_sets_the_default():
    import subprocess

    env = dict(os.environ, ZELVO_NUM_THREADS="3")
    code = "import zelvo; print(zelvo.get_num_threads())"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "3"
