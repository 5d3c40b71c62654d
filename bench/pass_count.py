"""Passes over the rows per fit: a fit fed by a block function calls it once per pass.

    python bench/pass_count.py [N]        default N = 1e5

Prints, per benchmark case, the number of passes the fit made over its rows and its outer iterations.
The block function is called for every pass, the two passes that find the
knots and the column statistics included.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import zelvo  # noqa: E402
import zelvo.chunked as chunked  # noqa: E402


def counted(x, y):
    calls = [0]

    def blocks():
        calls[0] += 1
        return iter([(x, y)])

    return blocks, calls


def run(label, fit_call, x, y):
    blocks, calls = counted(x, y)
    fit = fit_call(blocks)
    print(f"{label:28s} passes {calls[0]:5d}  outer iterations {fit.n_iters}")


def main(argv):
    n = int(float(argv[1])) if len(argv) > 1 else 100_000
    for family in cases.FAMILIES:
        for num_smooths in (1, 3):
            case = cases.Case(family, 10, num_smooths)
            x, y, _ = cases.simulate(case, n)
            if num_smooths == 1:
                run(case.name, lambda b: chunked.fit_chunked(family, b, k=10), x, y)
            else:
                terms = [(j, "cr", 10) for j in range(num_smooths)]
                run(case.name, lambda b: chunked.fit_additive_chunked(family, b, terms), x, y)


if __name__ == "__main__":
    main(sys.argv)
