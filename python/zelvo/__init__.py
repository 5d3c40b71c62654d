"""Penalised generalised additive models with REML smoothness selection.

The fitting, prediction and persistence code lives in the native extension
``zelvo._zelvo_native``; ``fit``, ``fit_additive`` and ``FittedGam`` are its
low-level interface (NumPy arrays, columns by number). ``gam`` fits a model
written as a formula over a data frame and returns a :class:`GamResults`
with summaries, plots and checks; ``zelvo.sklearn`` holds scikit-learn
estimators. Those need optional packages: ``pip install 'zelvo[all]'``.
"""

from zelvo._zelvo_native import FittedGam, fit, fit_additive
from zelvo.model import gam, load
from zelvo.results import GamResults

__all__ = ["FittedGam", "GamResults", "fit", "fit_additive", "gam", "load"]
__version__ = "0.1.0"
