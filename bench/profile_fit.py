"""One zelvo fit of a benchmark case, for a profiler to sample.

    python bench/profile_fit.py FAMILY K NUM_SMOOTHS N     e.g. poisson 10 1 1e6

Prints the fit time and the outer iteration count to stderr.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import zelvo  # noqa: E402


def main(argv):
    family, k, num_smooths, n = argv[1], int(argv[2]), int(argv[3]), int(float(argv[4]))
    case = cases.Case(family, k, num_smooths)
    x, y, _ = cases.simulate(case, n)
    t0 = time.perf_counter()
    if num_smooths == 1:
        fit = zelvo.fit(family, x, y, k=k, design="cr")
    else:
        fit = zelvo.fit_additive(family, x, y, terms=[(j, "cr", k) for j in range(num_smooths)])
    print(f"{case.name} n={n}: fit {time.perf_counter() - t0:.3f} s, {fit.n_iters} outer iterations",
          file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv)
