"""A table of fits whose figures must not depend on which OpenBLAS is linked.

    python tests/wheel/fit_table.py dump OUT.json       fits with the zelvo installed
    python tests/wheel/fit_table.py compare A.json B.json [--rtol 1e-12]

`dump` fits every case below and writes its figures (coefficients, log
smoothing parameters, edf, scale, REML value, predictions, covariance);
`compare` reports the largest relative difference per case between two dumps,
made with modules linked to different BLAS/LAPACK libraries, and fails when
one exceeds rtol. The difference of a figure is normwise, ||a - b|| / ||a||
(for a scalar its relative difference); fits that did not converge are
reported and count as a failure, since where they stop is not determined.
"""

import json
import sys

import numpy as np

SEED = 20240611


def data(n=400, seed=SEED):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (n, 3))
    x[:, 2] = rng.integers(0, 8, n)  # a grouping column for random effects
    eta = np.sin(2 * np.pi * x[:, 0]) + 0.5 * (x[:, 1] - 0.5) ** 2 + 0.2 * (x[:, 2] - 4) / 4
    return rng, x, eta


def response(rng, family, eta):
    if family == "gaussian":
        return eta + rng.normal(0.0, 0.3, eta.size)
    if family in ("poisson", "quasipoisson"):
        return rng.poisson(np.exp(eta)).astype(float)
    if family in ("bernoulli", "quasibinomial"):
        return (rng.uniform(size=eta.size) < 1 / (1 + np.exp(-eta))).astype(float)
    if family == "gamma":
        mu = np.exp(eta)
        return rng.gamma(4.0, mu / 4.0)
    if family == "inverse_gaussian":
        return rng.wald(np.exp(eta), 8.0)
    raise ValueError(family)


FAMILIES = ("gaussian", "poisson", "bernoulli", "quasipoisson", "quasibinomial", "gamma", "inverse_gaussian")
SINGLE = [(fam, design, 12) for fam in FAMILIES for design in ("cr", "cr_stable")] + [
    ("gaussian", "re", 0), ("poisson", "re", 0)]
ADDITIVE = [
    ("gaussian", [(0, "cr", 10), (1, "cr_stable", 8), (2, "re")]),
    ("poisson", [(0, "cr", 10), (1, "cr", 6)]),
    ("poisson", [((0, 1), "te", (5, 5))]),
    ("gamma", [(1, "cr_stable", 8), (0, "cr", 8)]),
    ("gaussian", [((0, 1), "te", (4, 4)), (2, "re")]),
]


def figures(fit, x_new):
    return {
        "beta": fit.beta.tolist(),
        "rho": fit.rho.tolist(),
        "edf": fit.edf_per_term.tolist() + [fit.edf_total],
        "scale": [fit.scale],
        "reml": [fit.reml_value],
        "eta": fit.predict(x_new).tolist(),
        "vcov": fit.vcov().ravel().tolist(),
        "n_iters": [float(fit.n_iters)],
        "converged": [float(fit.converged)],
    }


def dump(out_path):
    import zelvo

    table = {}
    for index, (family, design, k) in enumerate(SINGLE):
        rng, x, eta = data(seed=SEED + index)
        y = response(rng, family, eta)
        col = x[:, 2:3] if design == "re" else x[:, :1]
        fit = zelvo.fit(family, np.ascontiguousarray(col), y, k=max(k, 3), design=design)
        table["fit %s %s k=%d" % (family, design, k)] = figures(fit, col[:25])
    for index, (family, terms) in enumerate(ADDITIVE):
        rng, x, eta = data(seed=SEED + 100 + index)
        y = response(rng, family, eta)
        fit = zelvo.fit_additive(family, x, y, terms)
        table["fit_additive %s %s" % (family, terms)] = figures(fit, x[:25])
    with open(out_path, "w") as out:
        json.dump({"zelvo": zelvo.__version__, "numpy": np.__version__, "fits": table}, out)
    print("%d fits written to %s" % (len(table), out_path))


def compare(path_a, path_b, rtol):
    with open(path_a) as a_file, open(path_b) as b_file:
        a, b = json.load(a_file)["fits"], json.load(b_file)["fits"]
    if sorted(a) != sorted(b):
        print("the two tables list different fits")
        return 1
    worst = 0.0
    for case in a:
        if not (a[case]["converged"][0] and b[case]["converged"][0]):
            print("%s: did not converge" % case)
            worst = float("inf")
        case_worst, where = 0.0, ""
        for name in a[case]:
            u, v = np.asarray(a[case][name]), np.asarray(b[case][name])
            if u.shape != v.shape:
                print("%s: %s has different lengths" % (case, name))
                return 1
            if u.size == 0:
                continue
            rel = np.linalg.norm(u - v) / max(np.linalg.norm(u), 1e-300)
            if rel > case_worst:
                case_worst, where = rel, name
        worst = max(worst, case_worst)
        print("%-70s max rel diff %.2e %s" % (case, case_worst, where))
    print("largest relative difference over %d fits: %.2e (rtol %.0e)" % (len(a), worst, rtol))
    return 0 if worst <= rtol else 1


def main(argv):
    if len(argv) == 2 and argv[0] == "dump":
        dump(argv[1])
        return 0
    if len(argv) in (3, 5) and argv[0] == "compare":
        rtol = float(argv[4]) if len(argv) == 5 and argv[3] == "--rtol" else 1e-12
        return compare(argv[1], argv[2], rtol)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
