"""Runs every (case, tool, n) of the benchmark in fresh worker processes.

A tool is skipped at a size where its fit would take longer than
`max_fit_seconds`, estimated from its own times at the smaller sizes of the
same case (power law through the last two sizes, exponent clamped to [1, 2]).
Results are appended to a JSON file as they arrive, so a long run that is
stopped still leaves everything it measured.
"""
from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import time

import cases
import tools

HERE = os.path.dirname(os.path.abspath(__file__))

# Repetitions per worker: up to this many fits, but no more once their total
# (plus one more fit) would exceed REP_BUDGET_SECONDS; the median is reported.
MAX_REPS = {1_000: 5, 10_000: 5, 100_000: 3, 1_000_000: 3}
REP_BUDGET_SECONDS = 12.0
# Exponent bounds for extrapolating a tool's time to the next size: below 1
# small-n overheads would make large sizes look cheap, above 2 one noisy pair
# of points would skip a tool needlessly.
MIN_EXPONENT, MAX_EXPONENT = 1.0, 2.0

# Longest estimated fit a tool is run for, per tool (seconds). pyGAM gets the
# most room because the speed targets are stated against it; statsmodels gets
# less so the full run stays near half an hour (its smoothing-parameter search
# costs ~10 s at n = 1e4 and grows linearly).
FULL_CAPS = {"zelvo": 600.0, "zelvo-mt": 600.0, "pygam": 150.0, "statsmodels": 60.0, "scipy": 60.0}
QUICK_CAP = 10.0


def worker_timeout(cap: float, quick: bool) -> float:
    """A worker is stopped once it runs well past its tool's cap (first fit,
    repetitions and the band included); a smoke run waits less."""
    return 2.0 * cap + (10.0 if quick else 60.0)


def predict_seconds(history: list[tuple[int, float]], n: int) -> float | None:
    """Estimated fit time at n from [(n_i, seconds_i)] measured at smaller n."""
    if not history:
        return None
    (n_last, t_last) = history[-1]
    exponent = MIN_EXPONENT
    if len(history) >= 2:
        (n_prev, t_prev) = history[-2]
        if t_prev > 0 and t_last > 0 and n_last != n_prev:
            exponent = math.log(t_last / t_prev) / math.log(n_last / n_prev)
    exponent = min(MAX_EXPONENT, max(MIN_EXPONENT, exponent))
    return t_last * (n / n_last) ** exponent


def run_worker(tool: str, case: cases.Case, n: int, timeout: float, quick: bool,
               threads: int | None) -> dict:
    max_reps = 3 if quick else MAX_REPS.get(n, 3)
    rep_budget = REP_BUDGET_SECONDS / 3 if quick else REP_BUDGET_SECONDS
    cmd = [sys.executable, os.path.join(HERE, "worker.py"), tool, case.key, str(n),
           str(max_reps), str(rep_budget)]
    env = dict(os.environ)
    env.update(getattr(tools.make(tool), "env", dict)())
    if threads is not None:  # every BLAS the tools load reads one of these
        for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
            env[var] = str(threads)
    started = time.perf_counter()
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env, check=False)
    except subprocess.TimeoutExpired:
        return {"tool": tool, "case": case.key, "n": n, "status": "timeout",
                "wall_seconds": time.perf_counter() - started,
                "error": f"worker exceeded {timeout:.0f} s"}
    wall = time.perf_counter() - started
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if not lines:
        tail = (proc.stderr or "").strip().splitlines()[-3:]
        return {"tool": tool, "case": case.key, "n": n, "status": "error", "wall_seconds": wall,
                "error": f"worker exit {proc.returncode}: " + " | ".join(tail)}
    result = json.loads(lines[-1])
    result["wall_seconds"] = wall
    return result


def _describe(result: dict) -> str:
    if result["status"] == "ok":
        extra = f" cov={result['coverage']:.3f}" if "coverage" in result else ""
        return (f"{result['seconds']:.3g} s (cpu {result['cpu_seconds']:.3g} s) x{len(result['times'])}, "
                f"{result['peak_bytes'] / 2**20:.1f} MiB, mse={result['mse']:.3g}{extra}")
    return f"{result['status']}: {result.get('error', '')}"


def run_all(case_list, tool_names, sizes, caps, quick, threads, out_path, log=print):
    """Runs everything and returns the list of result records (also saved to
    out_path); caps maps a tool to its longest estimated fit in seconds;
    threads, when set, caps the BLAS threads of every worker."""
    results = []

    def save():
        with open(out_path, "w") as fh:
            json.dump(results, fh, indent=1)

    for case in case_list:
        for tool in tool_names:
            if not tools.make(tool).supports(case):
                continue
            history: list[tuple[int, float]] = []
            stopped = None
            max_fit_seconds = caps[tool]
            timeout = worker_timeout(max_fit_seconds, quick)
            for n in sizes:
                estimate = predict_seconds(history, n)
                if stopped is None and estimate is not None and estimate > max_fit_seconds:
                    stopped = f"estimated {estimate:.0f} s per fit > {max_fit_seconds:.0f} s"
                if stopped is not None:
                    result = {"tool": tool, "case": case.key, "n": n, "status": "skipped",
                              "error": stopped, "estimate_seconds": estimate}
                else:
                    result = run_worker(tool, case, n, timeout, quick, threads)
                    if result["status"] == "ok":
                        history.append((n, result["seconds"]))
                    elif result["status"] == "timeout":
                        stopped = f"timed out at n={n:,}"
                    else:  # a tool that fails at one size is not tried at larger ones
                        stopped = f"failed at n={n:,}"
                results.append(result)
                save()
                log(f"  {case.name:<26} {tool:<12} n={n:<8} {_describe(result)}")
    return results
