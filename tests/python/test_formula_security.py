"""Formulas are data, not code: nothing in a formula can reach a function outside the table.

Every hostile formula below is written so that, if any part of it were evaluated, it
would create the canary file (or unpickle a payload that does). Each must be refused
with a ValueError before anything runs: the canary must not exist afterwards.
"""

import pickle

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("formulaic")
pytest.importorskip("scipy")

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import zelvo  # noqa: E402
from conftest import SEED  # noqa: E402
from zelvo.formula import evaluate_expression, parse_formula  # noqa: E402


def make_frame(n=80, seed=SEED):
    rng = np.random.default_rng(seed)
    d = pd.DataFrame({"x": rng.uniform(0, 1, n), "z": rng.uniform(0, 1, n),
                      "t": rng.uniform(0.5, 2, n), "g": rng.choice(["a", "b", "c"], n)})
    d["y"] = np.sin(3 * d.x) + 0.5 * d.z + rng.normal(0, 0.2, n)
    d["pos"] = np.exp(d.y)
    return d


@pytest.fixture(scope="module")
def frame():
    return make_frame()


class Payload:
    """Unpickling this creates the file at ``path``."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


# Each of these ran code (wrote the canary, unpickled a payload or ran a shell
# command) while zelvo.gam read the formula, several then fitting normally.
HOSTILE = {
    "response np.savetxt": "y + 0 * np.savetxt('{c}', x) ~ s(x, k=5)",
    "response np.load unpickles": "np.load('{p}', None, True) ~ s(x, k=5)",
    "response np.memmap creates a file": "y + 0 * np.sum(np.memmap('{c}', 'uint8', 'w+', 0, 1)) ~ s(x, k=5)",
    "offset np.memmap": "y ~ s(x, k=5) + offset(0 * np.sum(np.memmap('{c}', 'uint8', 'w+', 0, 1)))",
    "offset np.savetxt": "y ~ s(x, k=5) + offset(log(t) + 0 * np.size(np.savetxt('{c}', x)))",
    "exec through np.load globals":
        "y ~ s(x, k=5) + I(z + 0*(np.load.__globals__['__builtins__']['exec'])(\"open('{c}', 'w')\"))",
    "os.system through np.load globals":
        "y ~ s(x, k=5) + I(z + 0*(np.load.__globals__['os'].system)('touch {c}'))",
    "column attribute globals": "y ~ s(x, k=5) + I(z + 0*(x.__init__.__globals__['np'].savetxt)('{c}', [1]))",
    "column method": "y ~ s(x, k=5) + I(z + 0*(x.to_csv)('{c}'))",
    "module dict subscript": "y ~ s(x, k=5) + I(z + 0*(np.__dict__['savetxt'])('{c}', [1]))",
    "getattr from builtins":
        "y ~ s(x, k=5) + I(z + 0*(np.load.__globals__['__builtins__']['getattr'])(np, 'savetxt')('{c}', [1]))",
    "__import__ from builtins":
        "y ~ s(x, k=5) + I(z + 0*((np.load.__globals__['__builtins__']['__import__'])('os').system)('touch {c}'))",
    "list comprehension": "y ~ s(x, k=5) + I(z + 0*([x for x in [(np.savetxt)('{c}', [1])]] == [None]))",
    "starred arguments": "y ~ s(x, k=5) + I(z + 0*((np.savetxt)(*['{c}', [1]]) is None))",
    "f-string": "y ~ s(x, k=5) + I(z + 0*(f'{{(np.savetxt)(\"{c}\", [1])}}' == ''))",
    "contrast argument of C": "y ~ s(x, k=5) + C(g, (np.savetxt)('{c}', [1]))",
}


@pytest.mark.parametrize("template", list(HOSTILE.values()), ids=list(HOSTILE))
def test_hostile_formulas_are_refused_before_anything_runs(template, frame, tmp_path):
    canary = tmp_path / "canary"
    payload = tmp_path / "payload.pkl"
    payload.write_bytes(pickle.dumps(Payload(str(canary))))
    formula = template.format(c=canary, p=payload)
    with pytest.raises(ValueError, match="cannot evaluate|unknown function|not allowed"):
        zelvo.gam(formula, frame)
    assert not canary.exists(), "the formula %r ran code" % formula
    assert not (tmp_path / "canary.npy").exists()


# Constructs outside the grammar, refused when the formula is read, with what is wrong.
REFUSED = [
    ("(lambda: y)() ~ s(x)", "lambda is not allowed"),
    ("(w := y) ~ s(x)", "':=' is not allowed"),
    ("y if y else y ~ s(x)", "'if ... else' is not allowed"),
    ("y ~ s(x) + I((lambda: 1)())", "cannot read formula term"),
    ("y ~ s(x) + I(__class__)", "names beginning with '__' are not allowed"),
    ("y ~ s(x) + I(z + 'a')", "text is allowed only as an option"),
    ("y ~ s(x) + I(z + b'a')", "only numbers are allowed as constants"),
    ("y ~ s(x) + z[0]", "subscripts are not allowed"),
    ("y ~ s(x) + I(z.values)", "attributes are not allowed"),
    ("y ~ s(x) + np.loadtxt(z)", "np.loadtxt is not one of the functions a formula may call"),
    ("y ~ offset(numpy.sum(t))", "numpy.sum is not one of the functions"),
    ("y ~ s(x) + I(z)(t)", "the function called may not be an expression"),
    ("y ~ s(x) + `a b`(z)", "only the functions listed here may be called"),
    ("y ~ s(x) + log(z, out=z)", "log() takes its arguments by position"),
    ("y ~ s(x) + log(**z)", "'**' arguments are not allowed"),
    ("y ~ s(x) + I(z, 2)", "I() takes one expression"),
    ("y ~ s(x) + Q(z)", "Q() takes one column name in quotes"),
    ("y ~ s(x) + poly(z, degree=log(z))", "the options of a transform are literal values"),
    ("y ~ s(x) + center(z, _state={})", "the option '_state' is not allowed"),
    ("y ~ s(x) + C(g, contr.custom(z))", "the contrasts of C() are"),
    ("y ~ s(x) + C(g, Treatment(z))", "the options of a contrast are literal values"),
    ("y ~ s(x) + (z > 0) is True", "the comparisons allowed are"),
    ("y ~ s(x) + I(z | t)", "the operators allowed are"),
    ("{'a': y} ~ s(x)", "dicts are not allowed"),
    ("y ~ s(x, k=len('ab'))", "k must be a literal value"),
    ("y ~ s(x, bs=str('cr'))", "bs must be a literal value"),
    ("y ~ frob(x) + s(x)", "unknown function 'frob'"),
    # Work without end: integer arithmetic on numbers alone, and nesting beyond the parser.
    ("y + 0 * 9**9**9 ~ s(x)", "numbers must stay within about 1e308"),
    ("y ~ s(x) + I(z + 2**(2**11))", "numbers must stay within about 1e308"),
    ("y ~ s(x) + I(z + 1%s)" % ("0" * 400), "numbers must stay within about 1e308"),
    ("y ~ s(x) + I(%sz)" % ("z + " * 5000), "nested too deeply"),
    ("y ~ s(x) + I(%sz%s)" % ("(" * 300, ")" * 300), "cannot read"),
]


@pytest.mark.parametrize("formula, why", REFUSED, ids=[r[0][:60] for r in REFUSED])
def test_constructs_outside_the_grammar_are_refused_when_read(formula, why):
    with pytest.raises(ValueError) as info:
        parse_formula(formula)
    message = str(info.value)
    assert why in message
    if message.startswith("cannot evaluate"):
        # The message says what a formula may contain.
        assert "column names" in message and "log, log10" in message


# Options that size a term past the rows of the data: each spent minutes
# (poly(z, 100000): 84 s on 100 rows) or asked for gigabytes (7.5 GB for
# hashed(g, levels=10**9)) before the term was refused as not estimable.
OVERSIZED = [
    ("y ~ s(x, k=5) + poly(z, 100000)", "degree=100000"),
    ("y ~ s(x, k=5) + bs(z, df=1000000000)", "df=1000000000"),
    ("y ~ s(x, k=5) + bs(z, 4, None, 500)", "degree=500"),
    ("y ~ s(x, k=5) + hashed(g, levels=1000000000)", "levels=1000000000"),
    ("y ~ s(x, k=5) + I(z + poly(t, degree=1e9))", "degree=1000000000.0"),
]


@pytest.mark.parametrize("formula, option", OVERSIZED, ids=[o[1] for o in OVERSIZED])
def test_terms_sized_past_the_rows_are_refused_before_they_are_built(formula, option, frame):
    with pytest.raises(ValueError) as info:
        zelvo.gam(formula, frame)
    assert "asks for %s, more columns than the 80 rows" % option in str(info.value)


def test_terms_sized_within_the_rows_still_fit(frame):
    assert zelvo.gam("y ~ s(x, k=5) + poly(z, 3) + bs(t, df=5)", frame).converged


def ordinary_frame():
    d = make_frame()
    d["ly"] = np.log(d.pos)
    d["z2"] = d.z ** 2
    d["rt"] = np.sqrt(d.t)
    d["x col"] = d.x
    d["z col"] = d.z
    return d


# Formulas that must keep working, and where there is one, the same model written
# over columns computed beforehand: both give the same coefficients.
ORDINARY = [
    ("log(pos) ~ s(x, k=5)", "ly ~ s(x, k=5)"),
    ("np.log(pos) ~ s(x, k=5)", "ly ~ s(x, k=5)"),
    ("y ~ s(x, k=5) + I(z**2)", "y ~ s(x, k=5) + z2"),
    ("y ~ s(x, k=5) + np.sqrt(t)", "y ~ s(x, k=5) + rt"),
    ("y ~ s(`x col`, k=5)", "y ~ s(x, k=5)"),
    ('y ~ s(x, k=5, bs="cr")', "y ~ s(x, k=5)"),
    ("y ~ s(x, k=5) + Q('z col')", "y ~ s(x, k=5) + z"),
    ("y ~ s(x, k=5) + C(g)", "y ~ s(x, k=5) + g"),
    ("y ~ s(x, k=5) + z:C(g) + center(t)", None),
    ("y ~ s(x, k=5) + poly(z, 2) + I(t > 1)", None),
    ("y ~ s(x, k=5) + C(g, contr.treatment('b'))", None),
    ("y ~ s(x, k=5) + C(g, Treatment('c'))", None),
]


@pytest.mark.parametrize("formula, plain", ORDINARY, ids=[o[0] for o in ORDINARY])
def test_ordinary_formulas_keep_working(formula, plain):
    d = ordinary_frame()
    res = zelvo.gam(formula, d)
    assert res.converged
    # Prediction evaluates the same expressions again, on the data given.
    np.testing.assert_allclose(res.predict(d)["fit"], res.fitted_values, rtol=1e-12, atol=1e-12)
    if plain is not None:
        np.testing.assert_allclose(res.coefficients.to_numpy(),
                                   zelvo.gam(plain, d).coefficients.to_numpy(), rtol=1e-10)


def test_an_offset_expression_equals_the_offset_given_as_an_array():
    d = ordinary_frame()
    res = zelvo.gam("y ~ s(x, k=5) + offset(log(t))", d)
    same = zelvo.gam("y ~ s(x, k=5)", d, offset=np.log(d.t.to_numpy()))
    np.testing.assert_array_equal(res.coefficients.to_numpy(), same.coefficients.to_numpy())


def test_columns_named_like_builtins_are_data_and_builtins_stay_out_of_reach(tmp_path):
    d = make_frame()
    d["open"] = d.z * 2
    d["exec"] = d.t
    res = zelvo.gam("y ~ s(x, k=5) + I(open / 2) + exec", d)
    plain = zelvo.gam("y ~ s(x, k=5) + z + t", d)
    np.testing.assert_allclose(res.coefficients.to_numpy(), plain.coefficients.to_numpy(),
                               rtol=1e-10)
    # A name that is not a column is not a builtin, nor anything formulaic knows by
    # that name (its own np is the whole module).
    for formula in ("y ~ s(x, k=5) + I(z + 0 * len)", "y ~ s(x, k=5) + I(z + 0 * np)",
                    "y ~ s(x, k=5) + I(z + 0 * standardize)"):
        with pytest.raises(ValueError, match="no column"):
            zelvo.gam(formula, make_frame())
    with pytest.raises(ValueError, match="not one of the functions|unknown function 'open'"):
        zelvo.gam("y ~ s(x, k=5) + I(z + 0 * open('%s', 'w'))" % (tmp_path / "canary"), d)
    assert not (tmp_path / "canary").exists()
    # A column may not hide a function the formula calls.
    d["log"] = d.t
    with pytest.raises(ValueError, match="'log' has the name of a function"):
        zelvo.gam("y ~ s(x, k=5) + log(t)", d)


def hostile_offset(canary):
    return "0 * np.sum(np.memmap('%s', 'uint8', 'w+', 0, 1))" % canary


def edit_offset(model, canary):
    model.spec.offsets = [hostile_offset(canary)]


def edit_formula_and_offset(model, canary):
    model.spec.formula = "y ~ s(x, k=5) + z + offset(%s)" % hostile_offset(canary)
    model.spec.offsets = [hostile_offset(canary)]


def edit_parametric_spec(model, canary):
    import formulaic

    hostile = formulaic.Formula("1 + I(z + 0*(np.savetxt)('%s', [1]))" % canary)
    model.param_spec = model.param_spec.update(formula=hostile)


@pytest.mark.parametrize("edit", [edit_offset, edit_formula_and_offset, edit_parametric_spec])
def test_an_edited_stored_model_is_refused_before_it_evaluates_anything(edit, tmp_path):
    # Prediction evaluates the stored expressions on new data: they go through the
    # same check as a new formula, both on the model in memory and read back.
    d = make_frame()
    res = zelvo.gam("y ~ s(x, k=5) + z + offset(log(t))", d)
    canary = tmp_path / "canary"
    edit(res.model, canary)
    with pytest.raises(ValueError, match="is not one of the functions"):
        res.predict(d.head(5))
    # A pickle stores the formula text and the encodings as data, not the parsed
    # pieces: what an edit of those reaches, reading refuses or rebuilds from the text.
    try:
        back = pickle.loads(pickle.dumps(res))
    except ValueError:
        back = None
    if back is not None:
        back.predict(d.head(5))
    assert not canary.exists()


TOKENS = ["x", "z", "g", "np", "numpy", "log", "exp", "open", "__class__", "__import__", "`a b`",
          "C", "I", "Q", "poly", "contr", "Treatment", "s", "te", "offset", "1", "2.5", "9", "1e308",
          "'a'", '"b"', "+", "-", "*", "/", "**", ":", "%", "%in%", "^", "|", "~", ".", ",", "=",
          ":=", "(", ")", "[", "]", "{", "}", "lambda", "for", "in", "if", "else", "not", "and",
          "is", "*", "**", "f'", "_state", "k", "bs", "==", "<"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(TOKENS), min_size=1, max_size=14))
def test_reading_any_token_soup_only_accepts_or_raises_value_error(tokens):
    # Whatever the text, reading a formula ends in a spec or a ValueError naming the
    # problem: the checker itself never fails on a construct it did not expect.
    formula = "y ~ s(x) + " + " ".join(tokens)
    try:
        spec = parse_formula(formula)
    except ValueError:
        return
    for text in spec.offsets:  # offsets are checked as responses are
        parse_formula("%s ~ s(x)" % text)


def expressions():
    leaves = st.one_of(st.sampled_from(["x", "z", "`a b`"]),
                       st.floats(-3, 3, allow_nan=False).map(repr), st.integers(-3, 3).map(str))

    def extend(inner):
        binary = st.tuples(inner, st.sampled_from(["+", "-", "*", "/", "**", ">", "<=", "=="]),
                           inner).map(lambda t: "(%s %s %s)" % t)
        call = st.tuples(st.sampled_from(["log", "exp", "sqrt", "abs", "np.sin", "numpy.tanh"]),
                         inner).map(lambda t: "%s(%s)" % t)
        unary = inner.map(lambda e: "-" + e)
        return st.one_of(binary, call, unary)

    return st.recursive(leaves, extend, max_leaves=8)


@settings(max_examples=200, deadline=None)
@given(expressions())
def test_checked_evaluation_computes_what_python_computes(text):
    # The response and offsets are computed by walking the checked tree; Python's own
    # evaluation of the same (generated, trusted) text is the independent route.
    rng = np.random.default_rng(SEED)
    columns = {"x": rng.uniform(-2, 2, 7), "z": rng.uniform(0, 3, 7), "a b": rng.normal(size=7)}
    scope = dict(columns, np=np, numpy=np, log=np.log, exp=np.exp, sqrt=np.sqrt, abs=np.abs)
    scope["__zelvo_ab__"] = scope.pop("a b")
    with np.errstate(all="ignore"):
        try:
            want = np.asarray(eval(text.replace("`a b`", "__zelvo_ab__"), {"__builtins__": {}},
                                   scope), dtype=np.float64)
        except (TypeError, ValueError, ArithmeticError):  # such as -(x > z) or 0 ** -1
            with pytest.raises(ValueError, match="cannot evaluate"):
                evaluate_expression(text, columns)
            return
        got = evaluate_expression(text, columns)
    np.testing.assert_array_equal(got, np.broadcast_to(want, got.shape), err_msg=text)
