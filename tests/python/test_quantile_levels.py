"""Several quantile levels at once through zelvo.gam(..., tau=[...]) (the
low-level zelvo.fit_quantiles is tested with the other array fits in
test_quantile.py). Each level equals its single fit, predictions come as
one column per level and are rearranged so that they increase with tau,
crossings of the raw curves are reported, and the object saves and loads."""
import math
import pickle
import warnings

import numpy as np
import pytest

import zelvo

pd = pytest.importorskip("pandas")


def frame(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, n)
    return pd.DataFrame({"x": x, "y": np.sin(2.0 * math.pi * x) + (0.2 + x) * rng.standard_normal(n)})


DATA = frame(600, 3)
TAUS = [0.9, 0.1, 0.5]  # any order; the levels are sorted


@pytest.fixture(scope="module")
def levels():
    return zelvo.gam("y ~ s(x, k=8)", DATA, family="quantile", tau=TAUS)


def test_each_level_is_its_single_fit(levels):
    assert levels.taus == (0.1, 0.5, 0.9)
    new = DATA.head(20)
    raw = levels.predict(new, rearrange=False)
    assert list(raw.columns) == ["tau=0.1", "tau=0.5", "tau=0.9"]
    for t in levels.taus:
        single = zelvo.gam("y ~ s(x, k=8)", DATA, family="quantile", tau=t)
        np.testing.assert_array_equal(levels[t].native.beta, single.native.beta)
        np.testing.assert_array_equal(raw["tau=%g" % t], single.predict(new)["fit"])
    np.testing.assert_allclose(levels.share_below, [0.1, 0.5, 0.9], atol=0.04)
    resid = levels.resid()
    np.testing.assert_allclose(resid["tau=0.5"], DATA.y - levels[0.5].fitted_values)
    table = levels.summary()
    assert list(table.index) == [0.1, 0.5, 0.9]
    assert {"share_below", "edf", "width", "learning_rate", "crossings_above"} <= set(table.columns)


def test_rearrangement_sorts_each_row_and_keeps_bands_around_the_fit(levels):
    # Far outside the data the extrapolated curves of close levels cross.
    close = zelvo.gam("y ~ s(x, k=8)", DATA, family="quantile", tau=[0.45, 0.5, 0.55])
    grid = pd.DataFrame({"x": np.linspace(-0.5, 1.5, 201)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        raw = close.predict(grid, rearrange=False).to_numpy()
        sorted_ = close.predict(grid).to_numpy()
        banded = close.predict(grid, interval=0.9)
    assert np.any(np.diff(raw, axis=1) < 0), "the fixture should cross somewhere"
    np.testing.assert_array_equal(sorted_, np.sort(raw, axis=1))
    for j, name in enumerate(["tau=0.45", "tau=0.5", "tau=0.55"]):
        np.testing.assert_array_equal(banded[(name, "fit")], sorted_[:, j])
        assert np.all(banded[(name, "lower")] <= banded[(name, "fit")])
        assert np.all(banded[(name, "fit")] <= banded[(name, "upper")])
    # Where the raw curves do not cross, rearranging changes nothing.
    ordered = np.all(np.diff(raw, axis=1) >= 0, axis=1)
    np.testing.assert_array_equal(sorted_[ordered], raw[ordered])
    crossing = close.crossings(grid)
    gaps = raw[:, :-1] - raw[:, 1:]
    assert len(crossing) == int(np.sum(gaps > 0))
    assert np.all(crossing["gap"] > 0)
    assert set(crossing["row"]) == set(np.flatnonzero(~ordered))


def test_crossing_levels_warn_at_the_fit():
    # Few rows and close levels: the raw curves cross on the data.
    small = frame(40, 9)
    with pytest.warns(UserWarning, match="fitted quantile curves cross at"):
        fit = zelvo.gam("y ~ s(x, k=8)", small, family="quantile", tau=[0.48, 0.5, 0.52])
    table = fit.crossings()
    assert len(table) > 0 and set(table["row"]) <= set(small.index)


def test_save_load_and_pickle_round_trip(levels, tmp_path):
    path = tmp_path / "levels.zelvo"
    levels.save(path)
    for restored in (zelvo.load(path), pickle.loads(pickle.dumps(levels))):
        assert isinstance(restored, zelvo.QuantileGamResults)
        assert restored.taus == levels.taus
        pd.testing.assert_frame_equal(restored.predict(DATA), levels.predict(DATA))
        for t in levels.taus:
            assert restored[t].native.serialize() == levels[t].native.serialize()


@pytest.mark.parametrize("tau, error, message", [
    ([], ValueError, "at least one quantile level"),
    ([0.2, 0.2], ValueError, "lists the level 0.2 more than once"),
    ([0.5, 1.0], ValueError, "tau must be in \\(0, 1\\); got tau=1.0"),
    (["a"], TypeError, "tau must be a number or a list"),
])
def test_bad_level_lists(tau, error, message):
    with pytest.raises(error, match=message):
        zelvo.gam("y ~ s(x)", DATA, family="quantile", tau=tau)


def test_level_list_needs_the_quantile_family():
    with pytest.raises(ValueError, match="a list of tau is for family='quantile'"):
        zelvo.gam("y ~ s(x)", DATA, family="gaussian", tau=[0.1, 0.9])
