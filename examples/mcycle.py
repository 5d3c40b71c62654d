"""Fit a smooth to the motorcycle crash-helmet data and draw it.

Head acceleration (g) against time after impact (ms), Silverman (1985).
Fits a Gaussian GAM with one cubic regression spline, prints a short
summary and writes a PNG of the data, the fitted curve and its pointwise
95% interval.

    python examples/mcycle.py [--k 20] [--out build/demo/mcycle.png]
"""

import argparse
import math
import os
import sys

import numpy as np

import zelvo

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "data", "mcycle.csv")


def load_mcycle(path=DATA):
    table = np.loadtxt(path, delimiter=",", skiprows=1)
    times = np.ascontiguousarray(table[:, :1])  # x: one column, 2-D
    accel = np.ascontiguousarray(table[:, 1])
    return times, accel


def summary(fit, k):
    edf_smooth = fit.edf_per_term[0]
    lam = getattr(fit, "lambda")[0]  # "lambda" is a Python keyword
    lines = [
        "zelvo %s: motorcycle crash-helmet data (Silverman, 1985)" % zelvo.__version__,
        "  model       accel ~ s(times), cubic regression spline, k = %d" % k,
        "  family      gaussian (identity link)",
        "  n           %d" % fit.n,
        "  edf         %.2f in total; %.2f for s(times)" % (fit.edf_total, edf_smooth),
        "  scale       %.1f (residual sd %.1f g)" % (fit.scale, math.sqrt(fit.scale)),
        "  REML value  %.3f" % fit.reml_value,
        "  smoothing   lambda = %.4g (log lambda = %.3f)" % (lam, fit.rho[0]),
        "  converged   %s after %d outer Newton iterations" % (fit.converged, fit.n_iters),
    ]
    return "\n".join(lines)


def plot(times, accel, fit, k, out_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    grid = np.linspace(times.min(), times.max(), 400)[:, None]
    mean, lo, hi = fit.predict_ci(grid, level=0.95)
    fig, ax = plt.subplots(figsize=(8, 5), dpi=120)
    ax.fill_between(grid[:, 0], lo, hi, color="tab:blue", alpha=0.25, linewidth=0, label="95% interval")
    ax.plot(grid[:, 0], mean, color="tab:blue", linewidth=2, label="fitted smooth")
    ax.scatter(times[:, 0], accel, s=14, color="black", alpha=0.7, label="data")
    ax.axhline(0.0, color="grey", linewidth=0.6)
    ax.set_xlabel("time after impact (ms)")
    ax.set_ylabel("head acceleration (g)")
    ax.set_title("Motorcycle crash-helmet data: gaussian GAM, s(times), k = %d, edf = %.1f"
                 % (k, fit.edf_total))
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

    times, accel = load_mcycle()
    fit = zelvo.fit("gaussian", times, accel, k=args.k, design="cr")
    print(summary(fit, args.k))
    plot(times, accel, fit, args.k, args.out)
    print("wrote %s" % os.path.relpath(os.path.abspath(args.out), os.getcwd()))
    return 0 if fit.converged else 1


if __name__ == "__main__":
    sys.exit(main())
