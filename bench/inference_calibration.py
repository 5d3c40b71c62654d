"""Calibration of model comparison and prediction intervals.

1. anova under a true null: data depend on x only; each repetition fits
   y ~ s(x) and y ~ s(x) + s(z) and keeps the anova p-value. Prints per
   family the rejection rates at 5% and 1% and the Kolmogorov-Smirnov
   distance of the p-values from the uniform distribution.
2. Prediction intervals: a model fitted to n rows, new observations drawn
   from the true distribution at fresh covariates; prints the share of new
   observations inside the 95% prediction interval, per family. For counts
   an interval with attained ends covers at least its level, more so for
   small means; --log-mean 3 shows the counts' coverage at means near 20.

    python bench/inference_calibration.py [--reps 500] [--n 200] [--seed 1]
        [--coverage-reps 20] [--log-mean 0.5] [--families gaussian,poisson,gamma,negbin]
"""

import argparse
import time

import numpy as np
import pandas as pd
from scipy import stats

import zelvo

DRAW = {
    "gaussian": lambda rng, mu: mu + rng.normal(0, 0.5, len(mu)),
    "poisson": lambda rng, mu: rng.poisson(mu).astype(float),
    "gamma": lambda rng, mu: rng.gamma(4.0, mu / 4.0),
    "negbin": lambda rng, mu: rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float),
}


# Log-mean level of the non-Gaussian responses (0.5: means about 1 to 2.7).
LOG_MEAN = {"value": 0.5}


def mean_of(family, x):
    f = np.sin(2 * np.pi * x)
    return f if family == "gaussian" else np.exp(LOG_MEAN["value"] + 0.5 * f)


def anova_null(family, reps, n, seed):
    rng = np.random.default_rng(seed)
    p = []
    for _ in range(reps):
        d = pd.DataFrame({"x": rng.uniform(0, 1, n), "z": rng.uniform(0, 1, n)})
        d["y"] = DRAW[family](rng, mean_of(family, d.x.to_numpy()))
        t = zelvo.anova(zelvo.gam("y ~ s(x)", d, family=family),
                        zelvo.gam("y ~ s(x) + s(z)", d, family=family))
        p.append(t.loc[2, "p_value"])
    p = np.array(p)
    ks = stats.kstest(p, "uniform")
    return {"family": family, "reject_5": np.mean(p < 0.05), "reject_1": np.mean(p < 0.01),
            "ks": ks.statistic, "ks_p": ks.pvalue}


def coverage(family, reps, n, seed, n_new=2000):
    rng = np.random.default_rng(seed)
    cover = []
    for _ in range(reps):
        d = pd.DataFrame({"x": rng.uniform(0, 1, n)})
        d["y"] = DRAW[family](rng, mean_of(family, d.x.to_numpy()))
        m = zelvo.gam("y ~ s(x)", d, family=family)
        new = pd.DataFrame({"x": rng.uniform(d.x.min(), d.x.max(), n_new)})
        y_new = DRAW[family](rng, mean_of(family, new.x.to_numpy()))
        band = m.predict(new, interval=0.95, kind="prediction", n_draws=1000,
                         seed=int(rng.integers(1 << 31)))
        cover.append(np.mean((y_new >= band.lower) & (y_new <= band.upper)))
    return {"family": family, "coverage": float(np.mean(cover)), "min": float(np.min(cover)),
            "max": float(np.max(cover))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=500)
    parser.add_argument("--coverage-reps", type=int, default=20)
    parser.add_argument("--n", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--log-mean", type=float, default=0.5)
    parser.add_argument("--families", default="gaussian,poisson,gamma,negbin")
    args = parser.parse_args()
    LOG_MEAN["value"] = args.log_mean
    start = time.perf_counter()
    print("anova under a true null (%d repetitions, n = %d)" % (args.reps, args.n))
    for family in [f for f in ("gaussian", "poisson") if f in args.families and args.reps > 0]:
        r = anova_null(family, args.reps, args.n, args.seed)
        print("  %-9s reject@5%% %.3f  reject@1%% %.3f  KS %.3f (p %.3g)"
              % (family, r["reject_5"], r["reject_1"], r["ks"], r["ks_p"]))
    print("95%% prediction intervals (%d fits, n = %d, 2000 new rows each)"
          % (args.coverage_reps, args.n))
    for family in args.families.split(","):
        r = coverage(family, args.coverage_reps, args.n, args.seed)
        print("  %-9s coverage %.4f  (per fit %.3f .. %.3f)"
              % (family, r["coverage"], r["min"], r["max"]))
    print("%.0f s" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()
