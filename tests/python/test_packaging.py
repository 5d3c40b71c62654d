"""How the installed package finds its pieces: version and OpenBLAS."""

import os
import shutil
import subprocess
import sys

import pytest

import zelvo


def test_version_has_one_home():
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover
        pytest.skip("no importlib.metadata")
    try:
        installed = version("zelvo")
    except PackageNotFoundError:
        pytest.skip("zelvo is not installed as a distribution")
    assert zelvo.__version__ == installed


def _links_package_openblas():
    with open(zelvo._zelvo_native.__file__, "rb") as module:
        return b"libscipy_openblas.so\0" in module.read()


@pytest.mark.skipif(not _links_package_openblas(),
                    reason="the module links the system OpenBLAS or carries its own copy")
def test_openblas_of_a_package_installed_elsewhere_is_loaded(tmp_path):
    # The package copied away from site-packages: its run path no longer
    # reaches scipy_openblas32/lib, so the import has to load the library
    # through the scipy_openblas32 package.
    shutil.copytree(os.path.dirname(zelvo.__file__), str(tmp_path / "zelvo"))
    code = ("import numpy as np, zelvo\n"
            "x = np.linspace(0, 1, 60)[:, None]\n"
            "fit = zelvo.fit('gaussian', x, np.sin(5 * x[:, 0]), k=8)\n"
            "print(zelvo.__file__, fit.converged)\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    env.pop("LD_LIBRARY_PATH", None)
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert out.returncode == 0, out.stdout
    assert out.stdout.split() == [str(tmp_path / "zelvo" / "__init__.py"), "True"]
