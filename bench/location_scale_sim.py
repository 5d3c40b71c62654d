"""Recovery and band coverage of the Gaussian location-scale GAM on data
with a known smooth mean and a known smooth log standard deviation.

    y = sin(2 pi x) + exp(s(x)) * e,   x ~ U(0, 1),  e standard normal,
    heteroscedastic: s(x) = -1 + 1.5 x + 0.4 sin(3 pi x)
    homoscedastic:   s(x) = -0.5

For each seed the model ["y ~ s(x, k=15)", "~ s(x, k=10)"] is fitted and
compared with the truth on a grid of 100 points in [0.02, 0.98]: the
root-mean-square error of the mean and of the sd, and the share of grid
points where the pointwise 95% band holds the true mean and the true sd.
The homoscedastic truth reports the edf of the log-sd smooth and the ratio
max sd / min sd over the grid (1 for a flat fit).

Usage:
    python bench/location_scale_sim.py                # 20 seeds, n = 2000
    python bench/location_scale_sim.py --seeds 5 --n 1000
"""
from __future__ import annotations

import argparse
import time

import numpy as np

import zelvo

GRID = np.linspace(0.02, 0.98, 100)


def hetero(x):
    return -1.0 + 1.5 * x + 0.4 * np.sin(3 * np.pi * x)


def flat(x):
    return np.full_like(x, -0.5)


def one_fit(n, seed, log_sd):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    y = np.sin(2 * np.pi * x) + np.exp(log_sd(x)) * rng.standard_normal(n)
    start = time.perf_counter()
    m = zelvo.gam(["y ~ s(x, k=15)", "~ s(x, k=10)"], {"x": x, "y": y}, family="gaussian_ls")
    seconds = time.perf_counter() - start
    c = m.predict({"x": GRID}, interval="confidence")
    mean, sd = np.sin(2 * np.pi * GRID), np.exp(log_sd(GRID))
    return {
        "converged": m.converged,
        "seconds": seconds,
        "rmse_mean": float(np.sqrt(np.mean((c["mean"] - mean) ** 2))),
        "rmse_sd": float(np.sqrt(np.mean((c["sd"] - sd) ** 2))),
        "cover_mean": float(np.mean((c["mean_lower"] <= mean) & (mean <= c["mean_upper"]))),
        "cover_sd": float(np.mean((c["sd_lower"] <= sd) & (sd <= c["sd_upper"]))),
        "edf_log_sd": float(m.edf["log_sd:s(x)"]),
        "sd_ratio": float(c["sd"].max() / c["sd"].min()),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--n", type=int, default=2000)
    args = parser.parse_args(argv)
    for name, truth in (("heteroscedastic", hetero), ("homoscedastic", flat)):
        rows = [one_fit(args.n, seed, truth) for seed in range(args.seeds)]
        mean = {k: float(np.mean([r[k] for r in rows])) for k in rows[0]}
        print("%s truth, %d seeds, n = %d" % (name, args.seeds, args.n))
        print("  converged %d/%d   seconds per fit %.2f" % (sum(r["converged"] for r in rows), len(rows),
                                                          mean["seconds"]))
        print("  RMSE mean %.4f   RMSE sd %.4f" % (mean["rmse_mean"], mean["rmse_sd"]))
        print("  95%% band coverage: mean %.3f   sd %.3f" % (mean["cover_mean"], mean["cover_sd"]))
        print("  log-sd smooth: edf %.2f (max %.2f)   max/min sd over the grid %.3f (max %.3f)"
              % (mean["edf_log_sd"], max(r["edf_log_sd"] for r in rows), mean["sd_ratio"],
                 max(r["sd_ratio"] for r in rows)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
