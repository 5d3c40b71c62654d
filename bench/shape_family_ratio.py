"""Fit time of each shape family (negbin, tdist, tweedie, ocat with four
categories) over a Poisson fit of the same design ("cr", k = 10), one
thread, median of the repetitions. The inner fits and passes behind these
times are counted by bench/shape_pass_bench.cpp (zelvo_shape_pass_bench).

Data: x ~ U(0, 1), eta = 0.5 + sin(2 pi x); Poisson and negative binomial
(theta 3) counts, eta + 0.5 t5 errors, Tweedie p 1.5 phi 1, and categories
cut at -1, 0, 1 of 0.5 eta plus logistic noise.

Usage: ZELVO_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 \
       python bench/shape_family_ratio.py [--sizes 1e5,1e6] [--reps 3] [--cpu]

--cpu times the process's CPU seconds instead of wall seconds: on a machine
shared with other work, one thread's CPU time still measures the code.
"""
from __future__ import annotations

import argparse
import math
import statistics
import time

import numpy as np

import zelvo

FAMILIES = ("poisson", "negbin", "tdist", "tweedie", "ocat")


def simulate(family, x, rng):
    eta = 0.5 + np.sin(2 * math.pi * x[:, 0])
    mu = np.exp(eta)
    n = x.shape[0]
    if family == "poisson":
        return rng.poisson(mu).astype(np.float64)
    if family == "negbin":
        return rng.poisson(rng.gamma(3.0, mu / 3.0)).astype(np.float64)
    if family == "tdist":
        return eta + 0.5 * rng.standard_t(5.0, size=n)
    if family == "tweedie":
        counts = rng.poisson(np.sqrt(mu) / 0.5)
        return np.where(counts > 0, rng.gamma(np.maximum(counts, 1), 0.5 * np.sqrt(mu)), 0.0)
    u = rng.uniform(size=n)
    latent = 0.5 * eta + np.log(u / (1 - u))
    return 1.0 + np.searchsorted(np.array([-1.0, 0.0, 1.0]), latent).astype(np.float64)


def fit(family, x, y):
    if family == "ocat":
        return zelvo.fit("ocat", x, y, k=10, design="cr", r=4)
    return zelvo.fit(family, x, y, k=10, design="cr")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e5,1e6")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--cpu", action="store_true", help="CPU seconds of the process instead of wall seconds")
    args = ap.parse_args()
    clock = time.process_time if args.cpu else time.perf_counter
    print(f"| family | n | fit {'CPU ' if args.cpu else ''}s | / poisson | outer iterations | shape params |")
    print("|---|---|---|---|---|---|")
    for n in (int(float(v)) for v in args.sizes.split(",")):
        rng = np.random.default_rng(n)
        x = rng.uniform(size=(n, 1))
        base = None
        for family in FAMILIES:
            y = simulate(family, x, rng)
            times, out = [], None
            for _ in range(args.reps):
                t0 = clock()
                out = fit(family, x, y)
                times.append(clock() - t0)
            secs = statistics.median(times)
            base = secs if family == "poisson" else base
            shape = " ".join(f"{v:.5g}" for v in out.shape_params)
            print(f"| {family} | {n} | {secs:.3f} | {secs / base:.1f} | {out.n_iters} | {shape} |", flush=True)


if __name__ == "__main__":
    main()
