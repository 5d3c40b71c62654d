"""Fit a smooth to the motorcycle crash-helmet data and draw it.

Head acceleration (g) against time after impact (ms), Silverman (1985).
Fits a Gaussian GAM with one cubic regression spline through the formula
interface, prints its summary and writes a PNG of the data, the fitted
curve and its pointwise 95% interval, and one of the residual checks.

    python examples/mcycle.py [--k 20] [--out build/demo/mcycle.png]
"""

import argparse
import os
import sys

import numpy as np
import pandas as pd

import zelvo

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "data", "mcycle.csv")


def plot(data, res, k, out_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    grid = pd.DataFrame({"times": np.linspace(data.times.min(), data.times.max(), 400)})
    band = res.predict(grid, interval=0.95)
    fig, ax = plt.subplots(figsize=(8, 5), dpi=120)
    ax.fill_between(grid.times, band.lower, band.upper, color="tab:blue", alpha=0.25,
                    linewidth=0, label="95% interval")
    ax.plot(grid.times, band.fit, color="tab:blue", linewidth=2, label="fitted smooth")
    ax.scatter(data.times, data.accel, s=14, color="black", alpha=0.7, label="data")
    ax.axhline(0.0, color="grey", linewidth=0.6)
    ax.set_xlabel("time after impact (ms)")
    ax.set_ylabel("head acceleration (g)")
    ax.set_title("Motorcycle crash-helmet data: accel ~ s(times, k=%d), edf = %.1f"
                 % (k, res.edf["s(times)"]))
    ax.legend(loc="lower right", frameon=False)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    fig.savefig(out_path)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--k", type=int, default=20, help="basis dimension of the spline (default 20)")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "demo", "mcycle.png"),
                        help="where to write the PNG")
    args = parser.parse_args(argv)

    data = pd.read_csv(DATA)
    res = zelvo.gam("accel ~ s(times, k=%d)" % args.k, data)
    print("zelvo %s: motorcycle crash-helmet data (Silverman, 1985)\n" % zelvo.__version__)
    print(res.summary())
    plot(data, res, args.k, args.out)
    diagnostics = os.path.splitext(args.out)[0] + "_diagnostics.png"
    res.plot_diagnostics(path=diagnostics)
    for path in (args.out, diagnostics):
        print("wrote %s" % os.path.relpath(os.path.abspath(path), os.getcwd()))
    return 0 if res.converged else 1


if __name__ == "__main__":
    sys.exit(main())
