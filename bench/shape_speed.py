"""Fit time of the negative binomial, scaled t and Tweedie families against a
Poisson fit of the same design ("cr", k = 10) in the same run, with
statsmodels' GLM (NegativeBinomial and Tweedie families at the true, fixed
shape, the same basis unpenalised) beside them when statsmodels is installed.

Each row: family, n, median wall time of zelvo's fit over the repetitions,
that time relative to the Poisson fit, the estimated shape, the RMS error of
the fitted linear predictor against the truth, and statsmodels' time and RMS
error. Data: x ~ U(0, 1), eta = 0.5 + sin(2 pi x); negative binomial theta 3,
t5 errors with sigma 0.5, Tweedie p 1.5 and phi 1.

Usage: python bench/shape_speed.py [--sizes 1e4,1e5] [--reps 3]
"""
from __future__ import annotations

import argparse
import math
import statistics
import time

import numpy as np

import zelvo

try:
    import statsmodels.api as sm
except ImportError:  # statsmodels is one of the bench extras
    sm = None


def simulate(family, n, rng):
    x = rng.uniform(size=(n, 1))
    eta = 0.5 + np.sin(2 * math.pi * x[:, 0])
    mu = np.exp(eta)
    if family == "poisson":
        y = rng.poisson(mu)
    elif family == "negbin":
        y = rng.poisson(rng.gamma(3.0, mu / 3.0))
    elif family == "tdist":
        y = eta + 0.5 * rng.standard_t(5.0, size=n)
    else:
        counts = rng.poisson(mu ** 0.5 / 0.5)
        y = np.where(counts > 0, rng.gamma(np.maximum(counts, 1e-300) * 1.0, 0.5 * mu ** 0.5), 0.0)
    return x, np.asarray(y, dtype=np.float64), eta


def timed(fn, reps):
    times, out = [], None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def shape_text(family, fit):
    s = fit.shape_params
    if family == "negbin":
        return f"theta {math.exp(s[0]):.3g}"
    if family == "tdist":
        return f"sigma2 {fit.scale:.3g} nu {2 + math.exp(s[1]):.3g}"
    if family == "tweedie":
        return f"p {1 + 1 / (1 + math.exp(-s[1])):.3g} phi {fit.scale:.3g}"
    return ""


def statsmodels_row(family, x_design, y, eta, reps):
    if sm is None or family not in ("negbin", "tweedie"):
        return "", ""
    fam = (sm.families.NegativeBinomial(alpha=1 / 3.0) if family == "negbin"
           else sm.families.Tweedie(var_power=1.5))
    secs, res = timed(lambda: sm.GLM(y, x_design, family=fam).fit(), reps)
    err = math.sqrt(np.mean((x_design @ res.params - eta) ** 2))
    return f"{secs:.3f}", f"{err:.4f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e4,1e5")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    print("| family | n | zelvo s | / poisson | shape | RMSE eta | statsmodels s | statsmodels RMSE |")
    print("|---|---|---|---|---|---|---|---|")
    for n in (int(float(v)) for v in args.sizes.split(",")):
        base = None
        for family in ("poisson", "negbin", "tdist", "tweedie"):
            rng = np.random.default_rng([n, len(family)])
            x, y, eta = simulate(family, n, rng)
            secs, fit = timed(lambda: zelvo.fit(family, x, y, k=10, design="cr"), args.reps)
            base = secs if family == "poisson" else base
            err = math.sqrt(np.mean((fit.predict(x) - eta) ** 2))
            sm_secs, sm_err = statsmodels_row(family, fit.evaluate_lpmatrix(x), y, eta, args.reps)
            print(f"| {family} | {n} | {secs:.3f} | {secs / base:.1f} | {shape_text(family, fit)} | {err:.4f} | "
                  f"{sm_secs} | {sm_err} |")


if __name__ == "__main__":
    main()
