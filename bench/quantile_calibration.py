"""Calibration of zelvo's smooth quantile regression on data with a known
conditional quantile function.

    y = sin(2 pi x) + (0.2 + x) * e,   x ~ U(0, 1)

with e standard normal ("gaussian") or a centred, standardised
log-normal ("skewed"), so the true tau-quantile is
sin(2 pi x) + (0.2 + x) * F_e^{-1}(tau).

Two tables:

* calibration: for each noise, tau and n, the share of responses below the
  fitted curve (which should be tau) and the root-mean-square distance from
  the fitted to the true quantile curve over the data, with the automatic
  loss width and with elf_lambda set to a tenth of the automatic one (the
  automatic value is read back from a first fit: it equals its `scale`);
* coverage: over replicate data sets, the share of grid points at which the
  pointwise 95% band contains the true quantile, with the covariance the
  fit reports (`vcov()`, the inverse penalised Hessian H^-1), with
  sigma * H^-1 (sigma = `scale`) and with the sandwich
  H^-1 X' diag(g^2) X H^-1 of the smoothed pinball loss.

Usage:
    python bench/quantile_calibration.py                 # n up to 50,000
    python bench/quantile_calibration.py --quick         # n = 500, 2000
    python bench/quantile_calibration.py --coverage-reps 200
"""
from __future__ import annotations

import argparse
import math
import time

import numpy as np

import zelvo

TAUS = (0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95)
SIZES = (500, 2_000, 10_000, 50_000)
SIZES_QUICK = (500, 2_000)
LOGNORMAL_SIGMA = 0.5
Z95 = 1.959963984540054


def _normal_ppf(p: float) -> float:
    """Inverse standard normal cdf by bisection on math.erf (no SciPy)."""
    lo, hi = -10.0, 10.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if 0.5 * (1.0 + math.erf(mid / math.sqrt(2.0))) < p:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def _lognormal_moments():
    s2 = LOGNORMAL_SIGMA ** 2
    mean = math.exp(s2 / 2.0)
    sd = math.sqrt((math.exp(s2) - 1.0) * math.exp(s2))
    return mean, sd


def noise(kind: str, rng: np.random.Generator, n: int) -> np.ndarray:
    z = rng.standard_normal(n)
    if kind == "gaussian":
        return z
    mean, sd = _lognormal_moments()
    return (np.exp(LOGNORMAL_SIGMA * z) - mean) / sd


def noise_quantile(kind: str, tau: float) -> float:
    z = _normal_ppf(tau)
    if kind == "gaussian":
        return z
    mean, sd = _lognormal_moments()
    return (math.exp(LOGNORMAL_SIGMA * z) - mean) / sd


def simulate(kind: str, n: int, seed: int):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    y = np.sin(2.0 * math.pi * x) + (0.2 + x) * noise(kind, rng, n)
    return x[:, None], y


def true_quantile(kind: str, x: np.ndarray, tau: float) -> np.ndarray:
    return np.sin(2.0 * math.pi * x) + (0.2 + x) * noise_quantile(kind, tau)


def calibration_row(kind: str, tau: float, n: int, seed: int, k: int):
    x, y = simulate(kind, n, seed)
    truth = true_quantile(kind, x[:, 0], tau)
    out = {}
    start = time.perf_counter()
    auto = zelvo.fit("quantile", x, y, k=k, tau=tau)
    out["seconds"] = time.perf_counter() - start
    narrow = zelvo.fit("quantile", x, y, k=k, tau=tau, elf_lambda=auto.scale / 10.0)
    for name, gam in (("auto", auto), ("narrow", narrow)):
        eta = gam.predict(x)
        out[name + "_below"] = float(np.mean(y < eta))
        out[name + "_rmse"] = float(np.sqrt(np.mean((eta - truth) ** 2)))
        out[name + "_converged"] = bool(gam.converged)
    return out


def print_calibration(sizes, kinds, k: int):
    print("## Share below the fitted curve and RMS distance to the true quantile\n")
    print("binomial sd of the share: sqrt(tau (1 - tau) / n); 'narrow' is elf_lambda = automatic / 10\n")
    print("| noise | tau | n | below (auto) | below (narrow) | 2 binomial sd | rmse (auto) | rmse (narrow) "
          "| fit s (auto) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for kind in kinds:
        for tau in TAUS:
            for n in sizes:
                r = calibration_row(kind, tau, n, seed=1000 + n, k=k)
                flag = "" if r["auto_converged"] and r["narrow_converged"] else " (not converged)"
                print(f"| {kind} | {tau} | {n} | {r['auto_below']:.4f} | {r['narrow_below']:.4f} | "
                      f"{2 * math.sqrt(tau * (1 - tau) / n):.4f} | {r['auto_rmse']:.4f} | "
                      f"{r['narrow_rmse']:.4f} | {r['seconds']:.3f}{flag} |", flush=True)


def _sandwich_variance(gam, x, y, tau, elf_lambda, lp):
    """Pointwise variance of lp @ beta from H^-1 X' diag(g^2) X H^-1."""
    xm = gam.evaluate_lpmatrix(x)
    u = (y - xm @ gam.beta) / elf_lambda
    s = 0.5 * (1.0 + np.tanh(0.5 * u))  # logistic(u)
    g = (s + tau - 1.0) / gam.scale
    h_inv = gam.vcov()
    meat = (xm * (g * g)[:, None]).T @ xm
    cov = h_inv @ meat @ h_inv
    return np.einsum("ij,jk,ik->i", lp, cov, lp)


def coverage(kind: str, tau: float, n: int, reps: int, k: int, narrow: bool):
    """Mean pointwise coverage of the 95% band over a grid: with vcov() (the
    inverse penalised Hessian H^-1), with sigma * H^-1, and with the sandwich
    H^-1 X' diag(g^2) X H^-1 of the smoothed pinball loss."""
    grid = np.linspace(0.02, 0.98, 49)
    truth = true_quantile(kind, grid, tau)
    hits = np.zeros(3)
    for rep in range(reps):
        x, y = simulate(kind, n, seed=50_000 + rep)
        gam = zelvo.fit("quantile", x, y, k=k, tau=tau)
        elf_lambda = gam.scale
        if narrow:
            elf_lambda = gam.scale / 10.0
            gam = zelvo.fit("quantile", x, y, k=k, tau=tau, elf_lambda=elf_lambda)
        lp = gam.evaluate_lpmatrix(grid[:, None])
        err = np.abs(lp @ gam.beta - truth)
        var = np.einsum("ij,jk,ik->i", lp, gam.vcov(), lp)
        for col, v in enumerate((var, gam.scale * var, _sandwich_variance(gam, x, y, tau, elf_lambda, lp))):
            hits[col] += np.sum(err <= Z95 * np.sqrt(v))
    return hits / (reps * grid.size)


def print_coverage(reps: int, n: int, kinds, k: int):
    print(f"\n## Coverage of the pointwise 95% band of the true quantile ({reps} replicates, n = {n})\n")
    print("| noise | tau | loss width | H^-1 (vcov()) | sigma * H^-1 | sandwich |")
    print("|---|---|---|---|---|---|")
    for kind in kinds:
        for tau in (0.1, 0.5, 0.9):
            for narrow in (False, True):
                h_inv, scaled, sandwich = coverage(kind, tau, n, reps, k, narrow)
                width = "elf_lambda = auto/10" if narrow else "automatic"
                print(f"| {kind} | {tau} | {width} | {h_inv:.3f} | {scaled:.3f} | {sandwich:.3f} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="n = 500 and 2,000 only")
    parser.add_argument("--sizes", help="comma-separated sample sizes, e.g. 500,5000")
    parser.add_argument("--noise", default="gaussian,skewed", help="gaussian, skewed or both")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--coverage-reps", type=int, default=100, help="0 skips the coverage table")
    parser.add_argument("--coverage-n", type=int, default=1000)
    parser.add_argument("--skip-calibration", action="store_true")
    args = parser.parse_args()
    sizes = SIZES_QUICK if args.quick else SIZES
    if args.sizes:
        sizes = tuple(int(float(s)) for s in args.sizes.split(","))
    kinds = tuple(args.noise.split(","))
    if not args.skip_calibration:
        print_calibration(sizes, kinds, args.k)
    if args.coverage_reps > 0:
        print_coverage(args.coverage_reps, args.coverage_n, kinds, args.k)


if __name__ == "__main__":
    main()
