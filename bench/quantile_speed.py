"""Fit time of zelvo's smooth quantile regression ("cr", k = 10) against a
Poisson fit of the same design, statsmodels' QuantReg on the same spline
basis (unpenalised, the model matrix zelvo builds) and scikit-learn's
QuantileRegressor (same basis, no penalty) where it finishes within a cap.

A second table times three levels (0.1, 0.5, 0.9) fitted at once by
``zelvo.fit_quantiles`` (parallel threads) against the three single fits one
after another.

Usage:
    python bench/quantile_speed.py                    # n = 1e4, 1e5
    python bench/quantile_speed.py --sizes 1e5,1e6 --peers "" --levels
Peers that are not installed are skipped; each time is the best of --repeat.
"""
from __future__ import annotations

import argparse
import math
import time

import numpy as np

import zelvo


def best_time(fn, repeat):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def data(n, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    eta = np.sin(2.0 * math.pi * x)
    y = eta + (0.2 + x) * rng.standard_normal(n)
    counts = rng.poisson(np.exp(1.0 + 0.7 * eta)).astype(float)
    return x[:, None], y, counts


def peer_timers(peers, basis, y, tau, cap):
    timers = {}
    if "statsmodels" in peers:
        try:
            import statsmodels.api as sm

            timers["statsmodels QuantReg"] = lambda: sm.QuantReg(y, basis).fit(q=tau)
        except ImportError:
            pass
    if "sklearn" in peers and basis.shape[0] <= cap:
        try:
            from sklearn.linear_model import QuantileRegressor

            timers["sklearn QuantileRegressor"] = lambda: QuantileRegressor(
                quantile=tau, alpha=0.0, fit_intercept=False, solver="highs").fit(basis, y)
        except ImportError:
            pass
    return timers


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1e4,1e5")
    parser.add_argument("--taus", default="0.5,0.9")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--peers", default="statsmodels,sklearn")
    parser.add_argument("--sklearn-max-n", type=int, default=10_000,
                        help="largest n given to scikit-learn (its LP solver grows fast)")
    parser.add_argument("--levels", action="store_true", help="also time three levels at once")
    args = parser.parse_args()
    peers = set(args.peers.split(",")) if args.peers else set()
    print("| n | tau | zelvo quantile (s) | zelvo poisson (s) | ratio | iterations | peers (s) |")
    print("|---|---|---|---|---|---|---|")
    for n in (int(float(s)) for s in args.sizes.split(",")):
        x, y, counts = data(n)
        poisson = best_time(lambda: zelvo.fit("poisson", x, counts, k=10), args.repeat)
        for tau in (float(t) for t in args.taus.split(",")):
            gam = zelvo.fit("quantile", x, y, k=10, tau=tau)
            quantile = best_time(lambda: zelvo.fit("quantile", x, y, k=10, tau=tau), args.repeat)
            basis = gam.evaluate_lpmatrix(x)
            timed = {name: best_time(fn, 1) for name, fn in peer_timers(peers, basis, y, tau,
                                                                     args.sklearn_max_n).items()}
            peer_text = ", ".join(f"{name} {t:.3f}" for name, t in timed.items()) or "-"
            print(f"| {n} | {tau} | {quantile:.3f} | {poisson:.3f} | {quantile / poisson:.2f} | "
                  f"{gam.n_iters} | {peer_text} |", flush=True)
    if args.levels:
        levels_table([int(float(s)) for s in args.sizes.split(",")], args.repeat)


def levels_table(sizes, repeat, taus=(0.1, 0.5, 0.9)):
    print("\n| n | threads | %d levels at once (s) | %d single fits in turn (s) | ratio |" % (len(taus), len(taus)))
    print("|---|---|---|---|---|")
    for n in sizes:
        x, y, _ = data(n)
        together = best_time(lambda: zelvo.fit_quantiles(x, y, list(taus), k=10), repeat)
        in_turn = best_time(lambda: [zelvo.fit("quantile", x, y, k=10, tau=t) for t in taus], repeat)
        print(f"| {n} | {zelvo.get_num_threads()} | {together:.3f} | {in_turn:.3f} | {together / in_turn:.2f} |",
              flush=True)


if __name__ == "__main__":
    main()
