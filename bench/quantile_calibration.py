"""Calibration of zelvo's smooth quantile regression on data with a known
conditional quantile function.

    y = sin(2 pi x) + s(x) * e,   x ~ U(0, 1)

with e a standardised noise ("gaussian", "gamma" with shape 2, "lognormal"
with log-sd 0.5) and s(x) = 0.5, or the "heteroscedastic" case of gaussian
noise with s(x) = 0.2 + x. The true tau-quantile is sin(2 pi x) + s(x) F_e^-1(tau).

Two tables:

* calibration: for each noise, tau and n, the share of responses below the
  fitted curve (which should be tau, within max(0.01, 2 binomial sd) at
  n >= 10,000) and the root-mean-square distance from the fitted to the true
  quantile curve over the data;
* coverage: over replicate data sets, the share of grid points at which the
  pointwise 95% band contains the true quantile, with the covariance the fit
  reports (`vcov()`, the robust form) and with the inverse penalised
  Hessian A^-1 alone.

``--rule old`` refits with the loss scale and width of the earlier default
(sigma = lambda = 0.05 sqrt(2 pi s^2) / ln 4 * max(1, 1 / (4 tau (1 - tau))),
s^2 the residual variance of the least-squares start) passed explicitly, to
give the "before" figures.

Usage:
    python bench/quantile_calibration.py --sizes 1e3,1e4,1e5 --coverage-reps 0
    python bench/quantile_calibration.py --skip-calibration --coverage-reps 200 --coverage-n 2000
"""
from __future__ import annotations

import argparse
import math
import time

import numpy as np
from scipy import stats

import zelvo

TAUS = (0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95)
NOISES = ("gaussian", "gamma", "lognormal", "heteroscedastic")
SIZES = (1_000, 10_000, 100_000)
GAMMA_SHAPE = 2.0
LOGNORMAL_SIGMA = 0.5
Z95 = 1.959963984540054


def _noise_law(kind):
    if kind == "gamma":
        law = stats.gamma(GAMMA_SHAPE)
    elif kind == "lognormal":
        law = stats.lognorm(LOGNORMAL_SIGMA)
    else:
        law = stats.norm()
    return law, law.mean(), law.std()


def spread(kind, x):
    return 0.2 + x if kind == "heteroscedastic" else np.full_like(x, 0.5)


def simulate(kind, n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    law, mean, sd = _noise_law(kind)
    e = (law.rvs(size=n, random_state=rng) - mean) / sd
    return x[:, None], np.sin(2.0 * math.pi * x) + spread(kind, x) * e


def true_quantile(kind, x, tau):
    law, mean, sd = _noise_law(kind)
    return np.sin(2.0 * math.pi * x) + spread(kind, x) * (law.ppf(tau) - mean) / sd


def old_scales(x, y, tau, k):
    """sigma = lambda of the earlier default, from a least-squares fit's residuals."""
    ls = zelvo.fit("gaussian", x, y, k=k, sp=[1.0])
    s2 = np.mean((y - ls.predict(x)) ** 2)
    sigma = 0.05 * math.sqrt(2 * math.pi * max(s2, 1e-6)) / math.log(4.0) * max(1.0, 1.0 / (4 * tau * (1 - tau)))
    return {"elf_sigma": sigma, "elf_lambda": sigma}


def fit(x, y, tau, k, rule):
    extra = old_scales(x, y, tau, k) if rule == "old" else {}
    return zelvo.fit("quantile", x, y, k=k, tau=tau, **extra)


def calibration_row(kind, tau, n, seed, k, rule):
    x, y = simulate(kind, n, seed)
    truth = true_quantile(kind, x[:, 0], tau)
    start = time.perf_counter()
    gam = fit(x, y, tau, k, rule)
    seconds = time.perf_counter() - start
    eta = gam.predict(x)
    return {"below": float(np.mean(y < eta)), "rmse": float(np.sqrt(np.mean((eta - truth) ** 2))),
            "converged": bool(gam.converged), "seconds": seconds}


def print_calibration(sizes, kinds, k, rule):
    print("## Share below the fitted curve and RMS distance to the true quantile (rule: %s)\n" % rule)
    print("tolerance: max(0.01, 2 sqrt(tau (1 - tau) / n)); 'ok' marks a share within it\n")
    print("| noise | tau | " + " | ".join("below n=%d" % n for n in sizes) + " | "
          + " | ".join("rmse n=%d" % n for n in sizes) + " |")
    print("|---|---|" + "---|" * (2 * len(sizes)))
    worst = 0.0
    for kind in kinds:
        for tau in TAUS:
            below, rmse = [], []
            for n in sizes:
                r = calibration_row(kind, tau, n, 1000 + n, k, rule)
                tol = max(0.01, 2.0 * math.sqrt(tau * (1 - tau) / n))
                mark = " ok" if abs(r["below"] - tau) <= tol else " OUT"
                if n >= 10_000:
                    worst = max(worst, abs(r["below"] - tau) / tol)
                below.append("%.4f%s%s" % (r["below"], mark, "" if r["converged"] else " (nc)"))
                rmse.append("%.4f" % r["rmse"])
            print("| %s | %g | %s | %s |" % (kind, tau, " | ".join(below), " | ".join(rmse)), flush=True)
    print("\nlargest |share - tau| / tolerance at n >= 10,000: %.2f" % worst)


def coverage(kind, tau, n, reps, k, rule):
    """Mean pointwise coverage of the 95% band over a grid of 49 points, with
    vcov() and with the inverse penalised Hessian A^-1."""
    grid = np.linspace(0.02, 0.98, 49)
    truth = true_quantile(kind, grid, tau)
    hits = np.zeros(2)
    for rep in range(reps):
        x, y = simulate(kind, n, seed=50_000 + rep)
        gam = fit(x, y, tau, k, rule)
        lp = gam.evaluate_lpmatrix(grid[:, None])
        err = np.abs(lp @ gam.beta - truth)
        for col, cov in enumerate((gam.vcov(), hessian_inverse_of(gam, x, y))):
            var = np.einsum("ij,jk,ik->i", lp, cov, lp)
            hits[col] += np.sum(err <= Z95 * np.sqrt(np.maximum(var, 0.0)))
    return hits / (reps * grid.size)


def hessian_inverse_of(gam, x, y):
    """A^-1 = (X'WX + S)^-1 from the reported V = A^-1 (X'G X + S) A^-1, G the
    squared gradient factors and W the working weights: with D = X'(G - W)X,
    A V A = A + D, whose positive solution is A = V^-1/2 C V^-1/2 with
    C = (I + (I + 4E)^1/2) / 2 and E = V^1/2 D V^1/2."""
    tau, width = gam.shape_params
    sigma = gam.scale
    xm = gam.evaluate_lpmatrix(x)
    u = (y - xm @ gam.beta) / width
    s = 0.5 * (1.0 + np.tanh(0.5 * u))
    g2 = ((s + tau - 1.0) / sigma) ** 2
    w = s * (1.0 - s) / (sigma * width)
    d = (xm.T * (g2 - w)) @ xm
    vals, vecs = np.linalg.eigh(gam.vcov())
    vals = np.maximum(vals, 1e-300)
    half = (vecs * np.sqrt(vals)) @ vecs.T
    inv_half = (vecs / np.sqrt(vals)) @ vecs.T
    e_vals, e_vecs = np.linalg.eigh(half @ d @ half)
    c = (e_vecs * (0.5 * (1.0 + np.sqrt(np.maximum(1.0 + 4.0 * e_vals, 0.0))))) @ e_vecs.T
    return np.linalg.inv(inv_half @ c @ inv_half)


def print_coverage(reps, n, kinds, k, rule):
    print("\n## Coverage of the pointwise 95%% band of the true quantile (%d replicates, n = %d, rule: %s)\n"
          % (reps, n, rule))
    print("| noise | tau | vcov() (robust) | inverse Hessian |")
    print("|---|---|---|---|")
    for kind in kinds:
        for tau in (0.1, 0.5, 0.9):
            robust, hessian = coverage(kind, tau, n, reps, k, rule)
            print("| %s | %g | %.3f | %.3f |" % (kind, tau, robust, hessian), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default=",".join(str(n) for n in SIZES))
    parser.add_argument("--noise", default=",".join(NOISES))
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--rule", choices=("default", "old"), default="default")
    parser.add_argument("--coverage-reps", type=int, default=0, help="0 skips the coverage table")
    parser.add_argument("--coverage-n", type=int, default=2000)
    parser.add_argument("--skip-calibration", action="store_true")
    args = parser.parse_args()
    sizes = tuple(int(float(s)) for s in args.sizes.split(","))
    kinds = tuple(args.noise.split(","))
    if not args.skip_calibration:
        print_calibration(sizes, kinds, args.k, args.rule)
    if args.coverage_reps > 0:
        print_coverage(args.coverage_reps, args.coverage_n, kinds, args.k, args.rule)


if __name__ == "__main__":
    main()
