"""Fit time of the newer term kinds beside a cr fit of the same size.

    .venv/bin/python bench/smooth_kinds.py [--n 100000] [--repeats 3]

Gaussian data with a known truth; each case is fitted `repeats` times and the
best wall time is reported, with the cr fit of the same rows as the yardstick:
a three-way tensor te(a, b, c) with k = 5 per margin (124 coefficients), a
cyclic smooth, a tensor with a cyclic margin, and a factor-by smooth of 5 levels.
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
    }
    return np.ascontiguousarray(x), y, terms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=float, default=1e5)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    x, y, terms = cases(int(args.n))
    print("n = %d" % len(y))
    for name, t in terms.items():
        best = np.inf
        for _ in range(args.repeats):
            start = time.perf_counter()
            fit = zelvo.fit_additive("gaussian", x, y, t)
            best = min(best, time.perf_counter() - start)
        print("%-36s %8.3f s  (%d coefficients, edf %.1f)" % (name, best, len(fit.beta), fit.edf_total))


if __name__ == "__main__":
    main()
