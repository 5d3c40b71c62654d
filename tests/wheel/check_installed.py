"""Checks an installed zelvo wheel from inside the environment it went into.

    VENV/bin/python tests/wheel/check_installed.py VENV

Run from an empty directory with LD_LIBRARY_PATH unset (scripts/wheel does):
the package must come from VENV, every BLAS/LAPACK library its extension
module needs must resolve (ldd) to a file inside VENV, the version must agree
with the installed distribution, and the demo model (the motorcycle data,
data/mcycle.csv, the model of examples/mcycle.py) must fit.
"""

import glob
import math
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(os.path.dirname(os.path.dirname(HERE)), "data", "mcycle.csv")

# Libraries that come with a BLAS/LAPACK build (OpenBLAS links the Fortran runtime).
BLAS_LIKE = re.compile(r"blas|lapack|gfortran|quadmath", re.IGNORECASE)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def inside(path, directory):
    return os.path.commonpath([os.path.realpath(path), os.path.realpath(directory)]) == os.path.realpath(directory)


def check_linked_libraries(venv):
    modules = glob.glob(os.path.join(venv, "lib", "*", "site-packages", "zelvo", "_zelvo_native*.so"))
    if len(modules) != 1:
        fail("expected one installed extension module in %s, found %r" % (venv, modules))
    env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    out = subprocess.run(["ldd", modules[0]], env=env, check=True, stdout=subprocess.PIPE,
                         universal_newlines=True).stdout
    print("ldd %s" % os.path.relpath(modules[0], venv))
    blas = []
    for line in out.splitlines():
        print("    " + line.strip())
        if "not found" in line:
            fail("unresolved library: " + line.strip())
        match = re.match(r"\s*(\S+) => (\S+)", line)
        if match and BLAS_LIKE.search(match.group(1)):
            blas.append(match.group(2))
    if not blas:
        fail("the extension module links no BLAS/LAPACK library")
    outside = [path for path in blas if not inside(path, venv)]
    if outside:
        fail("BLAS/LAPACK resolved outside %s: %r" % (venv, outside))
    print("BLAS/LAPACK inside the environment: %s" % ", ".join(os.path.basename(p) for p in blas))


def check_version(venv):
    import zelvo
    try:
        from importlib.metadata import version
    except ImportError:  # pragma: no cover
        fail("importlib.metadata missing")
    if not inside(zelvo.__file__, venv):
        fail("zelvo imported from %s, not from %s" % (zelvo.__file__, venv))
    if zelvo.__version__ != version("zelvo"):
        fail("zelvo.__version__ %s differs from the installed distribution's %s"
             % (zelvo.__version__, version("zelvo")))
    print("zelvo %s from %s" % (zelvo.__version__, os.path.dirname(zelvo.__file__)))


def fit_demo_model():
    # The demo's model, accel ~ s(times, k=20) for the motorcycle data, through
    # the low-level interface: the wheel's only dependency is NumPy.
    import numpy as np
    import zelvo

    k = 20
    table = np.loadtxt(DATA, delimiter=",", skiprows=1)
    times, accel = np.ascontiguousarray(table[:, :1]), np.ascontiguousarray(table[:, 1])
    fit = zelvo.fit("gaussian", times, accel, k=k, design="cr")
    print("numpy %s" % np.__version__)
    print("demo model accel ~ s(times, k=%d): n %d, edf %.2f, scale %.1f, REML %.3f, "
          "log lambda %.3f, converged %s after %d outer iterations"
          % (k, fit.n, fit.edf_total, fit.scale, fit.reml_value, fit.rho[0], fit.converged, fit.n_iters))
    figures = [fit.edf_total, fit.scale, fit.reml_value]
    if not (fit.converged and fit.n == 133 and all(math.isfinite(v) for v in figures)
            and 5 < fit.edf_total < k):
        fail("the demo fit looks wrong: converged=%s n=%d edf=%r scale=%r reml=%r"
             % (fit.converged, fit.n, fit.edf_total, fit.scale, fit.reml_value))


def main():
    venv = sys.argv[1]
    check_linked_libraries(venv)
    check_version(venv)
    fit_demo_model()
    print("wheel check passed")


if __name__ == "__main__":
    main()
