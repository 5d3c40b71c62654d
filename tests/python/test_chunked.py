"""The chunked route: block sources, their checks, the design built from blocks and the block passes."""

import os

import numpy as np
import pytest

import zelvo
from zelvo import chunked

SEED = 4711


def mixed_data(n=700, seed=SEED):
    """Column 0 continuous with ties, 1 integer levels, 2 continuous; y, weights and offset."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([np.round(rng.uniform(0, 10, n), 2), rng.integers(0, 6, n), rng.normal(size=n)])
    x[::9, 1] = -0.0  # the level 0 also arrives as -0.0
    eta = 0.3 + np.sin(x[:, 0]) + 0.2 * x[:, 1] + 0.3 * x[:, 2]
    y = eta + rng.normal(0, 0.4, n)
    weights = rng.uniform(0.5, 2.0, n)
    offset = rng.normal(0, 0.1, n)
    return x, y, weights, offset


DESIGNS = [
    pytest.param("cr", None, 8, id="cr"),
    pytest.param("cr_stable", None, 6, id="cr_stable"),
    pytest.param("re", None, None, id="re"),
    pytest.param(None, [(0, "cr", 9), (1, "re"), (2, "cr_stable", 5)], None, id="additive"),
]


def in_memory_fit(design, terms, k, x, y):
    if terms is None:
        cols = x[:, 1:2] if design == "re" else x[:, :1]
        return zelvo.fit("gaussian", cols, y, design=design, **({} if k is None else {"k": k})), cols
    return zelvo.fit_additive("gaussian", x, y, terms), x


def chunked_design(source, design, terms, k):
    kinds = chunked.term_kinds(design, terms, k)
    n, num_cols, distinct, vectors = chunked.scan_pass(source, kinds)
    values = chunked.term_values(kinds, distinct)
    stats = chunked.stats_pass(source, kinds, values)
    return chunked.chunk_design(design, terms, kinds, values, stats, num_cols), n, vectors


@pytest.mark.parametrize("rows", [700, 128, 37, 1])
@pytest.mark.parametrize("design, terms, k", DESIGNS)
def test_design_from_blocks_is_the_in_memory_design(design, terms, k, rows):
    x, y, _, _ = mixed_data()
    fitted, cols = in_memory_fit(design, terms, k, x, y)
    built, n, (y_gathered, _, _) = chunked_design(chunked.ArraySource(cols, y, rows=rows), design, terms, k)
    predictor = built.predictor
    assert n == len(y) and np.array_equal(y_gathered, y)
    # The model matrix rows rebuilt block by block are the in-memory ones, bit for bit.
    expected = fitted.evaluate_lpmatrix(cols)
    rebuilt = np.vstack([chunked._native._chunk_model_rows(predictor, cols[s:s + rows])
                         for s in range(0, len(y), rows)])
    assert rebuilt.tobytes() == expected.tobytes()


def test_block_passes_add_up_to_the_in_memory_products():
    x, y, weights, offset = mixed_data()
    terms = [(0, "cr", 9), (1, "re"), (2, "cr", 5)]
    source = chunked.ArraySource(x, y, weights, offset, rows=97)
    built, n, vectors = chunked_design(source, None, terms, None)
    predictor = built.predictor
    X = zelvo.fit_additive("gaussian", x, y, terms).evaluate_lpmatrix(x)
    passes = chunked.LocalPasses(source, predictor, n, vectors)
    rng = np.random.default_rng(SEED)
    beta = rng.normal(size=X.shape[1])
    w = rng.uniform(-0.5, 2.0, n)  # any sign, as the observed-information steps need
    z = rng.normal(size=n)
    tol = dict(rtol=1e-12, atol=1e-10)
    np.testing.assert_allclose(passes.linear_predictor(beta), X @ beta + offset, **tol)
    gram, cross = passes.weighted_gram(w, z)
    np.testing.assert_allclose(gram, X.T @ (w[:, None] * X), **tol)
    np.testing.assert_allclose(cross, X.T @ (w * z), **tol)
    assert passes.weighted_gram(w, None)[1] is None
    gram, cross, rss = passes.gaussian_statistics()
    r = y - offset
    np.testing.assert_allclose(gram, X.T @ (weights[:, None] * X), **tol)
    np.testing.assert_allclose(cross, X.T @ (weights * r), **tol)
    np.testing.assert_allclose(rss, r @ (weights * r), rtol=1e-12)


def test_block_sources_are_read_afresh_for_every_pass():
    x, y, weights, _ = mixed_data(200)
    calls = []

    def make_blocks():
        calls.append(1)
        return ((x[s:s + 64], y[s:s + 64], weights[s:s + 64]) for s in range(0, 200, 64))

    built, n, (_, w_gathered, o_gathered) = chunked_design(chunked.as_source(make_blocks), "cr", None, 10)
    assert len(calls) == 2 and n == 200 and np.array_equal(w_gathered, weights) and o_gathered is None
    dict_blocks = chunked.as_source(lambda: iter([{"x": x[:, 0], "y": y}]))
    assert chunked_design(dict_blocks, "cr", None, 10)[0].predictor == built.predictor


@pytest.mark.parametrize("blocks, message", [
    pytest.param([(np.ones((3, 1)), [1.0, 2.0, 3.0]), (np.ones((2, 1)), [1.0, np.nan])],
                 r"chunk 1: y must be finite; got NaN at row 1 \(row 4 of the data\)", id="nan-y"),
    pytest.param([(np.ones((2, 1)), [1.0, 2.0], [1.0, np.inf])],
                 r"chunk 0: weights must be finite; got inf at row 1 \(row 1 of the data\)", id="inf-weight"),
    pytest.param([(np.array([[1.0], [-np.inf]]), [1.0, 2.0])],
                 r"chunk 0: x column 0 must be finite; got -inf at row 1", id="x"),
    pytest.param([(np.ones((2, 1)), [1.0, 2.0]), (np.ones((2, 2)), [1.0, 2.0])],
                 "chunk 1: x has 2 columns but earlier chunks have 1", id="columns"),
    pytest.param([(np.ones((2, 1)), [1.0, 2.0], [1.0, 1.0]), (np.ones((2, 1)), [1.0, 2.0])],
                 "chunk 1: weights and offset must be given in every chunk or in none", id="weights-missing"),
    pytest.param([(np.ones((2, 1)), [1.0, 2.0, 3.0])], "chunk 0: y has 3 rows but x has 2", id="length"),
    pytest.param([], "x has no rows", id="empty"),
])
def test_bad_blocks_are_refused_with_their_chunk_and_row(blocks, message):
    with pytest.raises(ValueError, match=message):
        chunked_design(chunked.as_source(lambda: iter(blocks)), "cr", None, 10)


def test_one_shot_and_unknown_sources_are_refused():
    x, y, _, _ = mixed_data(50)
    with pytest.raises(TypeError, match="can be read only once"):
        chunked.as_source(((x[s:s + 10], y[s:s + 10]) for s in range(0, 50, 10)))
    with pytest.raises(TypeError, match="data must be"):
        chunked.as_source(x)
    with pytest.raises(TypeError, match="must return an iterable"):
        list(chunked.as_source(lambda: 3).blocks())
    with pytest.raises(ValueError, match="needs the in-memory fit"):
        chunked.term_kinds(None, [((0, 2), "te")])


def test_memmap_source_reads_blocks_in_place(tmp_path):
    x, y, _, _ = mixed_data(300)
    path = tmp_path / "x.dat"
    mm = np.memmap(path, dtype=np.float64, mode="w+", shape=(300, 3))
    mm[:] = x
    mm.flush()
    ro = np.memmap(path, dtype=np.float64, mode="r", shape=(300, 3))
    built, _, _ = chunked_design(chunked.ArraySource(ro, y, rows=64), None, [(0, "cr", 7), (2, "cr", 7)], None)
    expected, _, _ = chunked_design(chunked.ArraySource(x, y), None, [(0, "cr", 7), (2, "cr", 7)], None)
    assert built.predictor == expected.predictor


def test_block_rows_follow_the_memory_budget():
    # 8 bytes x (2p + d + 8) per row.
    assert chunked.block_rows(8 * (2 * 31 + 3 + 8) * 1000, num_coefs=31, num_cols=3) == 1000
    assert chunked.block_rows(2**30, 31, 3) > chunked.block_rows(2**26, 31, 3) >= chunked.MIN_BLOCK_ROWS
    with pytest.raises(ValueError, match="memory_budget of 1000 bytes is too small"):
        chunked.block_rows(1000, 31, 3)
    with pytest.raises(TypeError, match="memory_budget must be an int"):
        chunked.block_rows(1e9, 31, 3)


def family_data(family, n=400, seed=SEED):
    """Three covariates in [0, 1] and a response of the family with a smooth mean.

    Every term is clearly curved, so that each smoothing parameter is well
    determined (a flat criterion would let rho wander without changing the fit).
    """
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (n, 3))
    eta = 0.8 * np.sin(2 * np.pi * x[:, 0]) + 0.8 * np.cos(2 * np.pi * x[:, 1]) + 0.8 * np.sin(2 * np.pi * x[:, 2] ** 2)
    if family == "gaussian":
        y = eta + rng.normal(0, 0.3, n)
    elif family in ("poisson", "quasipoisson"):
        y = np.array([rng.poisson(m) for m in np.exp(eta + 1)], dtype=float)
    elif family in ("binomial", "quasibinomial"):
        y = (rng.uniform(size=n) < 1 / (1 + np.exp(-eta))).astype(float)
    elif family == "gamma":  # shape 5
        # Scalar draws: NumPy's samplers with array parameters crash PyPy.
        y = np.array([rng.gamma(5.0, m / 5.0) for m in np.exp(eta)])
    else:
        y = np.array([rng.wald(m, 10.0) for m in np.exp(eta)])
    return x, y, rng.uniform(0.5, 1.5, n)


FAMILIES = ["gaussian", "binomial", "poisson", "quasipoisson", "quasibinomial", "gamma", "inverse_gaussian"]
ADDITIVE = [(0, "cr", 8), (1, "cr_stable", 6), (2, "cr", 5)]


def assert_same_fit(got, want, tol=1e-8):
    """rho, beta, edf and scale agree within tol relative (what the chunked route promises)."""
    def rel(a, b):
        a, b = np.atleast_1d(a), np.atleast_1d(b)
        return np.max(np.abs(a - b)) / max(1.0, np.max(np.abs(b)))
    for name in ("rho", "beta", "edf_per_term", "edf_total", "scale"):
        assert rel(getattr(got, name), getattr(want, name)) < tol, (name, getattr(got, name), getattr(want, name))
    assert got.n == want.n and got.converged == want.converged
    np.testing.assert_allclose(got.vcov(), want.vcov(), rtol=1e-6, atol=1e-10 * np.max(np.abs(want.vcov())))


@pytest.mark.parametrize("rows", [400, 61])
@pytest.mark.parametrize("family", FAMILIES)
def test_chunked_fit_is_the_in_memory_fit(family, rows):
    x, y, w = family_data(family)
    want = zelvo.fit_additive(family, x, y, ADDITIVE, weights=w)
    got = chunked.fit_additive_chunked(family, chunked.ArraySource(x, y, w, rows=rows), ADDITIVE)
    assert_same_fit(got, want)
    single = chunked.fit_chunked(family, chunked.ArraySource(x[:, :1], y, rows=rows), k=9)
    assert_same_fit(single, zelvo.fit(family, x[:, :1], y, k=9))


def test_chunked_fit_with_offset_fixed_sp_and_a_random_effect_is_a_full_fitted_gam():
    x, y, weights, offset = mixed_data(500)
    terms = [(0, "cr", 8), (1, "re")]
    want = zelvo.fit_additive("gaussian", x, y, terms, weights=weights, offset=offset, sp=[np.nan, 2.0])
    blocks = lambda: ((x[s:s + 90], y[s:s + 90], weights[s:s + 90], offset[s:s + 90]) for s in range(0, 500, 90))  # noqa: E731
    got = chunked.fit_additive_chunked("gaussian", blocks, terms, sp=[np.nan, 2.0])
    assert_same_fit(got, want)
    assert got.lambda_[1] == 2.0 if hasattr(got, "lambda_") else getattr(got, "lambda")[1] == 2.0
    # An ordinary FittedGam: predictions, intervals, the frame and pickling.
    np.testing.assert_allclose(got.predict(x[:20]), want.predict(x[:20]), rtol=1e-8, atol=1e-10)
    assert zelvo.FittedGam.deserialize(got.serialize()).serialize() == got.serialize()
    import pickle
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(got)).beta, got.beta)


@pytest.mark.parametrize("family, message", [
    ("negbin", "needs the in-memory fit"),
    ("tweedie", "needs the in-memory fit"),
])
def test_families_off_the_pass_layer_are_refused(family, message):
    x, y, _ = family_data("gamma", 50)
    with pytest.raises(ValueError, match=message):
        chunked.fit_chunked(family, (x[:, :1], y))


def test_a_failing_block_source_fails_the_fit():
    x, y, _ = family_data("poisson", 300)
    calls = {"count": 0}

    def blocks():
        calls["count"] += 1
        if calls["count"] > 5:  # well into the inner iterations
            raise OSError("disk went away")
        return iter([(x[:150], y[:150]), (x[150:], y[150:])])

    with pytest.raises(OSError, match="disk went away"):
        chunked.fit_additive_chunked("poisson", blocks, ADDITIVE)


@pytest.fixture
def threads():
    before = zelvo.get_num_threads()
    yield zelvo.set_num_threads
    zelvo.set_num_threads(before)


def written_memmaps(directory, arrays, mode):
    """Each array written to a file and mapped back with the given mode."""
    maps = []
    for name, a in arrays.items():
        path = os.path.join(str(directory), name)
        a.tofile(path)
        maps.append(np.memmap(path, dtype=np.float64, mode=mode, shape=a.shape))
    return maps


@pytest.mark.parametrize("terms", [
    # A random effect: every pass reads model-matrix rows.
    pytest.param([(0, "cr", 9), (1, "re"), (2, "cr_stable", 5)], id="with_re"),
    # Smooths only: X'WX and X beta come from each row's local coordinates.
    pytest.param([(0, "cr", 12), (2, "cr_stable", 8), (3, "cr", 10)], id="three_smooths"),
])
@pytest.mark.parametrize("family", ["gaussian", "poisson"])
def test_array_and_memmap_fits_are_the_in_memory_fit_bit_for_bit(family, terms, threads, tmp_path):
    # Native passes over x in place run the in-memory fit's tasks with the
    # same arithmetic, so nothing may differ, for any thread count.
    x, _, weights, offset = mixed_data(20000)
    rng = np.random.default_rng(SEED)
    x = np.column_stack([x, rng.uniform(-2.0, 2.0, len(x))])
    eta = 0.3 * np.sin(x[:, 0]) + 0.1 * x[:, 2] + 0.2 * np.cos(x[:, 3])
    # Scalar draws: NumPy's samplers with array parameters crash PyPy.
    y = np.array([rng.poisson(m) for m in np.exp(eta)], dtype=float) if family == "poisson" else eta + 0.1
    want = zelvo.fit_additive(family, x, y, terms, weights=weights, offset=offset)
    mapped = tuple(written_memmaps(tmp_path, {"x": x, "y": y, "w": weights, "o": offset}, "r"))
    for count in (1, 2):
        threads(count)
        for data in ((x, y, weights, offset), mapped):
            got = chunked.fit_additive_chunked(family, data, terms, memory_budget=1 << 20)
            assert got.serialize() == want.serialize()


def test_copy_on_write_memmap_keeps_its_changes(tmp_path):
    # Pages of a private mapping hold changes that are not in the file:
    # giving them back would silently fit the file's values instead.
    x, y, _, _ = mixed_data(20000)
    mx, my = written_memmaps(tmp_path, {"x": x, "y": y}, "c")
    mx[:, 0] = x[::-1, 0]
    my[:] = y[::-1]
    got = chunked.fit_chunked("gaussian", (mx, my), k=8, memory_budget=1 << 20)
    want = zelvo.fit("gaussian", x[::-1, :1].copy(), y[::-1].copy(), k=8)
    assert got.serialize() == want.serialize()
