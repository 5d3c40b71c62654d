"""Isotropic thin-plate smooths s(a, b): invariance to rotating and shifting the
coordinates, recovery of a known surface for two families, saving, plotting
and the messages for bases that cannot be built."""

import pickle

import numpy as np
import pytest

import zelvo

pd = pytest.importorskip("pandas")
pytest.importorskip("formulaic")


def surface(lon, lat):
    return np.sin(3 * lon) * np.cos(2 * lat) + 0.5 * lon * lat


def spatial(seed, n=250):
    rng = np.random.default_rng(seed)
    d = pd.DataFrame({"lon": rng.uniform(-1, 1, n), "lat": rng.uniform(-1, 1, n)})
    d["truth"] = surface(d.lon, d.lat)
    d["y"] = d.truth + rng.normal(0, 0.2, n)
    return d


def test_rotating_and_shifting_the_coordinates_leaves_the_fit_unchanged():
    d = spatial(1)
    angle = np.deg2rad(30.0)
    turned = d.assign(lon=np.cos(angle) * d.lon - np.sin(angle) * d.lat + 40.0,
                      lat=np.sin(angle) * d.lon + np.cos(angle) * d.lat - 7.0)
    m = zelvo.gam("y ~ s(lon, lat)", d)
    m_turned = zelvo.gam("y ~ s(lon, lat)", turned)
    change = np.max(np.abs(m.fitted_values.to_numpy() - m_turned.fitted_values.to_numpy()))
    print("largest change of a fitted value under rotation and shift: %.3g" % change)
    assert change < 1e-6
    assert m.edf["s(lon,lat)"] == pytest.approx(m_turned.edf["s(lon,lat)"], abs=1e-6)


def test_a_surface_is_recovered_saved_exactly_and_drawn_as_contours(tmp_path):
    d = spatial(2, n=400)
    m = zelvo.gam("y ~ s(lon, lat, k=40)", d)
    term = m.term("s(lon,lat)")
    assert term.kind == "tp" and term.n_coefs == 39
    rmse = np.sqrt(np.mean((m.fitted_values - d.truth) ** 2))
    assert rmse < 0.08, rmse
    # bs='tp' names the same basis; the default k of a surface is 30.
    assert zelvo.gam("y ~ s(lon, lat, bs='tp')", d).term("s(lon,lat)").n_coefs == 29
    copy = pickle.loads(pickle.dumps(m))
    assert copy.native.serialize() == m.native.serialize()
    new = pd.DataFrame({"lon": 0.5 * (d.lon[:30].to_numpy() + d.lon[30:60].to_numpy()),
                        "lat": 0.5 * (d.lat[:30].to_numpy() + d.lat[30:60].to_numpy())})
    np.testing.assert_array_equal(m.predict(new, interval=0.95).to_numpy(),
                                  copy.predict(new, interval=0.95).to_numpy())
    effect = m.partial_effect("s(lon,lat)", n=12)
    assert list(effect.columns[:2]) == ["lon", "lat"] and len(effect) == 144
    pytest.importorskip("matplotlib")
    fig = m.plot(path=str(tmp_path / "tp.png"))
    assert (tmp_path / "tp.png").stat().st_size > 0
    assert len([ax for ax in fig.axes if ax.get_visible() and ax.collections]) >= 2


def test_a_poisson_surface_is_recovered():
    rng = np.random.default_rng(4)
    n = 800
    d = pd.DataFrame({"lon": rng.uniform(-1, 1, n), "lat": rng.uniform(-1, 1, n)})
    eta = 1.0 + 0.7 * surface(d.lon, d.lat)
    d["count"] = rng.poisson(np.exp(eta))
    m = zelvo.gam("count ~ s(lon, lat, k=25)", d, family="poisson")
    assert m.native.converged
    error = np.sqrt(np.mean((m.predict(d, scale="link")["fit"].to_numpy() - eta) ** 2))
    # About a quarter of the spread of the true surface (0.35), as a tensor product does.
    print("poisson tp: link-scale rmse %.3f, truth sd %.3f" % (error, np.std(eta)))
    assert error < 0.4 * np.std(eta)


@pytest.mark.parametrize("formula, message", [
    ("y ~ s(lon, lat, k=3)", "thin-plate spline needs k ≥ 4 \\(got 3\\)"),
    ("y ~ s(lon, lat, k=9)", "thin-plate spline k = 9 is more than the 8 distinct points of its "
                             "columns; use k ≤ 8"),
    ("y ~ s(lon, lon2, k=5)", "thin-plate spline needs points that do not all lie on one line"),
])
def test_bases_that_cannot_be_built_are_refused(formula, message):
    rng = np.random.default_rng(5)
    d = pd.DataFrame({"lon": np.repeat(rng.uniform(0, 1, 8), 5), "lat": np.repeat(rng.uniform(0, 1, 8), 5)})
    d["lon2"] = 2 * d.lon + 1
    d["y"] = rng.normal(size=len(d))
    with pytest.raises(ValueError, match=message):
        zelvo.gam(formula, d)
