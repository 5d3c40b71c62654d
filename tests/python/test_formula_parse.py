"""Reading formulas (pure Python: runs on every interpreter, no optional packages)."""

import numpy as np
import pytest

from zelvo.formula import (SmoothSpec, evaluate_expression, expression_columns,
                           parse_formula)


def test_a_full_formula_is_split_into_its_parts():
    spec = parse_formula("y ~ s(age, k=10) + s(income, bs='cr_stable') + te(lon, lat, k=(5, 5))"
                         " + s(region, bs='re') + C(sex) + dose + dose:C(sex)"
                         " + offset(log(exposure))")
    assert spec.response == "y"
    assert spec.smooths == [SmoothSpec(["age"], "cr", 10), SmoothSpec(["income"], "cr_stable", 10),
                            SmoothSpec(["lon", "lat"], "te", (5, 5)),
                            SmoothSpec(["region"], "re", None)]
    assert [s.label for s in spec.smooths] == ["s(age)", "s(income)", "te(lon,lat)", "s(region)"]
    assert spec.parametric == ["C(sex)", "dose", "dose:C(sex)"]
    assert spec.parametric_formula == "1 + C(sex) + dose + dose:C(sex)"
    assert spec.offsets == ["log(exposure)"]


@pytest.mark.parametrize("formula, smooth", [
    ("y~s(x)", SmoothSpec(["x"], "cr", 10)),
    ("y ~ te(a, b, k=4)", SmoothSpec(["a", "b"], "te", (4, 4))),
    ("y ~ s(`my col`, k=5)", SmoothSpec(["my col"], "cr", 5)),
    ("y ~ s('x', bs='re', k=3)", SmoothSpec(["x"], "re", None)),
    ("y ~ 1 + s(x)", SmoothSpec(["x"], "cr", 10)),
    ("y ~ s(lon, lat)", SmoothSpec(["lon", "lat"], "tp", 30)),
    ("y ~ s(x, z, bs='tp', k=12)", SmoothSpec(["x", "z"], "tp", 12)),
])
def test_smooth_forms(formula, smooth):
    assert parse_formula(formula).smooths == [smooth]


@pytest.mark.parametrize("formula, message", [
    ("y ~ foo(x)", "unknown function 'foo' in formula term 'foo(x)'"),
    ("y ~ s(x) + np.log(z) + bar(z)", "unknown function 'bar'"),
    ("y ~ offset(wobble(t))", "unknown function 'wobble'"),
    ("frob(y) ~ s(x)", "unknown function 'frob' in the response"),
    ("y ~ s(x) - 1", "always have an intercept"),
    ("y ~ 0 + s(x)", "always have an intercept"),
    ("y ~ s(x, bs='ps')", "bs must be one of 'cr', 'cr_stable', 'cc', 're', 'fs', 'tp'; got 'ps'"),
    ("y ~ s(x, bs='tp')", "s(a, b, bs='tp') takes two columns; got 1"),
    ("y ~ s(x, z, bs='cr')", "s() of two columns is s(a, b) (an isotropic thin-plate smooth)"),
    ("y ~ s(a, b, by=g)", "by= works with bs='cr' or bs='cc'"),
    ("y ~ s(a, b, c)", "s() takes one or two columns"),
    ("y ~ s(x, bs='fs')", "s(x, g, bs='fs') takes a covariate and a grouping factor"),
    ("y ~ s(x, bs='re', by=g)", "by= works with bs='cr' or bs='cc'"),
    ("y ~ s(x, share=True)", "share= applies to a smooth with a factor by= variable"),
    ("y ~ s(x, bs='cc', period=(1, 0))", "period must be a pair (lo, hi) of finite numbers"),
    ("y ~ te(a, b, bs=('cr', 'tp'))", "te() margins use bs='cr' or 'cc'"),
    ("y ~ ti(a, b, period=((0, 1), None))", "period= applies to cyclic margins"),
    ("y ~ s(eval(x))", "unknown function 'eval'"),
    ("y ~ s(log(g), bs='re')", "a random effect or fs group must be a column"),
    ("y ~ s(x, k=2.5)", "k must be a positive integer; got 2.5"),
    ("y ~ s(x, foo=z)", "unknown argument 'foo'"),
    ("y ~ te(a, b, k=(3, 4, 5))", "k must be an integer or one per column"),
    ("y ~ te(a)", "te() takes two or three columns; got 1"),
    ("y ~ s(x) + s(x, k=5)", "the smooth s(x) appears twice"),
    ("y ~ s(x):z", "s() must be a whole term"),
    ("y s(x)", "must have the form 'response ~ terms'"),
    ("y ~ s(x) + ", "empty term"),
    ("y ~ s(x", "unbalanced"),
])
def test_bad_formulas_are_refused_by_name(formula, message):
    with pytest.raises(ValueError) as info:
        parse_formula(formula)
    assert message in str(info.value)


def test_expressions_read_columns_and_numpy_functions_only():
    cols = {"a": np.array([1.0, np.e]), "b c": np.array([2.0, 3.0])}
    assert expression_columns("log(a) + `b c` * 2") == ["a", "b c"]
    np.testing.assert_allclose(evaluate_expression("log(a) + `b c` * 2", cols), [4.0, 7.0])
    for text in ("__import__('os')", "a.__class__", "[a][0]", "missing + 1"):
        with pytest.raises(ValueError):
            evaluate_expression(text, cols)
