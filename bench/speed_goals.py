"""Single-thread fit times against the speed goals, as a Markdown table.

    python bench/speed_goals.py [--repeats R] [--sizes 1e6] [--tensor-n 1e5]

Per case the minimum over R fits of the CPU time of the process (with one
thread it is the fit's own time; on a shared machine wall time also counts
the time other work held the core) and of the wall time, and the ratio of
CPU times to one NumPy X'X of the same model matrix. te(10, 10) is set beside an
additive fit of two cr(10) smooths of the same two columns. Run with
ZELVO_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 for the one-thread goals.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import zelvo  # noqa: E402


def best_time(call, repeats):
    """(CPU s, wall s), each the minimum over the repeats."""
    cpu, wall = float("inf"), float("inf")
    for _ in range(repeats):
        c0, w0 = time.process_time(), time.perf_counter()
        call()
        cpu = min(cpu, time.process_time() - c0)
        wall = min(wall, time.perf_counter() - w0)
    return cpu, wall


def xtx_time(x_model, repeats):
    return best_time(lambda: x_model.T @ x_model, repeats)[0]


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--sizes", default="1e6")
    parser.add_argument("--tensor-n", default="1e5")
    args = parser.parse_args(argv[1:])
    print("| case | n | fit CPU s | fit wall s | X'X CPU s | fit / X'X |")
    print("|---|---|---|---|---|---|")
    for n in [int(float(s)) for s in args.sizes.split(",")]:
        for family, smooths in [("gaussian", 1), ("poisson", 1), ("bernoulli", 1), ("poisson", 3), ("bernoulli", 3)]:
            case = cases.Case(family, 10, smooths)
            x, y, _ = cases.simulate(case, n)
            if smooths == 1:
                call = lambda: zelvo.fit(family, x, y, k=10, design="cr")  # noqa: E731
                model = zelvo.fit(family, x[:1000], y[:1000], k=10).evaluate_lpmatrix(x)
            else:
                terms = [(j, "cr", 10) for j in range(smooths)]
                call = lambda: zelvo.fit_additive(family, x, y, terms=terms)  # noqa: E731
                model = zelvo.fit_additive(family, x[:1000], y[:1000], terms=terms).evaluate_lpmatrix(x)
            fit_cpu, fit_wall = best_time(call, args.repeats)
            ref = xtx_time(np.ascontiguousarray(model), 5)
            print(f"| {case.name} | {n:.0e} | {fit_cpu:.3f} | {fit_wall:.3f} | {ref:.4f} | {fit_cpu / ref:.1f} |",
                  flush=True)
    n = int(float(args.tensor_n))
    rng = np.random.default_rng(5)
    x = rng.uniform(0.0, 1.0, (n, 2))
    eta = 0.5 + np.sin(3.0 * x[:, 0]) * np.cos(2.0 * x[:, 1])
    y = rng.poisson(np.exp(eta)).astype(float)
    te = best_time(lambda: zelvo.fit_additive("poisson", x, y, [((0, 1), "te", (10, 10))]), args.repeats)
    additive = best_time(lambda: zelvo.fit_additive("poisson", x, y, [(0, "cr", 10), (1, "cr", 10)]), args.repeats)
    print(f"| poisson te(10,10) | {n:.0e} | {te[0]:.3f} | {te[1]:.3f} | | {te[0] / additive[0]:.1f} x additive "
          f"(cr(10) + cr(10): {additive[0]:.3f} s CPU) |")


if __name__ == "__main__":
    main(sys.argv)
