"""Adapters that fit one benchmark case with each tool, the way a user would.

Every adapter exposes the same three steps so the worker can time only the
fit (smoothing-parameter selection included):
  fit(case, x, y) -> fitted object
  mean(fitted, x) -> fitted mean on the response scale at the rows of x
  band(fitted, x) -> (lo, hi) of the 95% pointwise band for the mean, or None
Imports happen in load(), outside the timed region.
"""
from __future__ import annotations

import os
from typing import ClassVar

import numpy as np
from cases import Case

TOOLS = ("zelvo", "zelvo-mt", "pygam", "statsmodels", "scipy")
# zelvo runs twice per case: on one thread of its own pool (the figure the
# targets are judged on) and on every core. BLAS stays at --threads for both.
ZELVO_TOOLS = ("zelvo", "zelvo-mt")
LEVEL = 0.95
# statsmodels selects alpha by AIC; its default global optimiser (basinhopping)
# took 100 s for one Poisson smooth at n = 1000 here, so the local one is used.
SM_METHOD = "minimize"


class Zelvo:
    name = "zelvo"
    label = "zelvo (REML, 1 thread)"
    threads: ClassVar[int | None] = 1

    def env(self) -> dict[str, str]:
        """Environment of the worker: the size of zelvo's thread pool."""
        return {"ZELVO_NUM_THREADS": str(self.threads or os.cpu_count() or 1)}

    def load(self):
        import zelvo

        self.zelvo = zelvo
        return getattr(zelvo, "__version__", "dev")

    def supports(self, case: Case) -> bool:
        return True

    def fit(self, case: Case, x, y):
        if case.num_smooths == 1:
            return self.zelvo.fit(case.family, x, y, k=case.k, design="cr")
        terms = [(j, "cr", case.k) for j in range(case.num_smooths)]
        return self.zelvo.fit_additive(case.family, x, y, terms=terms)

    def mean(self, fitted, x):
        return np.asarray(fitted.predict_response(x))

    def band(self, fitted, x):
        _, lo, hi = fitted.predict_ci(x, level=LEVEL, scale="response")
        return np.asarray(lo), np.asarray(hi)


class ZelvoAllCores(Zelvo):
    name = "zelvo-mt"
    label = "zelvo (REML, all cores)"
    threads: ClassVar[int | None] = None  # os.cpu_count()


class PyGam:
    name = "pygam"
    label = "pyGAM gridsearch"
    _classes: ClassVar[dict[str, str]] = {"gaussian": "LinearGAM", "poisson": "PoissonGAM", "bernoulli": "LogisticGAM"}

    def load(self):
        import pygam

        self.pygam = pygam
        return pygam.__version__

    def supports(self, case: Case) -> bool:
        return True

    def fit(self, case: Case, x, y):
        terms = self.pygam.s(0, n_splines=case.k)
        for j in range(1, case.num_smooths):
            terms = terms + self.pygam.s(j, n_splines=case.k)
        model = getattr(self.pygam, self._classes[case.family])(terms)
        return model.gridsearch(x, y, progress=False)

    def mean(self, fitted, x):
        return np.asarray(fitted.predict_mu(x))

    def band(self, fitted, x):
        ci = fitted.confidence_intervals(x, width=LEVEL)
        return ci[:, 0], ci[:, 1]


class Statsmodels:
    name = "statsmodels"
    label = "statsmodels GLMGam"

    def load(self):
        import statsmodels
        import statsmodels.api as sm
        from statsmodels.gam.api import BSplines, GLMGam

        self.sm, self.BSplines, self.GLMGam = sm, BSplines, GLMGam
        return statsmodels.__version__

    def supports(self, case: Case) -> bool:
        return True

    def _family(self, name):
        fams = self.sm.families
        return {"gaussian": fams.Gaussian, "poisson": fams.Poisson, "bernoulli": fams.Binomial}[name]()

    def fit(self, case: Case, x, y):
        d = case.num_smooths
        smoother = self.BSplines(x, df=[case.k] * d, degree=[3] * d)
        const = np.ones((x.shape[0], 1))
        model = self.GLMGam(y, exog=const, smoother=smoother, alpha=[1.0] * d,
                            family=self._family(case.family))
        # select_penweight reads the scale of a previous fit; on a fresh model
        # it raises AttributeError, so fit once at the starting weights first.
        model.fit()
        alpha = model.select_penweight(method=SM_METHOD)[0]
        final = self.GLMGam(y, exog=const, smoother=smoother, alpha=alpha,
                            family=self._family(case.family))
        return final.fit()

    def mean(self, fitted, x):
        if x.shape[0] == fitted.model.nobs:
            return np.asarray(fitted.fittedvalues)
        return np.asarray(fitted.predict(exog=np.ones((x.shape[0], 1)), exog_smooth=x))

    def band(self, fitted, x):
        pred = fitted.get_prediction(exog=np.ones((x.shape[0], 1)), exog_smooth=x)
        frame = pred.summary_frame(alpha=1.0 - LEVEL)
        return frame["mean_ci_lower"].to_numpy(), frame["mean_ci_upper"].to_numpy()


class Scipy:
    name = "scipy"
    label = "SciPy make_smoothing_spline (GCV)"

    def load(self):
        import scipy
        from scipy.interpolate import make_smoothing_spline

        self.make = make_smoothing_spline
        return scipy.__version__

    def supports(self, case: Case) -> bool:
        return case.family == "gaussian" and case.num_smooths == 1

    def fit(self, case: Case, x, y):
        # The routine needs increasing abscissae: sorting is part of its cost.
        order = np.argsort(x[:, 0], kind="stable")
        return self.make(x[order, 0], y[order], lam=None)

    def mean(self, fitted, x):
        return np.asarray(fitted(x[:, 0]))

    def band(self, fitted, x):
        return None


def make(name: str):
    return {"zelvo": Zelvo, "zelvo-mt": ZelvoAllCores, "pygam": PyGam, "statsmodels": Statsmodels,
            "scipy": Scipy}[name]()
