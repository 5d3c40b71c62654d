"""A Dask fit over data that no process holds whole: each partition is read
from memmap files by the worker that computes it.

    .venv/bin/python bench/dask_memmap.py --n 50000000 [--family gaussian] [--partitions 64]

Writes x (n x 3) and y to memmaps in a scratch directory (as
bench/chunked_memory.py does), then fits three cr smooths (k = 10 each) with
``zelvo.dask.fit_additive`` on a two-worker LocalCluster, each partition a
delayed read of its rows from the files. Prints the fit time and the
client's peak resident set size against the model matrix's n * p * 8 bytes.
"""

import argparse
import os
import resource
import tempfile
import time

import numpy as np

import chunked_memory


def read_rows(path, shape, start, stop):
    data = np.memmap(path, dtype=np.float64, mode="r", shape=shape)
    return np.array(data[start:stop])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--family", default="gaussian")
    parser.add_argument("--n", type=int, default=50_000_000)
    parser.add_argument("--partitions", type=int, default=64)
    args = parser.parse_args()

    import dask
    import dask.array as da
    import distributed

    import zelvo.dask

    n = args.n
    rows = -(-n // args.partitions)
    bounds = [(s, min(n, s + rows)) for s in range(0, n, rows)]
    with tempfile.TemporaryDirectory(dir=os.environ.get("ZELVO_SCRATCH")) as directory:
        chunked_memory.write_data(directory, args.family, n)
        x_path, y_path = os.path.join(directory, "x.f64"), os.path.join(directory, "y.f64")
        read = dask.delayed(read_rows, pure=True)
        dx = da.concatenate([da.from_delayed(read(x_path, (n, 3), a, b), (b - a, 3), np.float64) for a, b in bounds])
        dy = da.concatenate([da.from_delayed(read(y_path, (n,), a, b), (b - a,), np.float64) for a, b in bounds])
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                      silence_logs=40) as cluster, distributed.Client(cluster):
            start = time.perf_counter()
            fitted = zelvo.dask.fit_additive(args.family, dx, dy, chunked_memory.TERMS)
            seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    matrix = n * chunked_memory.NUM_COEFS * 8
    print("%s n=%d, %d partitions: Dask fit %.0f s, client peak RSS %.2f GB, model matrix %.2f GB (ratio %.3f), "
          "edf %.2f, converged %s" % (args.family, n, len(bounds), seconds, peak / 1e9, matrix / 1e9, peak / matrix,
                                      fitted.edf_total, fitted.converged))


if __name__ == "__main__":
    main()
