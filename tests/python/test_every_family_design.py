"""The families with their own parameters (negbin, tdist, tweedie, ocat,
quantile) on a full additive design: two cubic regression splines, a linear
covariate and a random effect, with an offset.

The fitted criterion and coefficients are checked against a dense reference
written here from scratch: the family's log-density from SciPy, the
coefficients by a penalised Newton iteration, log|S_lambda|+ from the
eigenvalues of sum_j lambda_j S_j, and SciPy's optimiser over every
coordinate (one log smoothing parameter per penalty and the family's shape
coordinates; the rho coordinates are fitted to the envelope gradient, as
the core defines its optimum). The Laplace form is the one the core
defines:

  V(w) = -l(b) + b'S_lambda b / (2 phi) + 1/2 log|X'W X + S_lambda|
         - 1/2 log|S_lambda|+ - (M_p / 2) log(2 pi phi)

with b the penalised estimate, phi the Tweedie dispersion (1 for the other
families) and W the weights of the core's own inner solver at b: the
expected information for negbin and Tweedie, the reweighting weights
(nu + 1) / (nu sigma^2 + r^2) for t, the observed information of the
ordered categories, and for the quantile loss its second derivative with the
solver's ridge 1e-7 max(1, max_i A_ii) on the diagonal.
"""
import numpy as np
import pytest

import zelvo
from zelvo import chunked

scipy_stats = pytest.importorskip("scipy.stats")
scipy_optimize = pytest.importorskip("scipy.optimize")
scipy_special = pytest.importorskip("scipy.special")
scipy_integrate = pytest.importorskip("scipy.integrate")

SEED = 20261213
N = 500
N_GROUPS = 8
# terms of the native design: cr, cr, linear, re. The linear column sits at
# model-matrix column LINEAR_COL (intercept, then 7 + 7 spline columns).
TERMS = [(0, "cr", 8), (1, "cr", 8), (2, "linear"), (3, "re")]
SMOOTH_TERMS = [(0, "cr", 8), (1, "cr", 8), (3, "re")]
LINEAR_COL = 15


def simulate(family, seed=SEED):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.uniform(0, 1, N), rng.uniform(0, 1, N), rng.normal(0, 1, N),
                         rng.integers(0, N_GROUPS, N).astype(float)])
    group_effect = rng.normal(0, 0.4, N_GROUPS)
    offset = 0.2 * np.cos(np.arange(N) / 7.0)
    eta = (0.4 + 0.7 * np.sin(2 * np.pi * x[:, 0]) + 4.0 * (x[:, 1] - 0.5) ** 2 + 0.3 * x[:, 2]
           + group_effect[x[:, 3].astype(int)] + offset)
    if family == "negbin":
        mu = np.exp(eta)
        y = rng.negative_binomial(3.0, 3.0 / (3.0 + mu)).astype(float)
    elif family == "tdist":
        y = eta + 0.4 * rng.standard_t(4, N)
    elif family == "tweedie":  # p 1.5, phi 1: Poisson number of gamma jumps
        mu, p, phi = np.exp(eta), 1.5, 1.0
        counts = rng.poisson(mu ** (2 - p) / (phi * (2 - p)))
        y = np.array([rng.gamma((2 - p) / (p - 1), phi * (p - 1) * m ** (p - 1), c).sum()
                      for c, m in zip(counts, mu)])
        # The Tweedie fit runs in the units where mean(y) = 1 and maps its
        # results back; its criterion is not exactly unit-free, so the
        # reference sees the same units as the core's optimiser.
        y = y / y.mean()
    elif family == "ocat":
        latent = eta + rng.logistic(size=N)
        y = 1.0 + (latent > 0.0) + (latent > 1.2)
    else:  # quantile
        y = eta + 0.5 * rng.standard_normal(N)
    return x, y, offset


FAMILY_ARGS = {"negbin": {}, "tdist": {}, "tweedie": {}, "ocat": {"r": 3},
               "quantile": {"tau": 0.3, "elf_sigma": 0.1, "elf_lambda": 0.1}}


# ------------------------------------------------------- the families

class NegBin:
    def __init__(self, y):
        self.y = y
        # The core's saturated term leaves out -log y! (it does not depend on
        # any coordinate), so its criterion is the reference minus sum log y!.
        self.core_minus_reference = -np.sum(scipy_special.gammaln(y + 1))

    def decode(self, s):
        return {"theta": np.exp(s[0])}

    def loglik(self, eta, a):
        mu, theta = np.exp(eta), a["theta"]
        return scipy_stats.nbinom.logpmf(self.y, theta, theta / (theta + mu))

    def score(self, eta, a):  # d l / d eta
        mu, theta = np.exp(eta), a["theta"]
        return (self.y - mu) * theta / (theta + mu)

    def weights(self, eta, a):
        mu, theta = np.exp(eta), a["theta"]
        return mu * theta / (theta + mu)

    def phi(self, a):
        return 1.0


class TDist:
    def __init__(self, y):
        self.y = y
        self.core_minus_reference = 0.0

    def decode(self, s):
        return {"sigma2": np.exp(s[0]), "nu": 2.0 + np.exp(s[1])}

    def loglik(self, eta, a):
        return scipy_stats.t.logpdf(self.y, a["nu"], loc=eta, scale=np.sqrt(a["sigma2"]))

    def score(self, eta, a):
        r = self.y - eta
        return (a["nu"] + 1) * r / (a["nu"] * a["sigma2"] + r * r)

    def weights(self, eta, a):
        r = self.y - eta
        return (a["nu"] + 1) / (a["nu"] * a["sigma2"] + r * r)

    def phi(self, a):
        return 1.0


class Tweedie:
    def __init__(self, y):
        self.y = y
        self.core_minus_reference = 0.0
        self._log_a = {}

    def decode(self, s):
        p = min(max(1.0 + 1.0 / (1.0 + np.exp(-s[1])), 1.05), 1.95)
        return {"phi": max(np.exp(s[0]), 1e-6), "p": p}

    def log_a(self, a):
        """log f(y | mu) - (y mu^(1-p)/(1-p) - mu^(2-p)/(2-p)) / phi, which does not
        depend on mu, from the density as a Poisson sum of gamma variables
        (SciPy's Poisson and gamma laws) at mu = 1."""
        key = (a["phi"], a["p"])
        if key not in self._log_a:
            phi, p, y = a["phi"], a["p"], self.y
            rate = 1.0 / (phi * (2 - p))
            # Enough jumps to hold the mass of every response: the terms peak
            # near j = y^(2-p) / ((2-p) phi).
            peak = np.max(y ** (2 - p)) / ((2 - p) * phi)
            counts = np.arange(1, int(4 * peak) + 80)[:, None]
            terms = (scipy_stats.poisson.logpmf(counts, rate)
                     + scipy_stats.gamma.logpdf(y[None, :], counts * (2 - p) / (p - 1),
                                                scale=phi * (p - 1)))
            log_f = np.where(y > 0, scipy_special.logsumexp(terms, axis=0), -rate)
            self._log_a[key] = log_f - (y / (1 - p) - 1 / (2 - p)) / phi
        return self._log_a[key]

    def loglik(self, eta, a):
        phi, p, y = a["phi"], a["p"], self.y
        mu = np.exp(eta)
        return self.log_a(a) + (y * mu ** (1 - p) / (1 - p) - mu ** (2 - p) / (2 - p)) / phi

    def score(self, eta, a):
        mu = np.exp(eta)
        return (self.y - mu) * mu ** (1 - a["p"]) / a["phi"]

    def weights(self, eta, a):  # without 1/phi: the criterion's phi is explicit
        return np.exp(eta) ** (2 - a["p"])

    def phi(self, a):
        return a["phi"]


class Ocat:
    def __init__(self, y):
        self.y = y
        self.k = np.rint(y).astype(int)
        self.core_minus_reference = 0.0

    def decode(self, s):
        cuts = np.concatenate([[-np.inf, -1.0], -1.0 + np.cumsum(np.exp(s)), [np.inf]])
        return {"cuts": cuts}

    def _bounds(self, eta, a):
        cuts = a["cuts"]
        return cuts[self.k - 1] - eta, cuts[self.k] - eta

    def loglik(self, eta, a):
        lo, hi = self._bounds(eta, a)
        logistic = scipy_stats.logistic
        return np.log(logistic.cdf(hi) - logistic.cdf(lo))

    def _derivatives(self, eta, a):
        lo, hi = self._bounds(eta, a)
        f = scipy_stats.logistic.pdf
        F = scipy_stats.logistic.cdf

        def f_prime(z):
            return np.where(np.isfinite(z), f(z) * (1 - 2 * F(z)), 0.0)

        prob = F(hi) - F(lo)
        d_prob = f(lo) - f(hi)  # d P / d eta
        dd_prob = f_prime(hi) - f_prime(lo)
        return prob, d_prob, dd_prob

    def score(self, eta, a):
        prob, d_prob, _ = self._derivatives(eta, a)
        return d_prob / prob

    def weights(self, eta, a):  # -d^2 log P / d eta^2, floored as the solver floors it
        prob, d_prob, dd_prob = self._derivatives(eta, a)
        return np.maximum((d_prob / prob) ** 2 - dd_prob / prob, 1e-12)

    def phi(self, a):
        return 1.0


class Quantile:
    """The extended log-F law: r / lambda is the logit of a Beta(lambda (1 - tau) /
    sigma, lambda tau / sigma) variable, so its density is the beta density
    carried over to r (the transform is checked against SciPy's beta law in
    test_quantile_density_is_the_transformed_beta)."""
    ridge = 1e-7

    def __init__(self, y, tau, sigma, lam):
        self.y, self.tau, self.sigma, self.lam = y, tau, sigma, lam
        self.core_minus_reference = 0.0

    def decode(self, s):
        return {}

    def loglik(self, eta, a):
        # The beta log-density a log x + b log(1 - x) - log B(a, b) at x =
        # expit(u), plus log |dx/dr| = log x + log(1 - x) - log lambda, with
        # log x and log(1 - x) in their overflow-free forms.
        u = (self.y - eta) / self.lam
        a_, b_ = self.lam * (1 - self.tau) / self.sigma, self.lam * self.tau / self.sigma
        log_x, log_1mx = -np.logaddexp(0, -u), -np.logaddexp(0, u)
        return a_ * log_x + b_ * log_1mx - scipy_special.betaln(a_, b_) - np.log(self.lam)

    def score(self, eta, a):
        s = scipy_special.expit((self.y - eta) / self.lam)
        return (s - (1 - self.tau)) / self.sigma

    def weights(self, eta, a):
        s = scipy_special.expit((self.y - eta) / self.lam)
        return s * (1 - s) / (self.sigma * self.lam)

    def phi(self, a):
        return 1.0


def reference_family(name, y):
    if name == "quantile":
        args = FAMILY_ARGS["quantile"]
        return Quantile(y, args["tau"], args["elf_sigma"], args["elf_lambda"])
    return {"negbin": NegBin, "tdist": TDist, "tweedie": Tweedie, "ocat": Ocat}[name](y)


# ------------------------------------------------- the dense criterion

class DenseCriterion:
    """V(w) over w = (rho_1..rho_m, shape coordinates), everything dense."""

    def __init__(self, family, x_model, penalties, offset):
        self.family, self.x, self.penalties, self.offset = family, x_model, penalties, offset
        self.m = len(penalties)
        self._last_beta = None  # warm start of the next fit (the fits converge to 1e-11)
        unit = sum(penalties)
        eig = np.linalg.eigvalsh(unit)
        self.rank = int(np.sum(eig > 1e-10 * eig.max()))
        self.null_dim = x_model.shape[1] - self.rank

    def s_lambda(self, rho):
        return sum(np.exp(r) * s for r, s in zip(rho, self.penalties))

    def log_pseudo_det(self, rho):
        eig = np.linalg.eigvalsh(self.s_lambda(rho))
        return float(np.sum(np.log(eig[-self.rank:])))

    def objective(self, beta, s_lam, a):
        eta = self.x @ beta + self.offset
        return -np.sum(self.family.loglik(eta, a)) + beta @ s_lam @ beta / (2 * self.family.phi(a))

    def fit(self, rho, a, beta=None):
        """The penalised estimate by Newton steps with the core's W as curvature,
        halving each step until the objective decreases."""
        s_lam = self.s_lambda(rho)
        beta = np.zeros(self.x.shape[1]) if beta is None else beta.copy()
        current = self.objective(beta, s_lam, a)
        phi = self.family.phi(a)
        for _ in range(200):
            eta = self.x @ beta + self.offset
            grad = -self.x.T @ self.family.score(eta, a) + s_lam @ beta / phi
            hess = ((self.x.T * self.family.weights(eta, a)) @ self.x + s_lam) / phi
            step = np.linalg.solve(hess, grad)
            t = 1.0
            while True:
                trial = beta - t * step
                value = self.objective(trial, s_lam, a)
                if np.isfinite(value) and value <= current + 1e-12 * abs(current):
                    break
                t /= 2
                if t < 1e-10:
                    return beta, current
            beta, current = trial, value
            if np.max(np.abs(t * step)) < 1e-11 * max(1.0, np.max(np.abs(beta))):
                break
        return beta, current

    def hessian(self, beta, rho, a):
        eta = self.x @ beta + self.offset
        h = (self.x.T * self.family.weights(eta, a)) @ self.x + self.s_lambda(rho)
        if isinstance(self.family, Quantile):
            h[np.diag_indices_from(h)] += Quantile.ridge * max(1.0, np.max(np.abs(np.diag(h))))
        return h

    def value(self, w, beta=None, frozen=None):
        """V(w) and b. frozen = (b, log|H|) holds the coefficients and the
        penalised Hessian fixed while the shape coordinates move."""
        rho, a = w[:self.m], self.family.decode(w[self.m:])
        if frozen is None:
            beta, penalised = self.fit(rho, a, self._last_beta if beta is None else beta)
            self._last_beta = beta
            log_det_h = np.linalg.slogdet(self.hessian(beta, rho, a))[1]
        else:
            beta, log_det_h = frozen
            penalised = self.objective(beta, self.s_lambda(rho), a)
        phi = self.family.phi(a)
        v = (penalised + 0.5 * log_det_h - 0.5 * self.log_pseudo_det(rho)
             - 0.5 * self.null_dim * np.log(2 * np.pi * phi))
        return v, beta

    def stationarity(self, w):
        """The gradient whose zero the fit seeks. For each rho_j the envelope
        gradient (b and W held at the fit): 1/2 lambda_j tr(H^-1 S_j) +
        lambda_j b'S_j b / (2 phi) - 1/2 lambda_j tr(S_lambda^+ S_j). For the
        shape coordinates central differences of V, refitting at each point;
        for Tweedie with b and the penalised Hessian held fixed, as its
        analytic shape gradient is defined."""
        rho, a = w[:self.m], self.family.decode(w[self.m:])
        v, beta = self.value(w)
        h_inv = np.linalg.inv(self.hessian(beta, rho, a))
        eig, vec = np.linalg.eigh(self.s_lambda(rho))
        top = vec[:, -self.rank:]
        s_plus = (top / eig[-self.rank:]) @ top.T
        phi = self.family.phi(a)
        g = np.empty_like(w)
        for j, s in enumerate(self.penalties):
            lam = np.exp(rho[j])
            g[j] = 0.5 * lam * np.sum(h_inv * s) + lam * beta @ s @ beta / (2 * phi) - 0.5 * lam * np.sum(s_plus * s)
        frozen = (beta, np.linalg.slogdet(self.hessian(beta, rho, a))[1]) if isinstance(self.family, Tweedie) else None
        for j in range(self.m, len(w)):
            e = np.zeros_like(w)
            e[j] = 1e-5
            g[j] = (self.value(w + e, beta, frozen)[0] - self.value(w - e, beta, frozen)[0]) / 2e-5
        return g


def dense_problem(name):
    x, y, offset = simulate(name)
    fitted = zelvo.fit_additive(name, x, y, TERMS, offset=offset, **FAMILY_ARGS[name])
    x_model = fitted.evaluate_lpmatrix(x)
    # The penalties of the smooth terms, from the design builder of the
    # chunked route (which has no linear terms), with a zero row and column
    # added for the linear coefficient.
    built, _, _ = chunked._design_and_passes(chunked.ArraySource(x, y), None, SMOOTH_TERMS, None, None)
    keep = np.delete(np.arange(x_model.shape[1]), LINEAR_COL)
    penalties = []
    for s in built.penalties:
        full = np.zeros((x_model.shape[1],) * 2)
        full[np.ix_(keep, keep)] = s
        penalties.append(full)
    rows = zelvo._zelvo_native._chunk_model_rows(built.predictor, x)
    assert np.array_equal(rows, x_model[:, keep])
    assert np.array_equal(x_model[:, LINEAR_COL], x[:, 2])
    return fitted, DenseCriterion(reference_family(name, y), x_model, penalties, offset)


NEW_FAMILIES = ["negbin", "tdist", "tweedie", "ocat", "quantile"]


@pytest.mark.parametrize("name", NEW_FAMILIES)
def test_score_of_the_family_is_its_log_density_derivative(name):
    """The reference's own derivative against a difference of SciPy's density."""
    x, y, offset = simulate(name)
    family = reference_family(name, y)
    coords = {"negbin": [np.log(2.5)], "tdist": [np.log(0.2), 1.0], "tweedie": [0.1, 0.2],
              "ocat": [0.3], "quantile": []}[name]
    a = family.decode(np.array(coords))
    eta = np.log(np.maximum(y, 0.5)) * 0.5 if name in ("negbin", "tweedie") else 0.4 + 0.1 * x[:, 0]
    step = 1e-6
    numeric = (family.loglik(eta + step, a) - family.loglik(eta - step, a)) / (2 * step)
    np.testing.assert_allclose(family.score(eta, a), numeric, rtol=1e-5, atol=1e-7)


def test_quantile_density_is_the_transformed_beta():
    family = Quantile(np.array([-0.3, 0.0, 0.05, 0.4]), 0.3, 0.5, 0.4)
    u = family.y / family.lam
    x = scipy_special.expit(u)
    expected = (scipy_stats.beta.logpdf(x, 0.4 * 0.7 / 0.5, 0.4 * 0.3 / 0.5)
                + np.log(x * (1 - x) / family.lam))
    np.testing.assert_allclose(family.loglik(np.zeros(4), {}), expected, rtol=1e-12)
    total = scipy_integrate.quad(lambda r: np.exp(Quantile(np.array([r]), 0.3, 0.5, 0.4).loglik(0.0, {}))[0],
                                 -np.inf, np.inf)[0]
    assert abs(total - 1.0) < 1e-8


@pytest.mark.parametrize("name", NEW_FAMILIES)
def test_criterion_and_coefficients_match_a_dense_reference(name):
    fitted, dense = dense_problem(name)
    assert fitted.converged
    assert len(fitted.rho) == 3  # two splines and the random effect; none for the linear term
    w_core = np.concatenate([fitted.rho, fitted.shape_params])
    # 1. The same criterion at the core's optimum.
    v_at_core, _ = dense.value(w_core)
    core_value = fitted.reml_value - dense.family.core_minus_reference
    assert abs(v_at_core - core_value) <= 1e-8 * abs(core_value), (v_at_core, core_value)

    # 2. The reference's own solution of the stationarity conditions, from a
    # start away from the core's, over every coordinate: the same value and
    # the same coefficients.
    solved = scipy_optimize.root(dense.stationarity, w_core + 0.2, method="hybr", options={"xtol": 1e-10})
    assert solved.success, solved.message
    v_ref, beta_ref = dense.value(solved.x)
    assert abs(v_ref - core_value) <= 1e-6 * abs(core_value), (v_ref, core_value, solved.x, w_core)
    beta = np.asarray(fitted.beta)
    scale = max(1.0, np.max(np.abs(beta)))
    # Tweedie's outer iteration stops on its relative-change rule about 5e-4
    # short of stationarity in the flat log-phi direction (3.3e-5 in the
    # coefficients measured since the fit runs in mean-one units).
    # The t fit's rho gradient leaves out how its residual-dependent weights
    # move, so the stationary point lies slightly off V's minimum: from its
    # pilot start the outer iteration stops nearer the minimum (V about 1e-8
    # relative below the stationary point's value), 4.8e-5 from its coefficients.
    beta_tol = {"tweedie": 5e-5, "tdist": 1e-4}.get(name, 1e-5)
    assert np.max(np.abs(beta_ref - beta)) <= beta_tol * scale, (beta_ref - beta, solved.x, w_core)

    # 3. The envelope gradient leaves out how the weights in log|H| move with
    # b; the criterion's own minimum lies only slightly lower (below 2e-6
    # relative on these fits; 2e-5 for Tweedie, whose shape gradient also
    # holds the penalised Hessian fixed).
    lowest = scipy_optimize.minimize(lambda w: dense.value(w)[0], solved.x, method="Nelder-Mead",
                                     options={"xatol": 1e-5, "fatol": 1e-8, "maxiter": 800})
    assert core_value - lowest.fun <= 5e-5 * abs(core_value), (core_value, lowest.fun)
