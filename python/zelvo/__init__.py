"""Penalised generalised additive models with REML smoothness selection.

The fitting, prediction and persistence code lives in the native extension
``zelvo._zelvo_native``; ``fit``, ``fit_additive`` and ``FittedGam`` are its
low-level interface (NumPy arrays, columns by number). ``gam`` fits a model
written as a formula over a data frame and returns a :class:`GamResults`
with summaries, plots and checks; ``anova`` tests nested models against
each other and ``compare`` tabulates their fit and information criteria;
``zelvo.sklearn`` holds scikit-learn
estimators. Those need optional packages: ``pip install 'zelvo[all]'``.
``ocat_probabilities`` gives the category probabilities of an ordered
categorical fit; ``fit_quantiles`` fits several quantile levels at once. ``families()`` lists the families (names, link, arguments,
how their parameters are reported), one dict per family. ``set_num_threads`` and ``get_num_threads`` control how many
threads a fit uses (default: ``ZELVO_NUM_THREADS`` or the machine's cores);
results are the same for any thread count.
"""

# The one home of the package version (pyproject.toml reads it from here).
__version__ = "0.1.0"


def _import_native():
    """Import the extension module, loading OpenBLAS through its package if needed.

    A module built against the scipy-openblas32 package finds that package's
    library through its run path when both sit in one site-packages (the usual
    case) and a wheel carries its own copy. When the package was installed
    elsewhere (another site directory), importing it loads its library into
    the process under the name the module asks for, and the import succeeds.
    """
    try:
        from zelvo import _zelvo_native
    except ImportError as err:
        if "libscipy_openblas" not in str(err):
            raise
        import scipy_openblas32  # noqa: F401  (loads libscipy_openblas.so)
        from zelvo import _zelvo_native
    return _zelvo_native


_native = _import_native()
FittedGam = _native.FittedGam
fit = _native.fit
fit_additive = _native.fit_additive
families = _native.families
set_num_threads = _native.set_num_threads
get_num_threads = _native.get_num_threads
NonFiniteFitError = _native.NonFiniteFitError
ExactFitWarning = _native.ExactFitWarning
del _import_native, _native

from zelvo.comparison import anova, compare  # noqa: E402  (after the extension module is loaded)
from zelvo.model import gam, load  # noqa: E402
from zelvo.ocat import ocat_probabilities  # noqa: E402
from zelvo.persistence import convert_legacy_save  # noqa: E402
from zelvo.quantiles import QuantileGamResults, fit_quantiles  # noqa: E402
from zelvo.results import GamResults  # noqa: E402

__all__ = ["ExactFitWarning", "FittedGam", "GamResults", "NonFiniteFitError", "QuantileGamResults", "anova",
           "compare", "convert_legacy_save", "families", "fit", "fit_additive", "fit_quantiles", "gam",
           "get_num_threads", "load", "ocat_probabilities", "set_num_threads"]
