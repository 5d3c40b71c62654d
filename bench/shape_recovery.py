"""Recovery of the shape parameters and coverage of the Wald band for the
negative binomial, scaled t and Tweedie families, over many seeds.

For each setting, data are simulated at n points (x ~ U(0, 1), a known smooth
linear predictor), fitted with zelvo, and the script prints per setting the
mean and standard deviation over seeds of each estimated shape coordinate,
and the mean coverage of the pointwise 95% band for the linear predictor.
It also prints the limit checks (negative binomial on Poisson data, scaled t
on Gaussian data, scaled t against Gaussian on t3 data with gross outliers).

Usage: python bench/shape_recovery.py [--n 2000] [--seeds 20]
"""
from __future__ import annotations

import argparse
import math
import time

import numpy as np

import zelvo

Z95 = 1.959963984540054


def truth(x):
    return np.sin(2.0 * math.pi * x)


def simulate(family, params, n, rng):
    x = rng.uniform(size=(n, 1))
    eta = truth(x[:, 0])
    if family == "negbin":
        eta = eta + 1.0
        mu = np.exp(eta)
        y = rng.poisson(rng.gamma(params["theta"], mu / params["theta"])).astype(float)
    elif family == "tdist":
        y = eta + math.sqrt(params["sigma2"]) * rng.standard_t(params["nu"], size=n)
    else:
        eta = eta + 0.5
        mu = np.exp(eta)
        p, phi = params["p"], params["phi"]
        counts = rng.poisson(mu ** (2 - p) / (phi * (2 - p)))
        shape = (2 - p) / (p - 1)
        scale = phi * (p - 1) * mu ** (p - 1)
        y = np.where(counts > 0, rng.gamma(np.maximum(counts * shape, 1e-300), scale), 0.0)
    return x, y, eta


def decoded(family, fit):
    s = fit.shape_params
    if family == "negbin":
        return {"theta": math.exp(s[0])}
    if family == "tdist":
        return {"sigma2": math.exp(s[0]), "nu": 2 + math.exp(s[1])}
    return {"phi": fit.scale, "p": min(max(1 + 1 / (1 + math.exp(-s[1])), 1.05), 1.95)}


def coverage(fit, x, eta):
    mean, lo, hi = fit.predict_ci(x, 0.95, "link")
    return float(np.mean((eta >= lo) & (eta <= hi)))


SETTINGS = [
    ("negbin", {"theta": 0.8}),
    ("negbin", {"theta": 3.0}),
    ("negbin", {"theta": 20.0}),
    ("tdist", {"nu": 3.0, "sigma2": 0.25}),
    ("tdist", {"nu": 5.0, "sigma2": 0.25}),
    ("tdist", {"nu": 10.0, "sigma2": 0.25}),
    ("tweedie", {"p": 1.3, "phi": 0.6}),
    ("tweedie", {"p": 1.5, "phi": 1.0}),
    ("tweedie", {"p": 1.7, "phi": 2.0}),
]


def recovery(n, seeds):
    print(f"## Recovery at n = {n}, {seeds} seeds (mean, sd over seeds; coverage of the 95% band for eta)")
    for index, (family, params) in enumerate(SETTINGS):
        est, cov, secs, conv = {k: [] for k in params}, [], [], 0
        for seed in range(seeds):
            rng = np.random.default_rng([seed, n, index])
            x, y, eta = simulate(family, params, n, rng)
            t0 = time.perf_counter()
            fit = zelvo.fit(family, x, y)
            secs.append(time.perf_counter() - t0)
            conv += fit.converged
            for k, v in decoded(family, fit).items():
                est[k].append(v)
            cov.append(coverage(fit, x, eta))
        parts = [f"{k}: true {params[k]:g}, mean {np.mean(v):.4g}, sd {np.std(v, ddof=1):.3g}" for k, v in est.items()]
        print(f"{family:8s} {'; '.join(parts)}; coverage {np.mean(cov):.3f} (min {np.min(cov):.3f}); "
              f"converged {conv}/{seeds}; median fit {np.median(secs):.2f} s")


def limits(n):
    print(f"## Limits at n = {n}")
    rng = np.random.default_rng(7)
    x = rng.uniform(size=(n, 1))
    mu = np.exp(1 + truth(x[:, 0]))
    y = rng.poisson(mu).astype(float)
    nb, po = zelvo.fit("negbin", x, y), zelvo.fit("poisson", x, y)
    rel = np.max(np.abs(nb.predict_response(x) / po.predict_response(x) - 1))
    print(f"negbin on Poisson data: theta {math.exp(nb.shape_params[0]):.4g}; max relative difference of the "
          f"fitted means from the Poisson fit {rel:.2e}")
    y = truth(x[:, 0]) + 0.3 * rng.standard_normal(n)
    td, ga = zelvo.fit("tdist", x, y), zelvo.fit("gaussian", x, y)
    diff = np.max(np.abs(td.predict(x) - ga.predict(x)))
    print(f"tdist on Gaussian data: nu {2 + math.exp(td.shape_params[1]):.4g}, sigma2 {td.scale:.4g} "
          f"(gaussian scale {ga.scale:.4g}); max |eta_t - eta_gaussian| {diff:.2e}")
    errs = []
    for seed in range(10):
        rng = np.random.default_rng([seed, 99])
        x = rng.uniform(size=(n, 1))
        eta = truth(x[:, 0])
        y = eta + 0.3 * rng.standard_t(3, size=n)
        bad = rng.choice(n, size=10, replace=False)
        y[bad] += rng.choice([-1, 1], size=10) * 50.0
        e_t = np.sqrt(np.mean((zelvo.fit("tdist", x, y).predict(x) - eta) ** 2))
        e_g = np.sqrt(np.mean((zelvo.fit("gaussian", x, y).predict(x) - eta) ** 2))
        errs.append((e_t, e_g))
    errs = np.array(errs)
    print(f"t3 errors with 10 outliers of size 50: RMSE to the truth tdist {errs[:, 0].mean():.4f}, gaussian "
          f"{errs[:, 1].mean():.4f}; ratio gaussian/tdist median {np.median(errs[:, 1] / errs[:, 0]):.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--skip-limits", action="store_true")
    args = ap.parse_args()
    recovery(args.n, args.seeds)
    if not args.skip_limits:
        limits(args.n)


if __name__ == "__main__":
    main()
