"""Shared data and fits for the Python tests (CPython and PyPy)."""

import platform

import numpy as np
import pytest

import zelvo

IS_PYPY = platform.python_implementation() == "PyPy"

# Seed of every random data set below; shown in failure output through the
# fixture names.
SEED = 20240611


def smooth_data(n=120, seed=SEED):
    """x in [0, 1] (one column), y = sin(2 pi x) + N(0, 0.3^2)."""
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0.0, 1.0, n))[:, None]
    y = np.sin(2.0 * np.pi * x[:, 0]) + rng.normal(0.0, 0.3, n)
    return x, y


def count_data(n=150, seed=SEED):
    """Two columns in [0, 1] and Poisson counts with a smooth log mean."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 2))
    eta = 0.5 + np.sin(2.0 * np.pi * x[:, 0]) + 0.5 * x[:, 1]
    # One scalar draw at a time: on PyPy, NumPy's poisson with an array of
    # means aborts the interpreter at exit.
    y = np.array([rng.poisson(mean) for mean in np.exp(eta)], dtype=np.float64)
    return x, y


@pytest.fixture(scope="session")
def data():
    return smooth_data()


@pytest.fixture(scope="session")
def gaussian_fit(data):
    x, y = data
    return zelvo.fit("gaussian", x, y, k=10)


@pytest.fixture(scope="session")
def poisson_fit():
    x, y = count_data()
    return zelvo.fit("poisson", x, y, k=8)


def pytest_report_header(config):
    """Which extension module the run tests (the sanitised run swaps it)."""
    return "zelvo native module: %s" % zelvo._zelvo_native.__file__


def interrupt_child(script, args, delay, env=None, timeout=600):
    """Runs `script` in a child interpreter and sends it SIGINT `delay`
    seconds after each line "fitting" it prints. The child answers each
    signal with a line "interrupted <time.monotonic()>" (the clock is the
    system's, shared with this process). Returns the latencies from each
    signal to the child's answer, and the child's other output lines.

    The signal comes from this process, not from a timer thread in the
    child: a thread that must take the child's interpreter lock back first
    can fire seconds late while the child computes, and would then measure
    its own wait instead of the fit's."""
    import signal
    import subprocess
    import sys
    import time

    child = subprocess.Popen([sys.executable, "-c", script] + [str(a) for a in args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    latencies, lines, sent = [], [], None
    deadline = time.monotonic() + timeout
    try:
        for line in child.stdout:
            words = line.split()
            if words == ["fitting"]:
                time.sleep(delay)
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
            elif words[:1] == ["interrupted"] and sent is not None:
                latencies.append(float(words[1]) - sent)
                sent = None
            else:
                lines.append(line.rstrip("\n"))
            if time.monotonic() > deadline:
                raise TimeoutError("the child ran longer than %s s" % timeout)
        stderr = child.stderr.read()
        child.wait(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, stderr
    return latencies, lines
