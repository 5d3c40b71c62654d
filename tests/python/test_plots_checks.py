"""Plots written to files, the basis-dimension check, and missing optional packages."""

import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("formulaic")
pytest.importorskip("scipy")

import zelvo  # noqa: E402
from conftest import SEED  # noqa: E402


@pytest.fixture(scope="module")
def res():
    rng = np.random.default_rng(SEED)
    n = 300
    d = pd.DataFrame({"x": rng.uniform(0, 1, n), "a": rng.uniform(0, 1, n),
                      "b": rng.uniform(0, 1, n), "g": rng.choice(list("pqrst"), n)})
    d["y"] = (np.sin(2 * np.pi * d.x) + d.a * d.b + d.g.map(dict(zip("pqrst", [0, .5, -.5, 1, 0])))
              + rng.normal(0, 0.3, n))
    return zelvo.gam("y ~ s(x) + te(a, b, k=(4, 4)) + s(g, bs='re')", d)


def test_plots_are_written(res, tmp_path):
    pytest.importorskip("matplotlib")
    fig = res.plot(path=str(tmp_path / "terms.png"))
    # s(x), the tensor's surface and band width, the random effect's Q-Q plot.
    assert len([ax for ax in fig.axes if ax.get_visible() and ax.get_label() != "<colorbar>"]) >= 4
    res.plot(terms=["s(x)"], path=str(tmp_path / "one.svg"))
    res.plot_diagnostics(path=str(tmp_path / "diag.png"))
    for name in ("terms.png", "one.svg", "diag.png"):
        assert (tmp_path / name).stat().st_size > 1000, name


def test_check_k_flags_a_basis_that_is_too_small():
    rng = np.random.default_rng(SEED + 1)
    d = pd.DataFrame({"x": rng.uniform(0, 1, 300)})
    d["y"] = np.sin(12 * d.x) + rng.normal(0, 0.2, 300)
    small = zelvo.gam("y ~ s(x, k=4)", d).check_k(n_perm=200)
    large = zelvo.gam("y ~ s(x, k=20)", d).check_k(n_perm=200)
    assert list(small.columns) == ["k'", "edf", "k_index", "p_value"]
    assert small.loc["s(x)", "k'"] == 3
    assert small.loc["s(x)", "k_index"] < 0.5 and small.loc["s(x)", "p_value"] < 0.01
    assert large.loc["s(x)", "k_index"] > 0.85 and large.loc["s(x)", "p_value"] > 0.05


def test_check_k_covers_tensors_and_skips_random_effects(res):
    table = res.check_k(n_perm=50)
    assert list(table.index) == ["s(x)", "te(a,b)"]
    assert np.all((table.p_value > 0) & (table.p_value <= 1))


def test_missing_optional_package_names_the_extra(res, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=r"pip install 'zelvo\[plot\]'"):
        res.plot()
    monkeypatch.setitem(sys.modules, "formulaic", None)
    with pytest.raises(ImportError, match=r"needs the optional package formulaic.*zelvo\[formula\]"):
        zelvo.gam("y ~ s(x) + g", pd.DataFrame({"y": [1.0], "x": [1.0], "g": ["a"]}))
