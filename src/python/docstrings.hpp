// Docstrings of the extension module: text-signature line, "--", empty
// line, then the text. Kept apart so the binding code stays readable.
// Slots in braces ("{families}") are filled from the family registry
// (python/family_docs.hpp), so the lists of families are never written here.
#pragma once

namespace zelvo::python::doc {

// Has no signature line, so CPython gives it no __text_signature__; the "one entry per penalty"
// rule stated here is the one lambda and edf_per_term refer back to, and all three must change
// together. Example: an additive fit with one cr term and one te term has three entries.
inline constexpr const char* k_rho =
    "Fitted log smoothing parameters (one per term). Returns a 1-D\n"
    "float64 ndarray of length `n_terms` — `len 1` for single-smooth\n"
    "fits (`Cr` / `Re` / `CrStable`), `len T` for `Additive { terms }`.\n"
    "One entry per penalty, in term order: a tensor (\"te\") term has two,\n"
    "one per margin direction.";

// Refers to rho for its length, so its entry count must follow whatever rho's text says.
inline constexpr const char* k_lambda =
    "Fitted smoothing parameters `λ_j = exp(ρ_j)` per term. 1-D float64\n"
    "ndarray of length `n_terms`, one entry per penalty as in `rho`.";

// Worked example of the tensor rule: a te term whose diagonal block has trace 6 reports two
// entries of 3 each.
inline constexpr const char* k_edf_per_term =
    "Per-term effective degrees of freedom. 1-D float64 ndarray of\n"
    "length `n_terms`. Sums to `edf_total - 1` (excluding intercept).\n"
    "One entry per penalty as in `rho`: the entries of a term sum to the\n"
    "trace of its diagonal block of `A⁻¹ XᵀWX`, and each of the two entries\n"
    "of a tensor (\"te\") term holds half of its block's trace.";

// Names families one by one instead of through a brace slot, so a family added to the registry is
// not covered by this text on its own.
inline constexpr const char* k_vcov =
    "vcov($self)\n"
    "--\n"
    "\n"
    "Posterior covariance of β̂ — `σ̂² · A⁻¹`. Returns a `(p, p)`\n"
    "float64 ndarray.\n"
    "\n"
    "A is the penalised Hessian X'WX + S_λ of the final fit and σ̂² the\n"
    "dispersion the likelihood leaves free: `scale` for gaussian and the\n"
    "quasi, gamma and inverse_gaussian families, 1 for poisson and\n"
    "bernoulli, phi (= `scale`) for tweedie. For negbin and tdist it is\n"
    "A⁻¹ itself: their weights already carry theta, respectively sigma2\n"
    "and nu, although `scale` reports theta, respectively sigma2. For\n"
    "tdist, W in A is the expected information (nu + 1)/((nu + 3) sigma2)\n"
    "per observation (times the prior weight).";

// Example of the layout: two terms of 9 columns each give (1, 10) and (10, 19), with the intercept
// alone in column 0.
inline constexpr const char* k_term_col_ranges =
    "term_col_ranges($self)\n"
    "--\n"
    "\n"
    "Per-term column ranges into the lpmatrix `[1 | C_1 | C_2 | …]`.\n"
    "Returns a list of `(first, last_exclusive)` tuples — one per term\n"
    "for an Additive fit, or a single `[(1, p)]` for a single-smooth fit.\n"
    "The intercept always sits at column 0, outside any term range.";

// Property-style text with no signature line; the count it gives is the predictor index range that
// predictor_lpmatrix and predictor_term_col_ranges accept.
inline constexpr const char* k_num_predictors =
    "Number of linear predictors: 1, or 2 for the gaussian_ls family (mean, then scale).";

// Meant to be used with predictor_coef_ranges: the columns of this matrix line up with the beta
// slice that method reports for the same predictor.
inline constexpr const char* k_predictor_lpmatrix =
    "predictor_lpmatrix($self, x_new, predictor)\n"
    "--\n"
    "\n"
    "Model matrix of linear predictor `predictor` (0 = mean, 1 = log scale\n"
    "of gaussian_ls) at `x_new`; multiply by `beta[first:last]` with the\n"
    "range from `predictor_coef_ranges()`.";

// The ranges index both beta and the rows and columns of vcov, so the same slice serves
// predictions and their covariance.
inline constexpr const char* k_predictor_coef_ranges =
    "predictor_coef_ranges($self)\n"
    "--\n"
    "\n"
    "`(first, last_exclusive)` of each linear predictor's coefficients in\n"
    "`beta` and `vcov`, in predictor order.";

// Unlike term_col_ranges, these ranges count from the start of one predictor's own matrix, not
// from the full coefficient vector.
inline constexpr const char* k_predictor_term_col_ranges =
    "predictor_term_col_ranges($self, predictor)\n"
    "--\n"
    "\n"
    "Per-term column ranges inside the model matrix of linear predictor\n"
    "`predictor` (its intercept at column 0).";

// The documented column layout matches the one in term_col_ranges, so those ranges slice this
// matrix directly.
inline constexpr const char* k_evaluate_lpmatrix =
    "evaluate_lpmatrix($self, x_new)\n"
    "--\n"
    "\n"
    "Rebuild the design matrix (lpmatrix) at new `x_new`. Shape\n"
    "`(n_new, p)` with column 0 = intercept and columns 1..p = the\n"
    "per-term blocks. Use with `beta` for partial / subset predictions\n"
    "or with `vcov` for posterior sampling.";

// The leading "$self" marks the bound argument, which inspect.signature leaves out; the defaults
// written in the signature line must match those the binding actually uses.
inline constexpr const char* k_predict =
    "predict($self, x_new, offset=None)\n"
    "--\n"
    "\n"
    "Predict η (linear predictor) on new x. `x_new` is a 2-D float64\n"
    "ndarray of shape `(n_new, n_input_dims)`. Returns a 1-D float64\n"
    "ndarray of length `n_new`.\n"
    "\n"
    "`offset` (optional 1-D float64 ndarray of length `n_new`) is added to\n"
    "η, as the offset of the fit was: pass the new rows' own offset (for\n"
    "example their log exposure). Without it, η has no offset.";

// Takes the same offset as predict, so the two stay comparable: applying the inverse link to
// predict's η with the same offset gives these values.
inline constexpr const char* k_predict_response =
    "predict_response($self, x_new, offset=None)\n"
    "--\n"
    "\n"
    "Predict μ (response scale) by inverse-linking η elementwise.\n"
    "\n"
    "`offset` (optional, length `n_new`) is added to η before the inverse\n"
    "link, as in `predict`.";

// The signature line lists the defaults level=0.95 and scale="response"; keep them equal to the
// parser's defaults, since help() shows this line.
inline constexpr const char* k_predict_ci =
    "predict_ci($self, x_new, level=0.95, scale=\"response\", offset=None)\n"
    "--\n"
    "\n"
    "Wald-style CI for predictions at `x_new`. Returns `(mean, lo, hi)`\n"
    "as three 1-D float64 arrays on the requested scale.\n"
    "\n"
    "`offset` (optional, length `n_new`) shifts the mean and both bounds\n"
    "on the η scale before any inverse link; it is known, so it adds no\n"
    "width to the interval.\n"
    "\n"
    "`scale` accepts `\"link\"` (η) or `\"response\"` (μ).";

// Broadcasting example: x_a with one row against x_b with 50 rows gives three arrays of length 50.
inline constexpr const char* k_predict_diff =
    "predict_diff($self, x_a, x_b, level=0.95)\n"
    "--\n"
    "\n"
    "Wald CI for the contrast `Δ = predict(x_a) - predict(x_b)` on the\n"
    "η scale. Returns `(diff, lo, hi)` as three 1-D float64 arrays.\n"
    "Broadcasts when one of the arrays has a single element.";

// Kept paired with k_deserialize and k_reduce, which both rely on this method's output being
// accepted by deserialize unchanged.
inline constexpr const char* k_serialize =
    "serialize($self)\n"
    "--\n"
    "\n"
    "Serialize the fit to a length-framed binary buffer (magic +\n"
    "version + JSON body). Round-trips bit-for-bit through\n"
    ":meth:`deserialize` — predictions are FP-identical after a\n"
    "reload. The wire format is documented in src/fit/persistence.hpp.";

// "$cls" marks the class argument of a classmethod; the ValueError mapping described here is the
// InvalidParameter branch of raise_error, which passes the error's message through.
inline constexpr const char* k_deserialize =
    "deserialize($cls, bytes)\n"
    "--\n"
    "\n"
    "Classmethod: rebuild a :class:`FittedGam` from the bytes produced\n"
    "by :meth:`serialize`. Raises ``ValueError`` (mapped from\n"
    "``ZelvoError::InvalidParameter``) on a bad magic / version /\n"
    "truncated body / unparseable JSON.";

// Contains the {families_without_shape} slot, so this text must be filled from the family registry
// before it is used as a docstring.
inline constexpr const char* k_shape_params =
    "Family-specific fitted shape parameters, a 1-D float64 ndarray; empty\n"
    "for families without any ({families_without_shape}).\n"
    "negbin: (log theta,); tdist: (log sigma2, log(nu - 2)); tweedie:\n"
    "(w1, w2) with phi = exp(w1) and p = 1 + 1/(1 + exp(-w2)) before\n"
    "clamping; ocat: the R - 2 log-gap thresholds; elf: (tau, lambda), the\n"
    "quantile level and the width of the loss (empty in fits saved before\n"
    "the width was recorded).";

// Pickling round-trips through serialize and deserialize, so the guarantees stated in k_serialize
// also hold for pickle and copy.
inline constexpr const char* k_reduce =
    "__reduce__($self)\n"
    "--\n"
    "\n"
    "Pickle support: (FittedGam.deserialize, (self.serialize(),)).";

// Class docstring with no signature line, since instances are not built by calling the class.
inline constexpr const char* k_class =
    "A fitted penalised GAM. Immutable; created by fit, fit_additive,\n"
    "FittedGam.deserialize or unpickling, never directly.";

// Adjacent string literals concatenate, so the long signature stays a single line up to its "\n".
// The {families} slot is followed directly by "Ranges checked", so the filled text must end in a
// newline. Several paragraphs (offset, sp, method, finiteness) appear word for word in
// k_fit_additive and must be edited in both places.
inline constexpr const char* k_fit =
    "fit(family_name, x, y, weights=None, k=10, design=\"cr\", theta=None, nu=None, sigma2=None, "
    "tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None, offset=None, "
    "sp=None, method=\"REML\")\n"
    "--\n"
    "\n"
    "Fit a single-smooth GAM, choosing the smoothing parameter by REML.\n"
    "\n"
    "`x` is a 2-D float64 ndarray (n, d) whose column 0 is smoothed, `y` a\n"
    "1-D float64 ndarray of length n, `weights` optional prior weights.\n"
    "\n"
    "Families (name -> family, family arguments and their defaults):\n"
    "{families}"
    "Ranges checked before fitting: theta in [1e-6, 1e6], nu in (2, 1e6],\n"
    "tau in [1e-4, 0.9999]; sigma2 and tweedie_phi within a factor 1e12 of\n"
    "the variance of y (of var(y) / mean(y)^p); a fixed elf_sigma or\n"
    "elf_lambda within a factor 1e8 of the automatic value. The tweedie,\n"
    "tdist and quantile fits do not depend on the units of y: p, nu and tau\n"
    "and the fitted means (scaled) are the same for y and c * y.\n"
    "Names are matched exactly. For negbin, tdist and tweedie the family\n"
    "arguments are only starting values: theta, (sigma2, nu) and (p, phi)\n"
    "are estimated jointly with the smoothing parameter (see shape_params\n"
    "and scale); zelvo.families() describes every family and how its\n"
    "fitted parameters are read.\n"
    "\n"
    "ocat: y holds category numbers 1..r (non-integers count by their\n"
    "rounded value; every category needs an observation). Predictions are\n"
    "the latent location; zelvo.ocat_probabilities(fit, x, r) gives the\n"
    "category probabilities.\n"
    "\n"
    "Designs: \"cr\" (cubic regression spline of basis dimension k), \"re\"\n"
    "(i.i.d. random effect over the distinct values of column 0; k is\n"
    "ignored) and \"cr_stable\" (cr with an eigenvector reparameterisation).\n"
    "\n"
    "`offset` (optional 1-D float64 ndarray of length n) is a known part of\n"
    "the linear predictor, η = Xβ + offset, for example log(exposure) of a\n"
    "Poisson rate model. It enters every iteration of the fit; it is not\n"
    "stored in the result, so pass the new rows' offset to predict().\n"
    "\n"
    "`sp` (optional list, tuple or 1-D float64 ndarray) fixes smoothing\n"
    "parameters: one entry per smoothing parameter, in penalty order; a\n"
    "positive entry fixes that λ, NaN or a negative entry lets REML\n"
    "estimate it (0 and inf are refused). With every entry fixed there is\n"
    "no outer iteration and n_iters is 0.\n"
    "\n"
    "`method` is \"REML\" (the default) or \"ML\": the criterion the\n"
    "smoothing parameters minimise, reported as reml_value. REML integrates\n"
    "every coefficient out of the Laplace-approximate likelihood; ML\n"
    "integrates out only the penalised ones and estimates the unpenalised\n"
    "(parametric) coefficients, so only ML values compare models with\n"
    "different parametric parts. ML is available for the seven standard\n"
    "families; with ML a Gaussian scale is the penalised residual sum\n"
    "of squares over n (not over n less the unpenalised coefficients).\n"
    "\n"
    "y, weights and offset must be finite and weights >= 0: a NaN, ±inf or\n"
    "negative weight raises ValueError naming the argument and the first\n"
    "offending row. A weight of 2 counts its row twice, in every family.\n"
    "\n"
    "k must not exceed the number of distinct values of column 0, and a\n"
    "smooth's covariate must stay within 1e100 in magnitude. sp entries\n"
    "that fix a smoothing parameter lie in [1e-12, 1e12].\n"
    "\n"
    "A y that the model reproduces exactly (a constant, a straight line)\n"
    "is fitted exactly with scale 0 and the smooth in its unpenalised part,\n"
    "with an ExactFitWarning. A fit whose coefficients, edf or scale are\n"
    "not finite numbers (inputs whose scale overflows) raises\n"
    "NonFiniteFitError (a ValueError and a RuntimeError).\n"
    "\n"
    "Returns a FittedGam. Invalid arguments or data raise ValueError;\n"
    "numerical failures raise RuntimeError.";

// The {additive_families} slot stands alone between blank lines, so the filled text needs no
// trailing newline of its own. The offset, sp, method and finiteness paragraphs repeat those of
// k_fit and should stay identical to them.
inline constexpr const char* k_fit_additive =
    "fit_additive(family_name, x, y, terms, weights=None, offset=None, sp=None, method=\"REML\", theta=None, "
    "nu=None, sigma2=None, tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None, "
    "select=False)\n"
    "--\n"
    "\n"
    "Fit an additive GAM y ~ s(x[:, c0]) + s(x[:, c1]) + ... with one shared\n"
    "intercept and one REML-chosen smoothing parameter per penalty.\n"
    "\n"
    "`terms` is a non-empty list of tuples, one per term:\n"
    "  (col, \"cr\") or (col, \"cr\", k)                cubic regression spline\n"
    "  (col, \"cr_stable\") or (col, \"cr_stable\", k)  stably reparameterised cr\n"
    "  (col, \"re\")                                  i.i.d. random effect\n"
    "  (col, \"linear\")                              column col itself, one\n"
    "                                               unpenalised coefficient\n"
    "                                               (no centring, no smoothing\n"
    "                                               parameter)\n"
    "  ((col_a, col_b), \"te\") or ((col_a, col_b), \"te\", (k_a, k_b))\n"
    "                                               tensor product; two\n"
    "                                               smoothing parameters\n"
    "  ((col_a, col_b[, col_c]), \"te\" or \"ti\"[, (k_a, k_b[, k_c])\n"
    "    [, (bs_a, bs_b[, bs_c])[, (period_a, ...)]]])\n"
    "                                               tensor product of two or\n"
    "                                               three margins, each \"cr\"\n"
    "                                               or \"cc\"; \"ti\" centres the\n"
    "                                               margins (interaction only)\n"
    "  (col, \"cc\"[, k[, (lo, hi)]])                 cyclic cubic spline; the\n"
    "                                               period is the data range\n"
    "                                               unless (lo, hi) is given\n"
    "  ((col, by_col), \"by\"[, k[, \"cr\" | \"cc\" | \"re\"[, factor\n"
    "    [, share[, (lo, hi)]]]])                    smooth times column by_col\n"
    "                                               (numeric), or one centred\n"
    "                                               smooth per level of by_col\n"
    "                                               (factor true), each with\n"
    "                                               its own smoothing parameter\n"
    "                                               unless share\n"
    "  ((group_col, z_col), \"re\")                  random slopes of z_col\n"
    "  ((col, group_col), \"fs\"[, k])               one curve per level of\n"
    "                                               group_col, two shared\n"
    "                                               smoothing parameters\n"
    "  ((col_a, col_b), \"tp\"[, k])                isotropic thin-plate\n"
    "                                               regression spline of the\n"
    "                                               two columns (k default 30)\n"
    "k, k_a and k_b default to 10. A factor enters as linear terms on its\n"
    "dummy columns (leave one level out: the intercept holds it). Linear\n"
    "columns must be identifiable: a constant column, the same column\n"
    "twice, a column that is a combination of the other unpenalised\n"
    "columns, or a linear term beside a cr, cr_stable or te term of the\n"
    "same column (whose unpenalised part already holds the linear\n"
    "function) raise ValueError naming the term.\n"
    "\n"
    "`offset` (optional 1-D float64 ndarray of length n) is a known part of\n"
    "the linear predictor, η = Xβ + offset, for example log(exposure) of a\n"
    "Poisson rate model. It enters every iteration of the fit; it is not\n"
    "stored in the result, so pass the new rows' offset to predict().\n"
    "\n"
    "`sp` (optional list, tuple or 1-D float64 ndarray) fixes smoothing\n"
    "parameters: one entry per smoothing parameter, in penalty order; a\n"
    "positive entry fixes that λ, NaN or a negative entry lets REML\n"
    "estimate it (0 and inf are refused). With every entry fixed there is\n"
    "no outer iteration and n_iters is 0.\n"
    "\n"
    "`method` is \"REML\" (the default) or \"ML\": the criterion the\n"
    "smoothing parameters minimise, reported as reml_value. REML integrates\n"
    "every coefficient out of the Laplace-approximate likelihood; ML\n"
    "integrates out only the penalised ones and estimates the unpenalised\n"
    "(parametric) coefficients, so only ML values compare models with\n"
    "different parametric parts. ML is available for the seven standard\n"
    "families; with ML a Gaussian scale is the penalised residual sum\n"
    "of squares over n (not over n less the unpenalised coefficients).\n"
    "\n"
    "`select` true gives every term whose penalties leave directions\n"
    "unpenalised one more penalty on exactly those directions, so REML can\n"
    "remove the term from the fit (term selection).\n"
    "\n"
    "y, weights and offset must be finite and weights >= 0: a NaN, ±inf or\n"
    "negative weight raises ValueError naming the argument and the first\n"
    "offending row. A weight of 2 counts its row twice, in every family.\n"
    "\n"
    "{additive_families}\n"
    "\n"
    "Returns a FittedGam whose rho, lambda and edf_per_term have one entry\n"
    "per penalty, in term order (a linear term has none, and its one\n"
    "degree of freedom counts in edf_total only); term_col_ranges has one\n"
    "range per term, linear terms included.";

}  // namespace zelvo::python::doc
