"""Random intercepts with thousands of levels: zelvo's fit time and peak
memory against statsmodels' MixedLM on the Gaussian case.

Data: x ~ U(0, 1), a factor g of L equally likely levels with effects
N(0, 0.5^2), eta = sin(2 pi x) + b_g; Gaussian y = eta + N(0, 1), Poisson
y ~ Poisson(exp(0.3 eta)). zelvo fits terms [(0, "cr", 10), (1, "re")]
by REML; MixedLM fits y ~ x with a random intercept per level (REML), a
coarser fixed part, the closest model it has. Each fit runs in a fresh
subprocess with one thread (OMP, OpenBLAS and zelvo), so the reported peak
resident memory is that fit's own; CPU time is the subprocess's.

Usage: python bench/random_effects.py [--cases gaussian-2000,...] [--out bench/results]
Writes random_effects.md and random_effects.json into the output directory.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

# (name, family, levels, n)
CASES = [
    ("gaussian-2000", "gaussian", 2_000, 20_000),
    ("poisson-2000", "poisson", 2_000, 20_000),
    ("gaussian-50000", "gaussian", 50_000, 500_000),
    ("poisson-50000", "poisson", 50_000, 500_000),
]
GOALS = {"gaussian-2000": 2.0, "poisson-2000": 20.0, "gaussian-50000": 60.0, "poisson-50000": 60.0}

CHILD = r"""
import json, resource, sys, time
import numpy as np
family, levels, n, tool = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = np.random.default_rng(levels + n)
x = rng.uniform(size=n)
g = rng.integers(0, levels, size=n).astype(np.float64)
b = rng.normal(0.0, 0.5, size=levels)
eta = np.sin(2 * np.pi * x) + b[g.astype(int)]
y = eta + rng.normal(size=n) if family == "gaussian" else rng.poisson(np.exp(0.3 * eta)).astype(np.float64)
out = {}
t0, c0 = time.perf_counter(), time.process_time()
if tool == "zelvo":
    import zelvo
    fit = zelvo.fit_additive(family, np.column_stack([x, g]), y, terms=[(0, "cr", 10), (1, "re")])
    rho = np.asarray(fit.rho)
    out["re_variance"] = float(fit.scale) * float(np.exp(-rho[-1])) if family == "gaussian" else float(np.exp(-rho[-1]))
    out["scale"] = float(fit.scale)
    out["edf"] = float(fit.edf_total)
else:
    import statsmodels.formula.api as smf
    import pandas as pd
    frame = pd.DataFrame({"y": y, "x": x, "g": g})
    res = smf.mixedlm("y ~ x", frame, groups=frame["g"]).fit(reml=True)
    out["re_variance"] = float(res.cov_re.iloc[0, 0])
    out["scale"] = float(res.scale)
out["wall"] = time.perf_counter() - t0
out["cpu"] = time.process_time() - c0
out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(json.dumps(out))
"""


def run_child(family, levels, n, tool, timeout):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1",
               ZELVO_NUM_THREADS="1")
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, family, str(levels), str(n), tool], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": "over %d s" % timeout}
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "failed"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", default=",".join(c[0] for c in CASES))
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results"))
    parser.add_argument("--timeout", type=float, default=900.0)
    args = parser.parse_args()
    wanted = args.cases.split(",")
    rows = []
    for name, family, levels, n in CASES:
        if name not in wanted:
            continue
        tools = ["zelvo"] + (["statsmodels"] if family == "gaussian" else [])
        for tool in tools:
            result = run_child(family, levels, n, tool, args.timeout)
            result.update(case=name, tool=tool, levels=levels, n=n, goal_s=GOALS[name],
                          dense_indicator_mb=n * levels * 8 / 2**20)
            print(json.dumps(result), flush=True)
            rows.append(result)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "random_effects.json"), "w") as fh:
        json.dump(rows, fh, indent=1)
    lines = ["# Random intercepts with many levels", "",
             "One thread; each fit in its own process. `peak MB` is the process's peak resident memory",
             "(Python and NumPy included); `n*L*8 MB` is the size a dense indicator matrix would take.",
             "On a shared machine compare CPU s: wall s grows with the load.", "",
             "| case | tool | n | L | wall s | CPU s | goal s | peak MB | n*L*8 MB | RE variance | scale |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if "error" in r:
            lines.append("| %s | %s | %d | %d | %s | | %.0f | | %.0f | | |" % (
                r["case"], r["tool"], r["n"], r["levels"], r["error"], r["goal_s"], r["dense_indicator_mb"]))
            continue
        lines.append("| %s | %s | %d | %d | %.2f | %.2f | %.0f | %.0f | %.0f | %.4g | %.4g |" % (
            r["case"], r["tool"], r["n"], r["levels"], r["wall"], r["cpu"], r["goal_s"], r["peak_mb"],
            r["dense_indicator_mb"], r["re_variance"], r["scale"]))
    with open(os.path.join(args.out, "random_effects.md"), "w") as fh:
        fh.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
