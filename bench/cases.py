"""Benchmark cases: simulated data with a known mean, shared by every tool.

Each case is a family, a basis dimension k and a number of covariates (one
smooth, or an additive model of three smooths). The data of a case at a given
n are a pure function of (case, n, seed), so every tool and every subprocess
sees the same numbers.
"""
from __future__ import annotations

import dataclasses
import math

import numpy as np

FAMILIES = ("gaussian", "poisson", "bernoulli")
SIZES_FULL = (1_000, 10_000, 100_000, 1_000_000)
SIZES_QUICK = (1_000, 10_000)
SEED = 20240611

# Noise sd of the Gaussian cases: about a third of the signal's range, so the
# smoothing parameter matters at small n and the bias of k=10 at large n.
GAUSSIAN_SD = 0.5


@dataclasses.dataclass(frozen=True)
class Case:
    family: str
    k: int
    num_smooths: int  # 1 (one smooth) or 3 (additive)

    @property
    def name(self) -> str:
        shape = "1 smooth" if self.num_smooths == 1 else f"{self.num_smooths} smooths"
        return f"{self.family} k={self.k} {shape}"

    @property
    def key(self) -> str:
        return f"{self.family}-k{self.k}-s{self.num_smooths}"

    @staticmethod
    def from_key(key: str) -> Case:
        family, k, s = key.split("-")
        return Case(family, int(k[1:]), int(s[1:]))


def all_cases() -> list[Case]:
    cases = [Case(f, k, 1) for f in FAMILIES for k in (10, 20)]
    cases += [Case(f, 10, 3) for f in FAMILIES]
    return cases


# Centred component functions on [0, 1] (each integrates to ~0 over U(0, 1)).
def _f1(u):
    return np.sin(2.0 * math.pi * u)


def _f2(u):
    return (np.exp(2.0 * u) - (math.exp(2.0) - 1.0) / 2.0) / 3.0


def _f3(u):
    return 0.8 * np.cos(3.0 * math.pi * u)


# Linear predictor = offset + scale * (sum of components), per family: keeps
# Poisson means in about [0.7, 12] and Bernoulli probabilities away from 0/1.
_ETA = {"gaussian": (0.0, 1.0), "poisson": (1.0, 0.7), "bernoulli": (0.0, 1.2)}


def true_eta(case: Case, x: np.ndarray) -> np.ndarray:
    comps = (_f1, _f2, _f3)[: case.num_smooths]
    total = sum(f(x[:, j]) for j, f in enumerate(comps))
    offset, scale = _ETA[case.family]
    return offset + scale * total


def inverse_link(family: str, eta: np.ndarray) -> np.ndarray:
    if family == "gaussian":
        return eta
    if family == "poisson":
        return np.exp(eta)
    return 1.0 / (1.0 + np.exp(-eta))


def simulate(case: Case, n: int, seed: int = SEED):
    """Return (x, y, mu): x is n x d C-contiguous float64, mu the true mean."""
    rng = np.random.default_rng([seed, n, case.k, case.num_smooths, FAMILIES.index(case.family)])
    x = rng.uniform(0.0, 1.0, size=(n, case.num_smooths))
    mu = inverse_link(case.family, true_eta(case, x))
    if case.family == "gaussian":
        y = mu + GAUSSIAN_SD * rng.standard_normal(n)
    elif case.family == "poisson":
        y = rng.poisson(mu).astype(np.float64)
    else:
        y = (rng.uniform(size=n) < mu).astype(np.float64)
    return x, y, mu
