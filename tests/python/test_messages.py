"""Messages of the string-keyed entries, exactly as the caller sees them."""

import numpy as np
import pytest

import zelvo
from conftest import count_data, smooth_data

SUPPORTED = ("; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, gamma, "
             "inverse_gaussian, negbin, tdist, tweedie, ocat, elf, gaussian_ls")
DESIGN = "design must be 'cr', 're', or 'cr_stable'; got "


X, Y = smooth_data(n=60)
COUNTS_X, COUNTS_Y = count_data(n=80)

FIT_CASES = [
    # (id, family, keyword arguments, x rows, y rows, expected message)
    ("capitalised family", "Poisson", {}, 60, 60, 'unknown family "Poisson"' + SUPPORTED),
    ("escaped family", 'a"b\\c', {}, 60, 60, 'unknown family "a\\"b\\\\c"' + SUPPORTED),
    ("capitalised design", "gaussian", {"design": "CR"}, 60, 60, DESIGN + '"CR"'),
    ("ocat without r before design", "ocat", {"design": "bogus"}, 60, 60,
     "family='ocat' requires r=K (number of ordered categories, K >= 3)"),
    ("ocat r=2", "ocat", {"r": 2}, 60, 60, "ocat requires r >= 3, got r=2"),
    ("tweedie p=2 before design", "tweedie", {"tweedie_p": 2.0, "design": "bogus"}, 60, 60,
     "tweedie p must be in (1, 2); got tweedie_p=2"),
    ("tweedie good p then design", "tweedie", {"tweedie_p": 1.5, "design": "bogus"}, 60, 60,
     DESIGN + '"bogus"'),
    ("negbin theta=0", "negbin", {"theta": 0}, 60, 60, "negbin theta must be > 0; got theta=0"),
    ("nb theta small", "nb", {"theta": -1e-7}, 60, 60, "negbin theta must be > 0; got theta=-0.0000001"),
    ("elf tau=1", "elf", {"tau": 1}, 60, 60, "elf/quantile tau must be in (0, 1); got tau=1"),
    ("quantile tau nan", "quantile", {"tau": float("nan")}, 60, 60,
     "elf/quantile tau must be in (0, 1); got tau=NaN"),
    ("design before row count", "gaussian", {"design": "tp"}, 60, 59, DESIGN + '"tp"'),
    ("row count", "gaussian", {}, 60, 59,
     "x and y must have the same number of rows; got x.nrows()=60, y.len()=59"),
    ("row count before weights", "gaussian", {"weights": np.ones(3)}, 60, 59,
     "x and y must have the same number of rows; got x.nrows()=60, y.len()=59"),
    ("weights length", "gaussian", {"weights": np.ones(3)}, 60, 60,
     "prior_weights length must match x rows; got weights.len()=3, x.nrows()=60"),
    ("shape-aware row count", "tdist", {}, 60, 59,
     "x and y must have the same number of rows; got x.nrows()=60, y.len()=59"),
]


@pytest.mark.parametrize("family, kwargs, nx, ny, message",
                         [c[1:] for c in FIT_CASES], ids=[c[0] for c in FIT_CASES])
def test_fit_messages(family, kwargs, nx, ny, message):
    with pytest.raises(ValueError) as info:
        zelvo.fit(family, X[:nx], Y[:ny], **kwargs)
    assert str(info.value) == message


def test_response_checks_reach_python_unchanged():
    y = np.abs(COUNTS_Y.copy())
    y[2] = -1.0
    with pytest.raises(ValueError) as info:
        zelvo.fit("poisson", COUNTS_X, y)
    assert str(info.value) == "Poisson requires y \u2265 0; got y=-1 at row 2"
    zelvo.fit("gaussian", COUNTS_X, y)  # the same value is fine for a Gaussian fit


def test_unused_family_arguments_are_ignored():
    fit = zelvo.fit("poisson", COUNTS_X, COUNTS_Y, theta=-1.0, tau=7.0, r=0)
    assert fit.converged


def test_re_design_ignores_k():
    levels = np.floor(X * 4.0)
    fit = zelvo.fit("gaussian", levels, Y, k=0, design="re")
    assert len(fit.beta) == 1 + len(np.unique(levels))


@pytest.mark.parametrize("alias, name", [("binomial", "bernoulli"), ("inverse.gaussian", "inverse_gaussian")])
def test_aliases_give_identical_fits(alias, name):
    if name == "bernoulli":
        y = (Y > 0).astype(np.float64)
    else:
        y = np.exp(0.3 * Y)
    a = zelvo.fit(alias, X, y, k=6)
    b = zelvo.fit(name, X, y, k=6)
    np.testing.assert_array_equal(a.beta, b.beta)
    np.testing.assert_array_equal(a.vcov(), b.vcov())


# ---- fit_additive ----

X2 = np.column_stack([X[:, 0], np.linspace(0.0, 1.0, 60)])

TERM_CASES = [
    # (id, terms, exception, message)
    ("string column", [("a", "cr")], ValueError,
     "fit_additive: univariate term 0 first element must be an integer column index"),
    ("float column", [(0.0, "cr")], ValueError,
     "fit_additive: univariate term 0 first element must be an integer column index"),
    ("negative column", [(-1, "re")], ValueError,
     "fit_additive: univariate term 0 first element must be an integer column index"),
    ("unknown basis", [(0, "ps")], ValueError,
     "fit_additive: term 0 basis must be 'cr', 'cr_stable', 'cc', 're', 'te', 'ti', 'by', 'fs' or 'tp'; got \"ps\""),
    ("column read before basis", [("a", "ps")], ValueError,
     "fit_additive: univariate term 0 first element must be an integer column index"),
    ("not a tuple", [0, (1, "cr")], ValueError, "fit_additive: term 0 must be a tuple; got 0"),
    ("list element", [(0, "cr"), [1, "cr"]], ValueError,
     "fit_additive: term 1 must be a tuple; got [1, 'cr']"),
    ("one element", [(0,)], ValueError, "fit_additive: term 0 tuple must have at least 2 elements"),
    ("te cols not tuple", [(0, "te")], ValueError,
     "fit_additive: tensor term 0 first element must be a (col_a, col_b) tuple"),
    ("te four cols", [((0, 1, 2, 3), "te")], ValueError,
     "fit_additive: tensor term 0 cols tuple must have 2 or 3 elements; got 4"),
    ("te k not tuple", [((0, 1), "te", 5)], ValueError,
     "fit_additive: tensor term 0 k must be a (k_a, k_b) tuple"),
    ("te one k", [((0, 1), "te", (5,))], ValueError,
     "fit_additive: tensor term 0 k tuple must have exactly 2 elements"),
    ("empty list", [], ValueError, "fit_additive: terms list must be non-empty"),
]


@pytest.mark.parametrize("terms, exc, message", [c[1:] for c in TERM_CASES], ids=[c[0] for c in TERM_CASES])
def test_term_messages(terms, exc, message):
    with pytest.raises(exc) as info:
        zelvo.fit_additive("gaussian", X2, Y, terms)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "terms, exc",
    [([(0, 5)], TypeError),                      # basis name not a str
     ([(0, "cr", 2.5)], TypeError),              # k not an integer
     ([(0, "cr", -3)], OverflowError),
     ([((0, "a"), "te")], TypeError),
     ([((0, -1), "te")], OverflowError),
     ([((0, 1), "te", (4, 4.0))], TypeError)],
    ids=["basis int", "k float", "k negative", "te col str", "te col negative", "te k float"])
def test_term_element_conversion_errors(terms, exc):
    with pytest.raises(exc, match="term 0"):
        zelvo.fit_additive("gaussian", X2, Y, terms)


def test_terms_must_be_a_list():
    with pytest.raises(TypeError, match="'terms'"):
        zelvo.fit_additive("gaussian", X2, Y, ((0, "cr"),))


def test_empty_list_wins_over_family():
    with pytest.raises(ValueError, match="terms list must be non-empty"):
        zelvo.fit_additive("no such family", X2, Y, [])


@pytest.mark.parametrize("family, kwargs, message", [
    ("Poisson", {}, 'unknown family "Poisson"' + SUPPORTED),
    ("ocat", {}, "family='ocat' requires r=K (number of ordered categories, K >= 3)"),
    ("ocat", {"r": 2}, "ocat requires r >= 3, got r=2"),
    ("tweedie", {"tweedie_p": 2.0}, "tweedie p must be in (1, 2); got tweedie_p=2"),
    ("negbin", {"theta": 0}, "negbin theta must be > 0; got theta=0"),
    ("quantile", {"tau": 1}, "elf/quantile tau must be in (0, 1); got tau=1"),
], ids=["unknown", "ocat without r", "ocat r=2", "tweedie p", "negbin theta", "quantile tau"])
def test_additive_family_messages_are_those_of_fit(family, kwargs, message):
    # The family checks come before the terms are built: a bad column does
    # not hide them.
    with pytest.raises(ValueError) as info:
        zelvo.fit_additive(family, X2, Y, [(9, "cr", 5)], **kwargs)
    assert str(info.value) == message


def test_design_errors_pass_through_before_row_check():
    with pytest.raises(ValueError) as info:
        zelvo.fit_additive("gaussian", X2, Y[:59], [(5, "cr")])
    assert "x and y must have" not in str(info.value)
    with pytest.raises(ValueError, match=r"^x and y must have the same number of rows"):
        zelvo.fit_additive("gaussian", X2, Y[:59], [(0, "cr")])


def test_two_term_poisson_fit():
    x = np.column_stack([COUNTS_X[:, 0], np.floor(COUNTS_X[:, 1] * 4.0)])
    fit = zelvo.fit_additive("poisson", x, COUNTS_Y, [(0, "cr", 8), (1, "re")])
    assert len(fit.rho) == len(getattr(fit, "lambda")) == 2
    assert len(fit.edf_per_term) == 2
    assert fit.term_col_ranges() == [(1, 8), (8, 12)]
    assert len(fit.beta) == 12


def test_tensor_term_has_two_smoothing_parameters():
    fit = zelvo.fit_additive("gaussian", X2, Y, [((0, 1), "te", (4, 4))])
    assert len(fit.rho) == 2 and len(fit.edf_per_term) == 2


def test_term_defaults():
    x = np.column_stack([X[:, 0], np.arange(60) % 3])
    explicit = zelvo.fit_additive("gaussian", x, Y, [(0, "cr", 10), (1, "re", "ignored")])
    default = zelvo.fit_additive("gaussian", x, Y, [(0, "cr"), (1, "re")])
    np.testing.assert_array_equal(explicit.beta, default.beta)
