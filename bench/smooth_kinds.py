"""Fit time of the newer term kinds beside a cr fit of the same size.

    .venv/bin/python bench/smooth_kinds.py [--n 100000] [--repeats 3] [--tp-n 1000000]

Gaussian data with a known truth; each case is fitted `repeats` times and the
best wall time is reported, with the cr fit of the same rows as the yardstick:
a three-way tensor te(a, b, c) with k = 5 per margin (124 coefficients), a
cyclic smooth, a tensor with a cyclic margin, a factor-by smooth of 5 levels
and a thin-plate smooth s(a, b) with k = 30.

With --tp-n the thin-plate construction is also timed at that size (default
1e6 rows, every point distinct, so the basis is built on the 2000-point
subset): the fit of s(a, b) beside the fit of s(a) + s(b) (cr) of the same
rows, and the rebuild of its model matrix at all rows (the lpmatrix), which
is the part of the construction that grows with n.
"""

import argparse
import time

import numpy as np

import zelvo


def cases(n, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (n, 4))
    x[:, 3] = rng.integers(0, 5, n)
    y = (np.sin(3 * x[:, 0]) * x[:, 1] + np.cos(2 * np.pi * x[:, 2]) + 0.2 * x[:, 3]
         + rng.normal(0, 0.3, n))
    terms = {
        "cr s(a) + s(b) + s(c), k=10": [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)],
        "te(a, b, c), k=5 each": [((0, 1, 2), "te", (5, 5, 5))],
        "s(c, bs='cc'), k=10": [(2, "cc", 10)],
        "te(a, c) with c cyclic, k=(6, 6)": [((0, 2), "te", (6, 6), ("cr", "cc"))],
        "s(a, by=g), 5 levels, k=10": [((0, 3), "by", 10, "cr", True)],
        "s(a, b, bs='tp'), k=30": [((0, 1), "tp", 30)],
    }
    return np.ascontiguousarray(x), y, terms


def best_fit(x, y, terms, repeats):
    best, fit = np.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        fit = zelvo.fit_additive("gaussian", x, y, terms)
        best = min(best, time.perf_counter() - start)
    return best, fit


def thin_plate_at(n):
    """The thin-plate construction at n rows beside a cr fit of the same rows."""
    x, y, _ = cases(n, seed=2)
    print("n = %d (thin-plate construction)" % n)
    for name, t in (("cr s(a) + s(b), k=10", [(0, "cr", 10), (1, "cr", 10)]),
                    ("s(a, b, bs='tp'), k=30", [((0, 1), "tp", 30)])):
        seconds, fit = best_fit(x, y, t, 1)
        start = time.perf_counter()
        fit.evaluate_lpmatrix(x)
        rebuild = time.perf_counter() - start
        print("%-36s fit %8.3f s, lpmatrix at all rows %8.3f s  (%d coefficients)"
              % (name, seconds, rebuild, len(fit.beta)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=float, default=1e5)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tp-n", type=float, default=0)
    args = parser.parse_args()
    x, y, terms = cases(int(args.n))
    print("n = %d" % len(y))
    for name, t in terms.items():
        best, fit = best_fit(x, y, t, args.repeats)
        print("%-36s %8.3f s  (%d coefficients, edf %.1f)" % (name, best, len(fit.beta), fit.edf_total))
    if args.tp_n:
        thin_plate_at(int(args.tp_n))


if __name__ == "__main__":
    main()
