"""The Dask route on a real two-process LocalCluster: the design, the passes and the faults."""

import numpy as np
import pytest

pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import dask.array as da  # noqa: E402

import zelvo  # noqa: E402
from zelvo import dask as zdask  # noqa: E402

SEED = 90210


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def sample(n=600, seed=SEED):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.uniform(0, 1, n), rng.integers(0, 5, n).astype(float), rng.uniform(-1, 1, n)])
    y = np.sin(2 * np.pi * x[:, 0]) + 0.3 * x[:, 1] + rng.normal(0, 0.3, n)
    return x, y, rng.uniform(0.5, 2, n), rng.normal(0, 0.1, n)


TERMS = [(0, "cr", 8), (1, "re"), (2, "cr_stable", 6)]


@pytest.mark.parametrize("partitions", [1, 3, 7])
def test_design_and_passes_agree_with_the_in_memory_route(client, partitions):
    x, y, w, o = sample()
    rows = -(-len(y) // partitions)
    dx, dy, dw, do = (da.from_array(a, chunks=rows if a.ndim == 1 else (rows, 1)) for a in (x, y, w, o))
    xp, vectors = zdask._partitioned(dx, dy, dw, do)
    built, host = zdask.build_design(xp, vectors, None, TERMS)
    predictor = built.predictor
    for got, want in zip(host, (y, w, o)):
        assert np.array_equal(got, want)
    X = zelvo.fit_additive("gaussian", x, y, TERMS).evaluate_lpmatrix(x)
    # Partition sums are added on the client, so the centring agrees with the
    # row-order one up to rounding (the knots and levels exactly).
    np.testing.assert_allclose(zelvo._zelvo_native._chunk_model_rows(predictor, x), X, rtol=1e-12, atol=1e-12)
    passes = zdask.DaskPasses(predictor, xp, host)
    beta = np.linspace(-1, 1, X.shape[1])
    np.testing.assert_allclose(passes.linear_predictor(beta), X @ beta + o, rtol=1e-10, atol=1e-10)
    gram, cross = passes.weighted_gram(w, y)
    np.testing.assert_allclose(gram, X.T @ (w[:, None] * X), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(cross, X.T @ (w * y), rtol=1e-10, atol=1e-10)


def test_dataframe_input_and_bad_partition(client):
    dd = pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    x, y, _, _ = sample(200)
    y[150] = np.nan
    frame = dd.from_pandas(pd.DataFrame({"a": x[:, 0], "b": x[:, 2]}), npartitions=4)
    series = dd.from_pandas(pd.Series(y), npartitions=4)
    xp, vectors = zdask._partitioned(frame, series, None, None)
    assert xp.shape == (200, 2)
    with pytest.raises(ValueError, match=r"chunk 3: y must be finite; got NaN at row 0 \(row 150 of the data\)"):
        zdask.build_design(xp, vectors, None, [(0, "cr", 6), (1, "cr", 6)])


def test_predict_maps_over_blocks(client):
    x, y, _, _ = sample(300)
    fitted = zelvo.fit("gaussian", x[:, :1], y)
    lazy = zdask.predict(fitted, da.from_array(x[:, :1], chunks=(70, 1)))
    np.testing.assert_array_equal(lazy.compute(), fitted.predict(x[:, :1]))
    np.testing.assert_array_equal(zdask.predict(fitted, da.from_array(x[:, :1], chunks=(70, 1)), response=True)
                                  .compute(), fitted.predict_response(x[:, :1]))


from test_chunked import ADDITIVE, FAMILIES, assert_same_fit, family_data  # noqa: E402


# Every pass is a round trip to the cluster, so the table fits one smooth per
# family (the chunked suite runs the additive table on every family) and the
# additive design on two families.
@pytest.mark.parametrize("family", FAMILIES)
def test_dask_fit_is_the_in_memory_fit(client, family):
    x, y, w = family_data(family)
    got = zdask.fit(family, da.from_array(x[:, :1], chunks=(200, 1)), da.from_array(y, chunks=200), k=8,
                    weights=da.from_array(w, chunks=90))  # rechunked like x
    assert_same_fit(got, zelvo.fit(family, x[:, :1], y, k=8, weights=w))


@pytest.mark.parametrize("family, partitions", [("gaussian", 1), ("gaussian", 4), ("poisson", 2)])
def test_dask_additive_fit_whatever_the_partitions(client, family, partitions):
    x, y, _ = family_data(family)
    rows = -(-len(y) // partitions)
    terms = ADDITIVE if family == "gaussian" else ADDITIVE[:2]
    got = zdask.fit_additive(family, da.from_array(x, chunks=(rows, 3)), da.from_array(y, chunks=rows), terms)
    assert_same_fit(got, zelvo.fit_additive(family, x, y, terms))


def _die():
    import os
    os._exit(1)


def test_a_worker_killed_mid_fit_costs_a_retried_pass_not_a_wrong_fit(client, monkeypatch):
    x, y, _ = family_data("poisson")
    original = zdask.DaskPasses._map
    calls = {"count": 0}

    def map_and_kill(self, function, per_partition):
        calls["count"] += 1
        if calls["count"] == 12:  # inside the inner iterations of the first criterion evaluations
            victim = calls["victim"] = sorted(client.scheduler_info()["workers"])[0]
            try:
                client.run(_die, workers=[victim])
            except Exception:  # the worker is gone before it can answer
                pass
        return original(self, function, per_partition)

    monkeypatch.setattr(zdask.DaskPasses, "_map", map_and_kill)
    got = zdask.fit("poisson", da.from_array(x[:, :1], chunks=(100, 1)), da.from_array(y, chunks=100), k=8)
    assert calls["count"] > 12
    assert_same_fit(got, zelvo.fit("poisson", x[:, :1], y, k=8))
    client.wait_for_workers(2, timeout=60)
    assert calls["victim"] not in client.scheduler_info()["workers"]  # it really died (and was replaced)


def test_a_failing_partition_fails_the_fit(client, monkeypatch):
    x, y, _ = family_data("gaussian")

    def broken(*args):
        raise MemoryError("worker out of memory")

    monkeypatch.setattr(zdask, "gaussian_partition", broken)
    with pytest.raises(MemoryError, match="worker out of memory"):
        zdask.fit("gaussian", da.from_array(x[:, :1], chunks=(100, 1)), da.from_array(y, chunks=100))


def claims_frame(n=500, seed=SEED):
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(seed)
    age = rng.uniform(18, 80, n)
    region = rng.choice(["north", "south", "east", "west"], n)
    value = rng.uniform(-1, 1, n)
    exposure = rng.uniform(0.2, 1.5, n)
    rate = np.exp(-1 + 0.5 * np.sin(age / 10) + 0.6 * np.sin(3 * value) + (region == "north") * 0.4)
    counts = np.array([rng.poisson(r * e) for r, e in zip(rate, exposure)], dtype=float)
    age[7] = np.nan  # a row that na_action="drop" leaves out
    return pd.DataFrame({"age": age, "region": region, "value": value, "claims": counts,
                         "exposure": exposure, "w": rng.uniform(0.5, 2, n)})


def test_gam_over_a_dask_frame_is_the_pandas_fit(client):
    dd = pytest.importorskip("dask.dataframe")
    pytest.importorskip("formulaic")
    frame = claims_frame()
    formula = "claims ~ s(age, k=8) + s(region, bs='re') + s(value, bs='cr_stable') + offset(log(exposure))"
    want = zelvo.gam(formula, frame, family="poisson", weights="w", na_action="drop")
    got = zelvo.gam(formula, dd.from_pandas(frame, npartitions=3), family="poisson", weights="w",
                    na_action="drop")
    assert got.na_info == want.na_info == {"dropped": 1, "by_column": {"age": 1}}
    for a, b in ((got.coefficients, want.coefficients), (got.sp, want.sp), (got.edf, want.edf)):
        np.testing.assert_allclose(a.to_numpy(), b.to_numpy(), rtol=1e-8, atol=1e-10)
        assert list(a.index) == list(b.index)
    np.testing.assert_allclose(got.deviance, want.deviance, rtol=1e-8)
    new = frame.iloc[10:20]
    np.testing.assert_allclose(got.predict(new), want.predict(new), rtol=1e-8)
    np.testing.assert_allclose(got.summary().smooth_table.to_numpy(), want.summary().smooth_table.to_numpy(),
                               rtol=1e-6)
    with pytest.raises(ValueError, match=r"missing values in 'age' \(1\)"):
        zelvo.gam(formula, dd.from_pandas(frame, npartitions=2), family="poisson")


@pytest.mark.parametrize("formula, options, message", [
    ("claims ~ s(age) + value", {}, r"s\(\) terms only; the parametric term value needs a pandas"),
    ("claims ~ te(age, value, k=(4, 4))", {}, r"te\(age,value\) needs a pandas DataFrame"),
    ("claims ~ s(age)", {"family": "negbin", "theta": 2.0}, r"family 'negbin' needs a pandas DataFrame"),
    ("claims ~ s(age)", {"weights": np.ones(500)}, r"weights must be a column name"),
])
def test_gam_over_a_dask_frame_refuses_what_the_dask_route_cannot_fit(client, formula, options, message):
    dd = pytest.importorskip("dask.dataframe")
    frame = dd.from_pandas(claims_frame().fillna(30.0), npartitions=2)
    with pytest.raises((ValueError, TypeError), match=message):
        zelvo.gam(formula, frame, **options)


def test_a_negative_weight_is_refused_on_the_dask_route_too(client):
    x, y, w = family_data("gaussian")
    w = w.copy()
    w[5] = -1.0
    with pytest.raises(ValueError, match="weights must be >= 0; got -1 at row 5"):
        zdask.fit("gaussian", da.from_array(x[:, :1], chunks=(200, 1)), da.from_array(y, chunks=200), k=8,
                  weights=da.from_array(w, chunks=200))


@pytest.mark.parametrize("x_unit, y_unit, message", [(1e300, 1.0, "rescale"), (1.0, 1e300, "Rescale x, y")],
                         ids=["x", "y"])
def test_values_near_overflow_are_refused_on_the_dask_route_too(client, x_unit, y_unit, message):
    # This route used to return NaN coefficients with converged=False.
    x, y, _ = family_data("gaussian")
    with pytest.raises(ValueError, match=message):
        zdask.fit("gaussian", da.from_array(x[:, :1] * x_unit, chunks=(200, 1)), da.from_array(y * y_unit, chunks=200),
                  k=8)
