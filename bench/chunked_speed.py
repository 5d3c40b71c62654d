"""Time of a Poisson three-smooth fit: in memory, chunked through native passes, chunked through Python passes.

    .venv/bin/python bench/chunked_speed.py --n 1000000

x (n x 3) and y are written to memmaps in a scratch directory; the chunked
fits read them from there. ``--routes`` picks which fits run (the Python
route is the one a block function takes, here forced on the memmaps).
"""

import argparse
import os
import tempfile
import time

import numpy as np

import zelvo
from zelvo import chunked

TERMS = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)]


class PythonPassesSource(chunked.ArraySource):
    """Arrays whose passes go through the Python block loop (as a block function's do)."""

    def native_x(self):
        return None


def data(n, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (n, 3))
    eta = 0.8 * np.sin(2 * np.pi * x[:, 0]) + 0.8 * np.cos(2 * np.pi * x[:, 1]) + 0.5 * x[:, 2]
    return x, rng.poisson(np.exp(eta)).astype(float)


def timed(fit):
    start = time.perf_counter()
    fitted = fit()
    return time.perf_counter() - start, fitted


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--routes", default="memory,native,python")
    args = parser.parse_args()
    x, y = data(args.n)
    with tempfile.TemporaryDirectory(dir=os.environ.get("ZELVO_SCRATCH")) as directory:
        x.tofile(os.path.join(directory, "x"))
        y.tofile(os.path.join(directory, "y"))
        mx = np.memmap(os.path.join(directory, "x"), dtype=np.float64, mode="r", shape=x.shape)
        my = np.memmap(os.path.join(directory, "y"), dtype=np.float64, mode="r", shape=y.shape)
        fits = {
            "memory": lambda: zelvo.fit_additive("poisson", x, y, TERMS),
            "native": lambda: chunked.fit_additive_chunked("poisson", (mx, my), TERMS),
            "python": lambda: chunked.fit_additive_chunked("poisson", PythonPassesSource(mx, my), TERMS),
        }
        for route in args.routes.split(","):
            seconds, fitted = timed(fits[route])
            print("poisson n=%d %-6s %7.1f s  edf %.3f  converged %s" % (args.n, route, seconds, fitted.edf_total,
                                                                     fitted.converged))


if __name__ == "__main__":
    main()
