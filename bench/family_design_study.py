"""Simulation study of the families with parameters of their own on a full
additive design.

For negbin, tdist, tweedie, ocat and quantile, n = 2,000 points with two
smooth effects (x0, x1), a linear covariate (x2), an eight-level random
effect and a known offset; y drawn from the family with known shape
parameters; fitted with zelvo.fit_additive over the terms cr(x0) + cr(x1) +
linear(x2) + re(group) for several seeds. Reports, per family:

* every shape parameter on its natural scale against the truth: the mean
  error, its Monte Carlo standard error and the spread across seeds;
* for each smooth, the share of points whose pointwise 95% band of the
  centred term covers the centred truth (averaged over seeds; goal 0.90-0.98);
* the linear coefficient's error and the coverage of its 95% interval;
* the mean fit time.

Usage: .venv/bin/python bench/family_design_study.py [--seeds 20] [--n 2000]
"""
from __future__ import annotations

import argparse
import time

import numpy as np

import zelvo

TERMS = [(0, "cr", 10), (1, "cr", 10), (2, "linear"), (3, "re")]
N_GROUPS = 8
LINEAR = 0.3
TRUTH = {
    "negbin": {"theta": 3.0},
    "tdist": {"sigma2": 0.25, "nu": 5.0},
    "tweedie": {"phi": 1.2, "p": 1.4},
    "ocat": {"gap": 1.5},
    "quantile": {},
}
TAU = 0.8


def smooth0(x):
    return 0.7 * np.sin(2 * np.pi * x)


def smooth1(x):
    return 2.5 * (x - 0.5) ** 2


def simulate(family, n, seed):
    rng = np.random.default_rng([seed, n, sum(map(ord, family))])
    x = np.column_stack([rng.uniform(0, 1, n), rng.uniform(0, 1, n), rng.normal(0, 1, n),
                         rng.integers(0, N_GROUPS, n).astype(float)])
    groups = rng.normal(0, 0.3, N_GROUPS)
    offset = 0.2 * np.cos(np.arange(n) / 11.0)
    eta = 0.3 + smooth0(x[:, 0]) + smooth1(x[:, 1]) + LINEAR * x[:, 2] + groups[x[:, 3].astype(int)] + offset
    t = TRUTH[family]
    if family == "negbin":
        mu = np.exp(eta)
        y = rng.negative_binomial(t["theta"], t["theta"] / (t["theta"] + mu)).astype(float)
    elif family == "tdist":
        y = eta + np.sqrt(t["sigma2"]) * rng.standard_t(t["nu"], n)
    elif family == "tweedie":
        p, phi, mu = t["p"], t["phi"], np.exp(eta)
        counts = rng.poisson(mu ** (2 - p) / (phi * (2 - p)))
        y = np.array([rng.gamma((2 - p) / (p - 1), phi * (p - 1) * m ** (p - 1), c).sum()
                      for c, m in zip(counts, mu)])
    elif family == "ocat":
        latent = eta + rng.logistic(size=n)
        y = 1.0 + (latent > -1.0) + (latent > -1.0 + t["gap"])
    else:  # the tau-quantile of y is eta: noise with its tau-quantile at 0
        noise = 0.5 * rng.standard_normal(n)
        y = eta + noise - 0.5 * 0.8416212335729143  # the 0.8 quantile of N(0, 1)
    return x, y, offset


def natural_shape(family, fit):
    s = np.asarray(fit.shape_params)
    if family == "negbin":
        return {"theta": np.exp(s[0])}
    if family == "tdist":
        return {"sigma2": np.exp(s[0]), "nu": 2 + np.exp(s[1])}
    if family == "tweedie":
        return {"phi": max(np.exp(s[0]), 1e-6), "p": min(max(1 + 1 / (1 + np.exp(-s[1])), 1.05), 1.95)}
    if family == "ocat":
        return {"gap": np.exp(s[0])}
    return {}


def band_coverage(fit, x, cols, truth):
    """Share of rows whose 95% band of the centred term covers the centred truth."""
    lp = fit.evaluate_lpmatrix(x)[:, cols]
    beta = np.asarray(fit.beta)[cols]
    vcov = np.asarray(fit.vcov())[np.ix_(cols, cols)]
    f = lp @ beta
    se = np.sqrt(np.einsum("ij,jk,ik->i", lp, vcov, lp))
    centred = truth - truth.mean()
    return float(np.mean(np.abs(f - f.mean() - centred) <= 1.959963984540054 * se))


def run_family(family, n, seeds):
    shapes, cover0, cover1, lin_err, lin_cover, times, failed = [], [], [], [], [], [], 0
    for seed in range(seeds):
        x, y, offset = simulate(family, n, seed)
        args = {"ocat": {"r": 3}, "quantile": {"tau": TAU}}.get(family, {})
        start = time.perf_counter()
        try:
            fit = zelvo.fit_additive(family, x, y, TERMS, offset=offset, **args)
        except Exception as err:  # noqa: BLE001 - counted and reported
            failed += 1
            print("  seed %d failed: %s" % (seed, err))
            continue
        times.append(time.perf_counter() - start)
        ranges = fit.term_col_ranges()
        cover0.append(band_coverage(fit, x, list(range(*ranges[0])), smooth0(x[:, 0])))
        cover1.append(band_coverage(fit, x, list(range(*ranges[1])), smooth1(x[:, 1])))
        j = ranges[2][0]
        b, se = fit.beta[j], np.sqrt(np.asarray(fit.vcov())[j, j])
        lin_err.append(b - LINEAR)
        lin_cover.append(abs(b - LINEAR) <= 1.959963984540054 * se)
        shapes.append(natural_shape(family, fit))
    print("%s: %d fits (%d failed), mean time %.2f s" % (family, len(times), failed, np.mean(times)))
    for name, true in TRUTH[family].items():
        values = np.array([s[name] for s in shapes])
        err = values - true
        print("  %-7s truth %.3f  mean %.4f  bias %+.4f  MC s.e. %.4f  sd %.4f"
              % (name, true, values.mean(), err.mean(), err.std(ddof=1) / np.sqrt(len(err)), values.std(ddof=1)))
    print("  band coverage s(x0) %.3f  s(x1) %.3f" % (np.mean(cover0), np.mean(cover1)))
    print("  linear: bias %+.4f (MC s.e. %.4f), 95%% interval coverage %.2f"
          % (np.mean(lin_err), np.std(lin_err, ddof=1) / np.sqrt(len(lin_err)), np.mean(lin_cover)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--families", default=",".join(TRUTH))
    args = parser.parse_args()
    for family in args.families.split(","):
        run_family(family, args.n, args.seeds)


if __name__ == "__main__":
    main()
