"""Calibration of the smooth-term p-values of the summary under a null term.

For each family, simulates data sets with y depending on x1 only and fits
y ~ s(x1) + s(x2): the p-values of s(x2) should be uniform on (0, 1) and
those of s(x1) small. Prints, per family, the Kolmogorov-Smirnov distance
of the null p-values from the uniform distribution (with its p-value), the
rejection rates at 5% and 1%, and the median p-value of the real effect.

    python bench/pvalue_calibration.py [--reps 500] [--n 200] [--seed 1]
"""

import argparse
import time

import numpy as np
import pandas as pd
from scipy import stats

import zelvo


def simulate(family, n, rng):
    x1, x2 = rng.uniform(0, 1, n), rng.uniform(0, 1, n)
    f = np.sin(2 * np.pi * x1)
    if family == "gaussian":
        y = f + rng.normal(0, 1.0, n)
    elif family == "poisson":
        y = rng.poisson(np.exp(0.5 + 0.5 * f)).astype(float)
    else:
        y = (rng.uniform(0, 1, n) < 1 / (1 + np.exp(-f))).astype(float)
    return pd.DataFrame({"y": y, "x1": x1, "x2": x2})


def study(family, reps, n, seed):
    rng = np.random.default_rng(seed)
    null_p, effect_p, edf = [], [], []
    for _ in range(reps):
        res = zelvo.gam("y ~ s(x1) + s(x2)", simulate(family, n, rng), family=family)
        table = res.summary().smooth_table
        null_p.append(table.loc["s(x2)", "p_value"])
        effect_p.append(table.loc["s(x1)", "p_value"])
        edf.append(table.loc["s(x2)", "edf"])
    return np.array(null_p), np.array(effect_p), np.array(edf)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=500)
    ap.add_argument("--n", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--families", default="gaussian,poisson,binomial")
    args = ap.parse_args()
    print("null term s(x2), %d data sets of n = %d per family" % (args.reps, args.n))
    print("%-10s %8s %9s %8s %8s %10s %13s %7s" % ("family", "KS D", "KS p", "rej 5%", "rej 1%",
                                                  "mean edf", "effect med p", "secs"))
    for family in args.families.split(","):
        start = time.time()
        null_p, effect_p, edf = study(family, args.reps, args.n, args.seed)
        ks = stats.kstest(null_p, "uniform")
        print("%-10s %8.4f %9.4f %8.3f %8.3f %10.2f %13.2e %7.1f"
              % (family, ks.statistic, ks.pvalue, np.mean(null_p < 0.05), np.mean(null_p < 0.01),
                 edf.mean(), np.median(effect_p), time.time() - start))


if __name__ == "__main__":
    main()
