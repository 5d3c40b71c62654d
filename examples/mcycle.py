"""Fit a smooth to the motorcycle crash-helmet data and draw it.

Head acceleration (g) against time after impact (ms), Silverman (1985).
Fits a Gaussian GAM with one cubic regression spline through the formula
interface, prints its summary and writes a PNG of the data, the fitted
curve and its pointwise 95% interval, and one of the residual checks.

It then fits the Gaussian location-scale model, whose standard deviation is
a smooth of time as well, and draws it beside the constant-variance model,
each with its 95% prediction interval for new observations
(``<out>_location_scale.png``), printing how many observations each
interval holds in each third of the time range.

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


def coverage_by_third(data, lower, upper):
    """Share of observations inside [lower, upper] in each third of the time range."""
    t, y = data.times.to_numpy(), data.accel.to_numpy()
    edges = np.quantile(t, [0, 1 / 3, 2 / 3, 1])
    third = np.clip(np.searchsorted(edges, t, side="right") - 1, 0, 2)
    inside = (y >= lower) & (y <= upper)
    return [float(inside[third == j].mean()) for j in range(3)]


def location_scale(data, res, k, out_path):
    """The location-scale fit beside the constant-variance one, with 95% prediction intervals."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ls = zelvo.gam(["accel ~ s(times, k=%d)" % k, "~ s(times)"], data, family="gaussian_ls")
    grid = pd.DataFrame({"times": np.linspace(data.times.min(), data.times.max(), 400)})
    const_band = res.predict(grid, interval=0.95, kind="prediction")
    ls_band = ls.predict(grid, interval="prediction")
    const_at = res.predict(data, interval=0.95, kind="prediction")
    ls_at = ls.predict(interval="prediction")
    cov_const = coverage_by_third(data, const_at.lower.to_numpy(), const_at.upper.to_numpy())
    cov_ls = coverage_by_third(data, ls_at.lower.to_numpy(), ls_at.upper.to_numpy())
    print("\n", ls.summary(), sep="")
    print("\n95% prediction interval, share of observations inside by third of the time range:")
    print("  constant variance: %s" % "  ".join("%.3f" % c for c in cov_const))
    print("  location-scale:    %s" % "  ".join("%.3f" % c for c in cov_ls))

    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), dpi=120, sharey=True)
    panels = [(axes[0], const_band.fit, const_band, "constant variance: accel ~ s(times, k=%d)" % k,
               cov_const, "tab:blue"),
              (axes[1], ls_band["mean"], ls_band, "location-scale: sd ~ s(times)", cov_ls,
               "tab:orange")]
    for ax, mean, band, title, cov, colour in panels:
        ax.fill_between(grid.times, band.lower, band.upper, color=colour, alpha=0.25, linewidth=0,
                        label="95% prediction interval")
        ax.plot(grid.times, mean, color=colour, linewidth=2, label="fitted mean")
        ax.scatter(data.times, data.accel, s=12, color="black", alpha=0.7, label="data")
        ax.set_title("%s\ninside by third: %s" % (title, ", ".join("%.0f%%" % (100 * c) for c in cov)),
                     fontsize=10)
        ax.set_xlabel("time after impact (ms)")
    axes[0].set_ylabel("head acceleration (g)")
    axes[1].legend(loc="lower right", frameon=False, fontsize=8)
    fig.tight_layout()
    fig.savefig(out_path)
    plt.close(fig)
    return ls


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
    scale_plot = os.path.splitext(args.out)[0] + "_location_scale.png"
    ls = location_scale(data, res, args.k, scale_plot)
    for path in (args.out, diagnostics, scale_plot):
        print("wrote %s" % os.path.relpath(os.path.abspath(path), os.getcwd()))
    return 0 if res.converged and ls.converged else 1


if __name__ == "__main__":
    sys.exit(main())
