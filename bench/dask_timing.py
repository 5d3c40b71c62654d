"""Time of a Dask fit on a two-worker LocalCluster against the in-memory fit of the same data.

    .venv/bin/python bench/dask_timing.py --n 1000000 [--family gaussian] [--partitions 8]

Three cr smooths (k = 10 each). Prints both times, the Dask fit's overhead
factor and the largest relative difference of rho and beta between the two.
"""

import argparse
import time

import numpy as np

TERMS = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10)]


def data(n, family, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (n, 3))
    eta = 0.8 * np.sin(2 * np.pi * x[:, 0]) + 0.8 * np.cos(2 * np.pi * x[:, 1]) + 0.5 * x[:, 2]
    y = eta + rng.normal(0, 0.5, n) if family == "gaussian" else rng.poisson(np.exp(eta)).astype(float)
    return x, y


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--family", default="gaussian")
    parser.add_argument("--partitions", type=int, default=8)
    args = parser.parse_args()

    import dask.array as da
    import distributed

    import zelvo
    import zelvo.dask

    x, y = data(args.n, args.family)
    start = time.perf_counter()
    local = zelvo.fit_additive(args.family, x, y, TERMS)
    in_memory = time.perf_counter() - start

    rows = -(-args.n // args.partitions)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster):
        dx = da.from_array(x, chunks=(rows, 3))
        dy = da.from_array(y, chunks=rows)
        start = time.perf_counter()
        remote = zelvo.dask.fit_additive(args.family, dx, dy, TERMS)
        on_dask = time.perf_counter() - start
    rel = max(np.max(np.abs(remote.rho - local.rho)) / max(1.0, np.max(np.abs(local.rho))),
              np.max(np.abs(remote.beta - local.beta)) / np.max(np.abs(local.beta)))
    print("%s n=%d, %d partitions: in-memory %.2f s, Dask (2 workers) %.2f s, ratio %.1f, max rel diff %.1e"
          % (args.family, args.n, args.partitions, in_memory, on_dask, on_dask / in_memory, rel))


if __name__ == "__main__":
    main()
