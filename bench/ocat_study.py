"""Simulation study of the ordered categorical family.

For R = 3, 4 and 6 categories, n = 2,000 points x ~ U(0, 1) and a smooth
latent truth eta(x) = 0.3 + 1.5 sin(2 pi x), draws y from the cumulative
logit model with known cut points (the first at -1, as the fit fixes it) and
fits zelvo.fit("ocat", x, y, r=R) for several seeds. Reports:

* the fitted log gaps theta against the truth (mean error, its Monte Carlo
  standard error, the spread across seeds);
* calibration: within quintiles of the fitted latent location, the observed
  frequency of each category against its mean predicted probability;
* the share of points whose 95% band of the latent location (link scale)
  covers the true eta.

Usage: .venv/bin/python bench/ocat_study.py [--seeds 10] [--n 2000]
"""
from __future__ import annotations

import argparse
import math
import time

import numpy as np

import zelvo

# True log gaps above the first cut point (at -1), per R.
TRUE_THETA = {
    3: [math.log(1.5)],
    4: [0.0, math.log(1.2)],
    6: [math.log(0.8), math.log(0.6), math.log(0.7), 0.0],
}


def true_eta(x):
    return 0.3 + 1.5 * np.sin(2.0 * np.pi * x)


def cut_points(theta):
    return np.concatenate(([-1.0], -1.0 + np.cumsum(np.exp(theta))))


def simulate(n, n_cats, seed):
    rng = np.random.default_rng([seed, n, n_cats])
    x = rng.uniform(0.0, 1.0, n)
    u = rng.uniform(size=n)
    latent = true_eta(x) + np.log(u / (1.0 - u))
    y = 1.0 + np.searchsorted(cut_points(TRUE_THETA[n_cats]), latent)
    return x[:, None], y


def calibration_table(fit, x, y, n_cats, bins=5):
    """Rows (bin, category, observed frequency, mean predicted probability)."""
    prob = zelvo.ocat_probabilities(fit, x, n_cats)
    eta = fit.predict(x)
    edges = np.quantile(eta, np.linspace(0.0, 1.0, bins + 1))
    which = np.clip(np.searchsorted(edges, eta, side="right") - 1, 0, bins - 1)
    rows = []
    for b in range(bins):
        sel = which == b
        for k in range(n_cats):
            rows.append((b, k + 1, float(np.mean(y[sel] == k + 1)), float(np.mean(prob[sel, k]))))
    return rows


def run(n_cats, n, seeds):
    truth = np.array(TRUE_THETA[n_cats])
    errors, coverage, seconds, unconverged = [], [], [], 0
    calib = {}
    for seed in range(seeds):
        x, y = simulate(n, n_cats, seed)
        start = time.perf_counter()
        fit = zelvo.fit("ocat", x, y, r=n_cats)
        seconds.append(time.perf_counter() - start)
        unconverged += not fit.converged
        errors.append(np.asarray(fit.shape_params) - truth)
        _, lo, hi = fit.predict_ci(x, 0.95, "link")
        eta = true_eta(x[:, 0])
        coverage.append(float(np.mean((lo <= eta) & (eta <= hi))))
        for b, k, obs, pred in calibration_table(fit, x, y, n_cats):
            calib.setdefault((b, k), []).append((obs, pred))
    errors = np.array(errors)
    return truth, errors, coverage, seconds, unconverged, calib


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seeds", type=int, default=10)
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--cats", default="3,4,6")
    args = parser.parse_args()
    for n_cats in [int(v) for v in args.cats.split(",")]:
        truth, errors, coverage, seconds, unconverged, calib = run(n_cats, args.n, args.seeds)
        print(f"\n## R = {n_cats}, n = {args.n}, {args.seeds} seeds "
              f"(median fit {np.median(seconds):.2f} s, {unconverged} not converged)\n")
        print("| theta | truth | mean error | MC s.e. of mean | sd across seeds | mean/s.e. |")
        print("|---|---|---|---|---|---|")
        for j, t in enumerate(truth):
            e = errors[:, j]
            se = e.std(ddof=1) / math.sqrt(len(e))
            print(f"| theta_{j + 1} | {t:.4f} | {e.mean():+.4f} | {se:.4f} | {e.std(ddof=1):.4f} | "
                  f"{e.mean() / se:+.2f} |")
        print(f"\nband coverage of the true latent eta: mean {np.mean(coverage):.3f} "
              f"(seeds: min {np.min(coverage):.3f}, max {np.max(coverage):.3f})\n")
        print("calibration (quintile of fitted eta; observed frequency / mean predicted probability, "
              "averaged over seeds):\n")
        print("| quintile | " + " | ".join(f"k={k + 1}" for k in range(n_cats)) + " |")
        print("|---|" + "---|" * n_cats)
        for b in range(5):
            cells = []
            for k in range(n_cats):
                pairs = np.array(calib[(b, k + 1)])
                cells.append(f"{pairs[:, 0].mean():.3f} / {pairs[:, 1].mean():.3f}")
            print(f"| {b + 1} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
