"""Runs the fits of one (tool, case, n) in a fresh process and prints one JSON line.

Memory: after the imports and the data, the process's peak resident set is
reset (Linux /proc/self/clear_refs, value 5) and read back from VmHWM after
each fit; the figure reported is that peak minus the resident set just before
the fit, i.e. what the fit itself touched (native allocations included).
Where the reset is not available, ru_maxrss minus the baseline is used.

Usage: worker.py TOOL CASE_KEY N MAX_REPS REP_BUDGET_SECONDS
"""
from __future__ import annotations

import gc
import json
import os
import resource
import statistics
import sys
import time
import traceback

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import tools  # noqa: E402

# Coverage and the band are evaluated at the first rows of the data only: the
# band's cost is not what is benchmarked, and 10k points pin coverage to ~0.5%.
BAND_ROWS = 10_000
XTX_REPEATS = 7


def _status_kib(field: str) -> int | None:
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def _rss_bytes() -> int:
    kib = _status_kib("VmRSS")
    if kib is not None:
        return kib * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _peak_bytes() -> int:
    kib = _status_kib("VmHWM")
    if kib is not None:
        return kib * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def timed_fits(adapter, case, x, y, max_reps, rep_budget):
    """Fit up to max_reps times (fewer if the first fit is slow); returns the
    last fitted object, the wall and CPU times (all threads of the process)
    and the peak memory of each fit."""
    times, cpu_times, peaks, fitted = [], [], [], None
    while True:
        fitted = None
        gc.collect()
        baseline = _rss_bytes()
        _reset_peak()
        c0, t0 = time.process_time(), time.perf_counter()
        fitted = adapter.fit(case, x, y)
        times.append(time.perf_counter() - t0)
        cpu_times.append(time.process_time() - c0)
        peaks.append(max(0, _peak_bytes() - baseline))
        if len(times) >= max_reps or sum(times) + times[0] > rep_budget:
            return fitted, times, cpu_times, peaks


def zelvo_extras(fitted, x):
    """The model matrix size and the time NumPy needs for X'X once (fastest
    of XTX_REPEATS wall times, and the median CPU time)."""
    out = {"n_iters": int(fitted.n_iters), "converged": bool(fitted.converged),
           "edf_total": float(fitted.edf_total)}
    xmat = np.ascontiguousarray(fitted.evaluate_lpmatrix(x))
    out["p"] = int(xmat.shape[1])
    out["model_matrix_bytes"] = int(xmat.nbytes)
    xtx_times, xtx_cpu = [], []
    for _ in range(XTX_REPEATS):
        c0, t0 = time.process_time(), time.perf_counter()
        gram = xmat.T @ xmat
        xtx_times.append(time.perf_counter() - t0)
        xtx_cpu.append(time.process_time() - c0)
    del gram
    # The fastest wall time is NumPy's own cost (a busy machine only adds to
    # it); the CPU time pairs with the fit's CPU time.
    out["xtx_seconds"] = min(xtx_times)
    out["xtx_cpu_seconds"] = statistics.median(xtx_cpu)
    return out


def main(argv):
    tool, key, n = argv[1], argv[2], int(argv[3])
    max_reps, rep_budget = int(argv[4]), float(argv[5])
    case = cases.Case.from_key(key)
    result = {"tool": tool, "case": key, "n": n}
    try:
        adapter = tools.make(tool)
        result["version"] = adapter.load()
        x, y, mu = cases.simulate(case, n)
        fitted, times, cpu_times, peaks = timed_fits(adapter, case, x, y, max_reps, rep_budget)
        result.update(times=times, seconds=statistics.median(times), cpu_times=cpu_times,
                      cpu_seconds=statistics.median(cpu_times), peak_bytes=peaks[0],
                      peak_bytes_all=peaks)
        fit_mean = adapter.mean(fitted, x)
        result["mse"] = float(np.mean((fit_mean - mu) ** 2))
        rows = slice(0, min(n, BAND_ROWS))
        band = adapter.band(fitted, x[rows])
        if band is not None:
            lo, hi = band
            truth = mu[rows]
            result["coverage"] = float(np.mean((lo <= truth) & (truth <= hi)))
        if tool in tools.ZELVO_TOOLS:
            result.update(zelvo_extras(fitted, x))
        result["status"] = "ok"
    except Exception as exc:  # reported, not raised: one failure must not stop the run
        result["status"] = "error"
        result["error"] = f"{type(exc).__name__}: {exc}"
        result["traceback"] = traceback.format_exc(limit=4)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main(sys.argv)
