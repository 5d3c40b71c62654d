"""Penalised generalised additive models with REML smoothness selection.

The fitting, prediction and persistence code lives in the native extension
``zelvo._zelvo_native``; this package re-exports its public names.
"""

from zelvo._zelvo_native import FittedGam, fit, fit_additive

__all__ = ["FittedGam", "fit", "fit_additive"]
__version__ = "0.1.0"
