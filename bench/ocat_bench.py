"""Timing of the ordered categorical fit.

For each n: x ~ U(0, 1), latent eta = 0.3 + 1.5 sin(2 pi x), R = 4
categories with cut points (-1, 0, 1.2), basis "cr" with k = 10. Times

* zelvo.fit("ocat", x, y, r=4);
* zelvo.fit("bernoulli", x, y >= 3) on the same design (the reference the
  ocat fit is measured against: the ratio is reported);
* statsmodels' OrderedModel (logit) on the same spline basis, unpenalised
  (the zelvo model matrix without its intercept column), when statsmodels is
  installed.

Usage: .venv/bin/python bench/ocat_bench.py [--sizes 1e4,1e5] [--repeats 3]
Every tool runs with one BLAS thread (set before NumPy is imported).
"""
from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import zelvo  # noqa: E402

CUTS = np.array([-1.0, 0.0, 1.2])


def simulate(n, seed=20240611):
    rng = np.random.default_rng([seed, n])
    x = rng.uniform(0.0, 1.0, (n, 1))
    u = rng.uniform(size=n)
    latent = 0.3 + 1.5 * np.sin(2.0 * np.pi * x[:, 0]) + np.log(u / (1.0 - u))
    return x, 1.0 + np.searchsorted(CUTS, latent)


def best_of(repeats, fn):
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def statsmodels_time(x, y, fit, repeats):
    try:
        from statsmodels.miscmodels.ordinal_model import OrderedModel
    except ImportError:
        return None
    basis = fit.evaluate_lpmatrix(x)[:, 1:]

    def run():
        return OrderedModel(y, basis, distr="logit").fit(method="bfgs", disp=False, maxiter=2000)

    return best_of(repeats, run)[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1e4")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--no-statsmodels", action="store_true")
    args = parser.parse_args()
    print("| n | ocat (s) | bernoulli (s) | ratio | ocat outer iters | statsmodels OrderedModel (s) |")
    print("|---|---|---|---|---|---|")
    for n in [int(float(v)) for v in args.sizes.split(",")]:
        x, y = simulate(n)
        t_ocat, fit = best_of(args.repeats, lambda: zelvo.fit("ocat", x, y, r=4))
        t_bern, _ = best_of(args.repeats, lambda: zelvo.fit("bernoulli", x, (y >= 3).astype(np.float64)))
        t_sm = None if args.no_statsmodels else statsmodels_time(x, y, fit, args.repeats)
        sm = "n/a" if t_sm is None else f"{t_sm:.3f}"
        print(f"| {n} | {t_ocat:.3f} | {t_bern:.3f} | {t_ocat / t_bern:.1f} | {fit.n_iters} | {sm} |")


if __name__ == "__main__":
    main()
