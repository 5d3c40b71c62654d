"""Saved models: exact round trips, files that must never load (and never run
code), atomic saves, and the converter for files of the pickle era."""

import copyreg
import errno
import hashlib
import json
import os
import pickle
import pickletools
import signal
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("formulaic")
pytest.importorskip("scipy")

import zelvo  # noqa: E402
from conftest import SEED  # noqa: E402
from zelvo import savefile  # noqa: E402

N = 160


def make_frame(n=N, seed=SEED):
    rng = np.random.default_rng(seed)
    d = pd.DataFrame({
        "x": rng.uniform(0, 1, n), "z": rng.normal(size=n), "e": rng.uniform(1, 2, n),
        "g": rng.choice(["a", "b", "c"], n), "h": pd.Categorical(rng.choice(["u", "v"], n)),
        "k": rng.choice([1, 2, 3], n), "w": rng.uniform(0.5, 2, n),
    })
    eta = np.sin(3 * d.x)
    d["y"] = eta + 0.3 * d.z + (d.g == "b") + rng.normal(0, 0.3, n)
    d["pos"] = np.exp(eta + rng.normal(0, 0.3, n))
    d["cnt"] = rng.poisson(np.exp(eta)).astype(float)
    d["flag"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-2 * eta))).astype(float)
    d["prop"] = np.clip(1 / (1 + np.exp(-eta)) + rng.normal(0, 0.1, n), 0.01, 0.99)
    d["cat"] = np.digitize(eta + rng.normal(0, 0.3, n), [0.2, 0.6, 0.9]) + 1.0
    return d


def new_rows(d):
    """Rows unlike the training ones, inside their range (other x, z and e values; all
    levels kept)."""
    new = d.iloc[::4].copy()
    new["x"] = 0.25 + 0.5 * new["x"]
    new["z"] = new["z"] * 0.9
    new["e"] = 1.2 + 0.6 * (new["e"] - 1)
    return new


# (case id, formula, gam() keyword arguments, frame edit before the fit)
MODELS = [
    ("factors-interactions-transforms-offset",
     "y ~ s(x) + C(g, contr.sum()) + h:z + I(z**2) + poly(e, 2) + h + offset(log(e))",
     {"weights": "w"}, None),
    ("treatment-base-numeric-factor-scale",
     "y ~ s(x, k=6) + C(g, contr.treatment('b')) + C(k) + scale(z) + center(e)", {}, None),
    ("helmert-bspline-offset-argument",
     "y ~ s(x, k=7) + C(g, contr.helmert()) + bs(z, df=4)", {"offset": "e"}, None),
    ("several-smooths", "y ~ s(x) + s(z, bs='cr_stable', k=6) + te(e, w, k=(4, 4)) "
     "+ s(g, bs='re')", {}, None),
    ("dropped-rows-string-index", "y ~ s(x, k=6) + g", {"na_action": "drop"}, "holes"),
    ("datetime-index", "y ~ s(x, k=6) + z", {}, "dates"),
    ("multi-index", "y ~ s(x, k=6)", {}, "multi"),
    ("binomial", "flag ~ s(x, k=6) + g", {"family": "binomial"}, None),
    ("poisson-offset", "cnt ~ s(x, k=6) + offset(log(e))", {"family": "poisson"}, None),
    ("quasipoisson", "cnt ~ s(x, k=6)", {"family": "quasipoisson"}, None),
    ("quasibinomial", "prop ~ s(x, k=6)", {"family": "quasibinomial"}, None),
    ("gamma", "pos ~ s(x, k=6) + z", {"family": "gamma"}, None),
    ("inverse-gaussian", "pos ~ s(x, k=6)", {"family": "inverse_gaussian"}, None),
    ("negbin", "cnt ~ s(x, k=8)", {"family": "negbin"}, None),
    ("tweedie", "pos ~ s(x, k=8)", {"family": "tweedie"}, None),
    ("tdist", "y ~ s(x, k=8)", {"family": "tdist"}, None),
    ("ocat", "cat ~ s(x, k=8)", {"family": "ocat", "r": 4}, None),
    ("quantile", "y ~ s(x, k=8)", {"family": "quantile", "tau": 0.3}, None),
    ("random-effect-only", "y ~ s(g, bs='re')", {}, None),
    ("maximum-likelihood", "pos ~ s(x, k=6) + s(g, bs='re')", {"family": "gamma", "method": "ML"},
     None),
]


def edit_frame(d, how):
    if how == "holes":
        d = d.copy()
        d.index = ["r%03d" % i for i in range(len(d))]
        d.loc[d.index[::9], "z"] = np.nan
        d.loc[d.index[::13], "y"] = np.nan
    elif how == "dates":
        d = d.set_index(pd.date_range("2024-01-01", periods=len(d), freq="D", tz="Europe/Oslo"))
    elif how == "multi":
        d = d.set_index(pd.MultiIndex.from_arrays([d.g, np.arange(len(d))], names=["grp", "i"]))
    return d


@pytest.fixture(scope="module")
def frame():
    return make_frame()


@pytest.fixture(scope="module", params=MODELS, ids=[m[0] for m in MODELS])
def model_case(request, frame):
    _, formula, kwargs, how = request.param
    data = edit_frame(frame, how)
    if "offset" in kwargs:  # an offset given as an array is not part of the formula
        kwargs = dict(kwargs, offset=data[kwargs["offset"]].to_numpy())
    return zelvo.gam(formula, data, **kwargs), data


def _predictions(res, data):
    new = new_rows(data)
    offset = None if not res._has_offset_arg else new["e"].to_numpy()
    return [res.predict(new, interval=0.9, offset=offset),
            res.predict(new, scale="link", offset=offset)]


def test_round_trips_are_exact(tmp_path, model_case):
    """A loaded or unpickled model writes the same bytes and predicts bit for bit the same."""
    res, data = model_case
    path = tmp_path / "model.zelvo"
    res.save(path)
    original = res.to_bytes()
    assert path.read_bytes() == original
    expected = _predictions(res, data)
    for back in (zelvo.load(path), pickle.loads(pickle.dumps(res))):
        assert back.to_bytes() == original
        assert set(back.__dict__) - {"_curvature"} == set(res.__dict__) - {"_curvature"}
        assert set(back.model.__dict__) == set(res.model.__dict__)
        for got, want in zip(_predictions(back, data), expected):
            pd.testing.assert_frame_equal(got, want, check_exact=True)
        pd.testing.assert_series_equal(back.fitted_values, res.fitted_values, check_exact=True)
        assert str(back.summary()) == str(res.summary())


@pytest.mark.parametrize("protocol", range(3, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_holds_bytes_and_one_reader(frame, protocol):
    res = zelvo.gam(MODELS[0][1], frame, weights="w")
    stream = pickle.dumps(res, protocol=protocol)
    names = [arg for op, arg, _ in pickletools.genops(stream)
             if op.name in ("GLOBAL", "SHORT_BINUNICODE", "BINUNICODE", "UNICODE",
                            "BINUNICODE8")]
    assert names in (["zelvo.persistence results_from_bytes"],
                     ["zelvo.persistence", "results_from_bytes"])
    assert pickle.loads(stream).to_bytes() == res.to_bytes()


# -- files that must not load ---------------------------------------------------------------


class RunsCommand:
    """Unpickling this runs a shell command that creates the canary file."""

    def __init__(self, canary):
        self.canary = canary

    def __reduce__(self):
        return (os.system, ("touch %s" % self.canary,))


def seal(content, version_line=savefile.MAGIC_LINE):
    """A file around ``content`` with a correct length and checksum."""
    return version_line + savefile.HEADER.pack(len(content), hashlib.sha256(content).digest()) \
        + content


def content_of(document, payload):
    text = json.dumps(document).encode()
    return savefile.JSON_LEN.pack(len(text)) + text + payload


def split(data):
    """(document, payload bytes) of a valid file."""
    content = data[savefile.HEADER_LEN:]
    (n,) = savefile.JSON_LEN.unpack(content[:8])
    return json.loads(content[8:8 + n]), content[8 + n:]


def resealed(data, edit):
    document, payload = split(data)
    payload = edit(document) or payload
    return seal(content_of(document, payload))


@pytest.fixture(scope="module")
def saved(frame):
    res = zelvo.gam("y ~ s(x, k=6) + C(g) + z + offset(log(e))", frame)
    return res, res.to_bytes()


def _set(path, value):
    def edit(document):
        node = document
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value
    return edit


def _flip_coefficient(data):
    """Change one digit of the first coefficient inside the native frame."""
    at = data.index(b'"beta":{"v":1,"dim":[', savefile.HEADER_LEN)
    at = data.index(b'"data":[', at) + len(b'"data":[') + 3
    digit = data[at:at + 1]
    assert digit.isdigit()
    return data[:at] + (b"7" if digit != b"7" else b"3") + data[at + 1:]


def _flip_json_byte(data):
    at = data.index(b'"formula"') + 3
    return data[:at] + bytes([data[at] ^ 0x20]) + data[at + 1:]


CANARY = os.path.join(tempfile.gettempdir(), "zelvo-canary-%d" % os.getpid())
EVIL = "y ~ s(x, k=6) + C(g) + I(__import__('os').system('touch %s')) + z" % CANARY
WRONG_TYPES = [  # (case id, edit of the JSON document, words of the message)
    ("formula-number", _set(["formula"], 5), "'formula' must be a string"),
    ("family-unknown", _set(["family"], "os.system"), "unknown family"),
    ("family-args-tag", _set(["family_args"], {"$": "eval", "items": []}), "unknown type tag"),
    ("family-args-key", _set(["family_args"], {"$": "dict", "items": [["cmd", 1]]}),
     "unknown family argument"),
    ("native-negative", _set(["native"], -1), "refers to no block"),
    ("native-bool", _set(["native"], True), "'native' must be an integer"),
    ("native-is-numbers", _set(["native"], 1), "not stored as bytes"),
    ("block-dtype", _set(["blocks", 1, "dtype"], "object"), "known dtype"),
    ("block-shape-negative", _set(["blocks", 1, "shape"], [-5]), "known dtype"),
    ("block-shape-huge", _set(["blocks", 1, "shape"], [2 ** 62, 2 ** 62]), "past the end"),
    ("block-table-text", _set(["blocks"], "all of them"), "no list of blocks"),
    ("param-name-number", _set(["model", "param_names"], [1, 2, 3]), "must be strings"),
    ("native-columns", _set(["model", "native_columns"], [["param", "z"]]), "do not match"),
    ("column-kind", _set(["model", "native_columns", 0], ["eval", "z"]), "[kind, name]"),
    ("levels-shape", _set(["model", "factor_levels"], [1]), "map column names"),
    ("response-flag", _set(["model", "response_is_column"], "yes"), "true or false"),
    ("y-is-x", lambda d: d["training"].__setitem__("y", d["training"]["x"]), "observations"),
    ("index-kind", _set(["training", "index"], {"kind": "eval"}), "known kind"),
    ("na-info", _set(["training", "na_info"], 3), "na_info"),
    ("contrasts-class", _set(["model", "param_encoding", "encoder_state", "items", 0, 1,
                              "items", 1, "items", 1, 1, "contrasts"],
                             {"$": "contrasts", "name": "system", "fields": {}}),
     "unknown contrasts"),
    ("array-block", _set(["family_args"], {"$": "array", "block": 99}), "refers to no block"),
    ("kind", _set(["kind"], "Pipeline"), "does not describe a GamResults"),
    ("formula-code", _set(["formula"], EVIL), "is refused"),
    ("formula-other-terms", _set(["formula"], "y ~ s(x, k=6) + z + offset(log(e))"),
     "has the factors"),
    ("formula-other-k", _set(["formula"], "y ~ s(x, k=9) + C(g) + z + offset(log(e))"),
     "its k gives"),
]


@pytest.mark.parametrize("edit, words", [c[1:] for c in WRONG_TYPES],
                         ids=[c[0] for c in WRONG_TYPES])
def test_content_of_the_wrong_shape_is_refused(tmp_path, saved, edit, words):
    """Even under a correct checksum, content that is not what a model holds is refused."""
    data = resealed(saved[1], edit)
    path = tmp_path / "m.zelvo"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="is not a valid saved model") as info:
        zelvo.load(path)
    assert words in str(info.value)
    assert not os.path.exists(CANARY)


def test_json_level_faults_are_refused(saved):
    cases = {
        "duplicate member": b'{"kind":"GamResults","kind":"GamResults","blocks":[]}',
        "NaN constant": b'{"kind":"GamResults","native":NaN,"blocks":[]}',
        "not an object": b'[1, 2]',
        "deep nesting": b"[" * 100000 + b"]" * 100000,
        "a pickle": pickle.dumps({"kind": "GamResults"}),
    }
    for name, text in cases.items():
        data = seal(savefile.JSON_LEN.pack(len(text)) + text)
        with pytest.raises(ValueError, match="JSON"):
            zelvo.persistence.results_from_bytes(data)
    extra = seal(saved[1][savefile.HEADER_LEN:] + b"\0")
    with pytest.raises(ValueError, match="belong to nothing"):
        zelvo.persistence.results_from_bytes(extra)


def test_pickles_never_run(tmp_path, saved):
    """An old-format file, a bare pickle and a pickle under the new header run nothing."""
    canary = tmp_path / "canary"
    evil = pickle.dumps(RunsCommand(canary))
    cases = [
        (b"ZELVO-GAM 1\n" + evil, "was saved by an older zelvo as a pickle, which can run code "
                                  "when read; if you trust the file, convert it once with "
                                  "zelvo.convert_legacy_save(path, trusted=True)"),
        (evil, "not a model saved by GamResults.save"),
        (seal(evil), "runs past the end"),
        (seal(savefile.JSON_LEN.pack(len(evil)) + evil), "not valid JSON"),
    ]
    path = tmp_path / "m.zelvo"
    for data, words in cases:
        path.write_bytes(data)
        with pytest.raises(ValueError) as info:
            zelvo.load(path)
        assert words in str(info.value)
        with pytest.raises(ValueError):
            zelvo.persistence.results_from_bytes(data)
    assert not canary.exists()


def test_damaged_files_are_refused(tmp_path, saved):
    data = saved[1]
    (length,) = savefile.struct.unpack("<Q", data[12:20])
    cases = [  # (case, bytes, words)
        ("flipped body byte", _flip_json_byte(data), savefile.CHECKSUM_MESSAGE),
        ("changed coefficient", _flip_coefficient(data), savefile.CHECKSUM_MESSAGE),
        ("wrong magic", b"ZELVX" + data[5:], "not a model saved by GamResults.save"),
        ("wrong version", b"ZELVO-GAM 3\n" + data[12:], "format version 3"),
        ("huge length", data[:12] + savefile.struct.pack("<Q", 2 ** 64 - 1) + data[20:],
         "is truncated"),
        ("trailing bytes", data + b"x", "1 unexpected bytes"),
        ("empty", b"", "is empty"),
    ]
    assert length == len(data) - savefile.HEADER_LEN
    path = tmp_path / "m.zelvo"
    for case, raw, words in cases:
        path.write_bytes(raw)
        with pytest.raises(ValueError) as info:
            zelvo.load(path)
        assert words in str(info.value), case
    # Cut anywhere: every prefix is refused as truncated (or, under 10 bytes, as not a model).
    rng = np.random.default_rng(SEED)
    cuts = sorted(set(range(1, 80)) | set(rng.integers(80, len(data), 60).tolist()))
    for cut in cuts:
        path.write_bytes(data[:cut])
        with pytest.raises(ValueError, match="is truncated"):
            zelvo.load(path)


def test_the_original_model_is_still_readable_after_the_table(saved, tmp_path):
    path = tmp_path / "m.zelvo"
    path.write_bytes(saved[1])
    assert zelvo.load(path).to_bytes() == saved[1]


# -- atomic saves ---------------------------------------------------------------------------


def _fail_mid_write(fh, data):
    fh.write(data[:len(data) // 2])
    raise OSError(errno.ENOSPC, "No space left on device")


def _fail(*args, **kwargs):
    raise OSError(errno.EIO, "Input/output error")


@pytest.mark.parametrize("target, replacement", [
    ("zelvo.savefile._write_all", _fail_mid_write),
    ("os.fsync", _fail),
    ("os.replace", _fail),
])
def test_a_failed_save_leaves_the_old_file(tmp_path, monkeypatch, saved, frame, target,
                                           replacement):
    path = tmp_path / "model.zelvo"
    path.write_bytes(saved[1])
    other = zelvo.gam("y ~ s(x, k=5)", frame)
    monkeypatch.setattr(target, replacement)
    with pytest.raises(OSError):
        other.save(path)
    with pytest.raises(OSError):
        other.save(tmp_path / "new.zelvo")
    monkeypatch.undo()
    assert path.read_bytes() == saved[1]
    assert sorted(os.listdir(tmp_path)) == ["model.zelvo"]


def test_what_cannot_be_stored_is_refused_before_writing(tmp_path, frame):
    res = zelvo.gam("y ~ s(x, k=5)", frame.set_index(pd.CategoricalIndex(frame.g)))
    path = tmp_path / "model.zelvo"
    with pytest.raises(ValueError, match="row index of type CategoricalIndex.*reset_index"):
        res.save(path)
    with pytest.raises(ValueError, match="CategoricalIndex"):
        pickle.dumps(res)
    assert os.listdir(tmp_path) == []


def test_save_keeps_the_permissions_and_follows_links(tmp_path, saved):
    res = saved[0]
    path = tmp_path / "model.zelvo"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    link = tmp_path / "link.zelvo"
    link.symlink_to(path)
    res.save(link)
    assert link.is_symlink() and path.read_bytes() == saved[1]
    assert os.stat(path).st_mode & 0o777 == 0o640


KILLED_SAVE = textwrap.dedent("""
    import sys, time
    import zelvo
    from zelvo import persistence, savefile

    res = persistence.results_from_bytes(open(sys.argv[1], "rb").read())
    savefile.WRITE_CHUNK = 256

    def slow_write_all(fh, data):
        for start in range(0, len(data), savefile.WRITE_CHUNK):
            fh.write(data[start:start + savefile.WRITE_CHUNK])
            fh.flush()
            if start == 0:
                print("writing", flush=True)
            time.sleep(0.01)

    savefile._write_all = slow_write_all
    res.save(sys.argv[2])
""")


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")
def test_a_killed_save_leaves_the_old_file(tmp_path, saved, frame):
    source = tmp_path / "source.zelvo"
    zelvo.gam("y ~ s(x) + s(z) + C(g)", frame).save(source)
    path = tmp_path / "model.zelvo"
    path.write_bytes(saved[1])
    proc = subprocess.Popen([sys.executable, "-c", KILLED_SAVE, str(source), str(path)],
                            stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"writing\n"
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait(timeout=60)
        proc.stdout.close()
    assert proc.returncode == -signal.SIGKILL
    assert path.read_bytes() == saved[1]
    assert zelvo.load(path).to_bytes() == saved[1]


# -- files of the pickle era ----------------------------------------------------------------


def legacy_bytes(res):
    """A file as the pickle-era save() wrote it: its header line, then a pickle of
    the results' attributes with the native model as its frame."""
    state = {k: v for k, v in res.__dict__.items() if k not in ("native", "terms", "_family")}
    state["native_frame"] = res.native.serialize()

    class Pickler(pickle.Pickler):
        def reducer_override(self, obj):
            if obj is res:
                return copyreg.__newobj__, (type(res),), state
            return NotImplemented

    import io

    buf = io.BytesIO()
    Pickler(buf, protocol=pickle.HIGHEST_PROTOCOL).dump(res)
    return b"ZELVO-GAM 1\n" + buf.getvalue()


def test_legacy_files_convert_only_when_trusted(tmp_path, frame):
    res = zelvo.gam(MODELS[0][1], frame, weights="w")
    path = tmp_path / "old.zelvo"
    old = legacy_bytes(res)
    path.write_bytes(old)
    with pytest.raises(ValueError, match="convert_legacy_save"):
        zelvo.load(path)
    with pytest.raises(ValueError, match="pass trusted=True only"):
        zelvo.convert_legacy_save(path)
    assert path.read_bytes() == old
    converted = zelvo.convert_legacy_save(path, trusted=True)
    assert path.read_bytes() == res.to_bytes() == converted.to_bytes()
    pd.testing.assert_frame_equal(zelvo.load(path).predict(new_rows(frame)),
                                  res.predict(new_rows(frame)), check_exact=True)
    with pytest.raises(ValueError, match="already in the current save format"):
        zelvo.convert_legacy_save(path, trusted=True)
    # A bare pickle of a results object, as pickle.dumps wrote it, converts as well.
    path.write_bytes(old[len(b"ZELVO-GAM 1\n"):])
    assert zelvo.convert_legacy_save(path, trusted=True).to_bytes() == res.to_bytes()


def _nodes(node, path=()):
    """Every (path, value) of a JSON document."""
    yield path, node
    items = node.items() if isinstance(node, dict) else (
        enumerate(node) if isinstance(node, list) else ())
    for key, child in items:
        yield from _nodes(child, path + (key,))


REPLACEMENTS = [None, True, -1, 0, 2 ** 70, 1.5, 1e308, "", "x", [], [1], {},
                {"$": "tuple", "items": []}, {"$": "array", "block": 1},
                {"$": "dict", "items": [[1, 2]]}, {"$": "scalar", "dtype": "int32", "value": 2 ** 40}]


def test_any_single_change_under_a_good_checksum_is_a_value_error(frame):
    """Replacing any one member of the description by a value of another type loads or
    raises ValueError; nothing else (KeyError, TypeError, ...) escapes."""
    res = zelvo.gam(MODELS[0][1], edit_frame(frame, "dates"), weights="w")
    document, payload = split(res.to_bytes())
    cases = [(p, v) for p, _ in _nodes(document) if p for v in REPLACEMENTS]
    rng = np.random.default_rng(SEED)
    for i in rng.permutation(len(cases))[:600]:
        path, value = cases[i]
        changed = json.loads(json.dumps(document))
        _set(list(path), value)(changed)
        try:
            zelvo.persistence.results_from_bytes(seal(content_of(changed, payload)))
        except ValueError:
            pass
        except Exception as err:  # pragma: no cover - the failure report
            pytest.fail("setting %s to %r raised %s: %s" % (path, value, type(err).__name__, err))
