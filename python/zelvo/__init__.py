"""Penalised generalised additive models with REML smoothness selection.

The fitting, prediction and persistence code lives in the native extension
``zelvo._zelvo_native``; this package re-exports its public names and adds
``ocat_probabilities``, the category probabilities of an ordered categorical
fit.
"""

from zelvo._zelvo_native import FittedGam, fit, fit_additive
from zelvo.ocat import ocat_probabilities

__all__ = ["FittedGam", "fit", "fit_additive", "ocat_probabilities"]
__version__ = "0.1.0"
