"""Peak memory of an out-of-core fit from memmaps, against the size of the model matrix it never forms.

    .venv/bin/python bench/chunked_memory.py --family gaussian --n 50000000
    .venv/bin/python bench/chunked_memory.py --family poisson --n 20000000

Writes x (n x 3, uniform on [0, 1]) and y to memmaps in a scratch directory,
block by block (the generating process never holds them whole), then fits
three cr smooths (k = 10 each, 28 coefficients) with
``zelvo.chunked.fit_additive_chunked`` in a fresh process and reports that
process's peak resident set size beside n * p * 8 bytes, the model matrix's
size. The memmap pages the fit touches count in its resident set too.
Takes minutes at these sizes; run it once, on a quiet machine.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

TERMS = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)]
NUM_COEFS = 1 + 3 * 9
GENERATE_ROWS = 1 << 20


def write_data(directory, family, n, seed=1):
    rng = np.random.default_rng(seed)
    x = np.memmap(os.path.join(directory, "x.f64"), dtype=np.float64, mode="w+", shape=(n, 3))
    y = np.memmap(os.path.join(directory, "y.f64"), dtype=np.float64, mode="w+", shape=(n,))
    for start in range(0, n, GENERATE_ROWS):
        stop = min(n, start + GENERATE_ROWS)
        block = rng.uniform(0, 1, (stop - start, 3))
        eta = 0.8 * np.sin(2 * np.pi * block[:, 0]) + 0.8 * np.cos(2 * np.pi * block[:, 1]) + 0.5 * block[:, 2]
        x[start:stop] = block
        y[start:stop] = eta + rng.normal(0, 0.5, stop - start) if family == "gaussian" else rng.poisson(np.exp(eta))
    x.flush()
    y.flush()


def fit_child(directory, family, n, budget):
    import zelvo.chunked as chunked

    x = np.memmap(os.path.join(directory, "x.f64"), dtype=np.float64, mode="r", shape=(n, 3))
    y = np.memmap(os.path.join(directory, "y.f64"), dtype=np.float64, mode="r", shape=(n,))
    start = time.perf_counter()
    fitted = chunked.fit_additive_chunked(family, (x, y), TERMS, memory_budget=budget)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak_rss": peak, "edf": fitted.edf_total, "rho": list(fitted.rho),
                      "converged": fitted.converged}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--family", default="gaussian")
    parser.add_argument("--n", type=int, default=50_000_000)
    parser.add_argument("--budget", type=int, default=256 * 2**20, help="memory_budget in bytes")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        fit_child(args.child, args.family, args.n, args.budget)
        return
    with tempfile.TemporaryDirectory(dir=os.environ.get("ZELVO_SCRATCH")) as directory:
        write_data(directory, args.family, args.n)
        out = subprocess.run([sys.executable, __file__, "--family", args.family, "--n", str(args.n),
                              "--budget", str(args.budget), "--child", directory],
                             check=True, capture_output=True, text=True).stdout
    result = json.loads(out.strip().splitlines()[-1])
    matrix = args.n * NUM_COEFS * 8
    print("%s n=%d: %.0f s, peak RSS %.2f GB, model matrix %.2f GB (ratio %.3f), edf %.2f, converged %s"
          % (args.family, args.n, result["seconds"], result["peak_rss"] / 1e9, matrix / 1e9,
             result["peak_rss"] / matrix, result["edf"], result["converged"]))


if __name__ == "__main__":
    main()
