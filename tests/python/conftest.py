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
