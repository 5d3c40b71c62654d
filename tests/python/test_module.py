"""The module surface: exported names, the class, docstrings and signatures."""

import inspect

import pytest

import zelvo
from zelvo import _zelvo_native as native
from zelvo import FittedGam
from conftest import IS_PYPY

# Older PyPy releases (7.3.11 among them) expose neither docstrings nor text
# signatures of the methods and attributes of extension types; NumPy's own
# are None there as well. Module functions are not affected.
needs_member_docs = pytest.mark.skipif(
    IS_PYPY and FittedGam.serialize.__doc__ is None,
    reason="this PyPy does not expose docstrings of extension-type members")


def test_exports_in_order():
    names = ["FittedGam", "fit", "fit_additive", "set_num_threads", "get_num_threads", "families"]
    assert native.__all__ == names
    public = [name for name in vars(native) if name in native.__all__]
    assert public == names
    assert native.__doc__ == ""
    # The package adds the formula layer, model comparison, the family
    # registry, the ocat probabilities, the converter of pickle-era save files,
    # quantile fits at several levels and the fit's warning and error classes
    # to the native names.
    assert zelvo.__all__ == ["ExactFitWarning", "FittedGam", "GamResults", "NonFiniteFitError",
                             "QuantileGamResults", "anova", "compare", "convert_legacy_save", "families", "fit",
                             "fit_additive", "fit_quantiles", "gam", "get_num_threads", "load",
                             "ocat_probabilities", "set_num_threads"]
    assert zelvo.NonFiniteFitError is native.NonFiniteFitError
    assert zelvo.ExactFitWarning is native.ExactFitWarning
    assert zelvo.set_num_threads is native.set_num_threads
    assert zelvo.fit is native.fit and zelvo.fit_additive is native.fit_additive
    assert zelvo.FittedGam is native.FittedGam
    assert isinstance(zelvo.__version__, str)


def test_class_identity_and_no_constructor():
    assert FittedGam.__name__ == "FittedGam"
    assert FittedGam.__module__ == "zelvo._zelvo_native"
    with pytest.raises(TypeError):
        FittedGam()
    with pytest.raises(TypeError):
        FittedGam.__new__(FittedGam)


@pytest.mark.parametrize(
    "name",
    ["beta", "rho", "lambda", "edf_per_term", "scale", "edf_total", "n", "n_iters", "converged",
     "reml_value", "shape_params"],
)
def test_attributes_are_read_only(gaussian_fit, name):
    with pytest.raises(AttributeError):
        setattr(gaussian_fit, name, 1.0)
    with pytest.raises(AttributeError):
        delattr(gaussian_fit, name)


ATTRIBUTE_DOCS = {
    "rho": "Fitted log smoothing parameters (one per term). Returns a 1-D\n"
           "float64 ndarray of length `n_terms` \u2014 `len 1` for single-smooth\n"
           "fits (`Cr` / `Re` / `CrStable`), `len T` for `Additive { terms }`.\n"
           "One entry per penalty, in term order: a tensor (\"te\") term has two,\n"
           "one per margin direction.",
    "lambda": "Fitted smoothing parameters `\u03bb_j = exp(\u03c1_j)` per term. 1-D float64\n"
              "ndarray of length `n_terms`, one entry per penalty as in `rho`.",
    "edf_per_term": "Per-term effective degrees of freedom. 1-D float64 ndarray of\n"
                    "length `n_terms`. Sums to `edf_total - 1` (excluding intercept).\n"
                    "One entry per penalty as in `rho`: the entries of a term sum to the\n"
                    "trace of its diagonal block of `A\u207b\u00b9 X\u1d40WX`, and each of the two entries\n"
                    "of a tensor (\"te\") term holds half of its block's trace.",
}


@pytest.mark.parametrize("name", sorted(ATTRIBUTE_DOCS))
@needs_member_docs
def test_attribute_docstrings(name):
    assert vars(FittedGam)[name].__doc__ == ATTRIBUTE_DOCS[name]


@needs_member_docs
def test_shape_params_docstring_mentions_empty():
    doc = vars(FittedGam)["shape_params"].__doc__
    assert "shape parameters" in doc and "empty" in doc


METHOD_DOCS = {
    "predict_response": "Predict \u03bc (response scale) by inverse-linking \u03b7 elementwise.",
    "deserialize": "Classmethod: rebuild a :class:`FittedGam` from the bytes produced\n"
                   "by :meth:`serialize`. Raises ``ValueError`` (mapped from\n"
                   "``ZelvoError::InvalidParameter``) on a bad magic / version /\n"
                   "truncated body / unparseable JSON.",
    "predict_diff": "Wald CI for the contrast `\u0394 = predict(x_a) - predict(x_b)` on the\n"
                    "\u03b7 scale. Returns `(diff, lo, hi)` as three 1-D float64 arrays.\n"
                    "Broadcasts when one of the arrays has a single element.",
}


@pytest.mark.parametrize("name", sorted(METHOD_DOCS))
@needs_member_docs
def test_method_docstrings(name):
    # CPython strips the text-signature lines from __doc__; other interpreters
    # may keep them, so only the text after them is compared. The fixed text
    # opens the body; a paragraph on an optional argument may follow it.
    body = getattr(FittedGam, name).__doc__.split("--\n\n", 1)[-1]
    assert body.startswith(METHOD_DOCS[name])


@needs_member_docs
def test_vcov_docstring_says_what_it_is_for_each_family():
    doc = FittedGam.vcov.__doc__
    assert ("Posterior covariance of \u03b2\u0302 \u2014 `\u03c3\u0302\u00b2 \u00b7 A\u207b\u00b9`. "
            "Returns a `(p, p)`\nfloat64 ndarray.\n\n") in doc
    for family in ("gaussian", "poisson", "negbin", "tdist", "tweedie"):
        assert family in doc


@needs_member_docs
def test_predict_ci_docstring_names_both_scales():
    doc = FittedGam.predict_ci.__doc__
    assert doc.split("\n\n")[-1].count('`"link"`') == 1
    assert '`"response"`' in doc


@pytest.mark.parametrize("name", ["predict", "predict_response", "predict_ci"])
@needs_member_docs
def test_offset_argument_documented(name):
    assert "`offset`" in getattr(FittedGam, name).__doc__


SIGNATURES = {
    "vcov": [],
    "term_col_ranges": [],
    "evaluate_lpmatrix": ["x_new"],
    "predict": ["x_new", "offset"],
    "predict_response": ["x_new", "offset"],
    "predict_ci": ["x_new", "level", "scale", "offset"],
    "predict_diff": ["x_a", "x_b", "level"],
    "serialize": [],
    "__reduce__": [],
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
@needs_member_docs
def test_method_signatures(gaussian_fit, name):
    params = list(inspect.signature(getattr(gaussian_fit, name)).parameters)
    assert params == SIGNATURES[name]


def test_function_signatures():
    fit_sig = inspect.signature(zelvo.fit)
    assert list(fit_sig.parameters) == [
        "family_name", "x", "y", "weights", "k", "design", "theta", "nu", "sigma2", "tweedie_p",
        "tweedie_phi", "r", "tau", "elf_sigma", "elf_lambda", "offset", "sp", "method"]
    assert fit_sig.parameters["k"].default == 10
    assert fit_sig.parameters["design"].default == "cr"
    additive = inspect.signature(zelvo.fit_additive)
    assert list(additive.parameters) == ["family_name", "x", "y", "terms", "weights", "offset", "sp", "method",
                                         "theta", "nu", "sigma2", "tweedie_p", "tweedie_phi", "r", "tau",
                                         "elf_sigma", "elf_lambda", "select"]
    for sig in (fit_sig, additive):
        assert sig.parameters["offset"].default is None and sig.parameters["sp"].default is None
        assert sig.parameters["method"].default == "REML"
    assert zelvo.fit.__doc__.startswith("Fit a single-smooth GAM")
    assert "every name fit() takes" in zelvo.fit_additive.__doc__
    for doc in (zelvo.fit.__doc__, zelvo.fit_additive.__doc__):
        assert "`offset`" in doc and "`sp`" in doc and "`method`" in doc
    assert '(col, "linear")' in zelvo.fit_additive.__doc__


@needs_member_docs
def test_method_defaults():
    ci = inspect.signature(FittedGam.predict_ci).parameters
    assert ci["level"].default == 0.95 and ci["scale"].default == "response"
    assert ci["offset"].default is None
    assert list(inspect.signature(FittedGam.deserialize).parameters) == ["bytes"]
