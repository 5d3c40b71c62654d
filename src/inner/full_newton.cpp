#include "inner/full_newton.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "design/design.hpp"
#include "family/ocat.hpp"
#include "inner/data_passes.hpp"
#include "numerics/cancel.hpp"
#include "numerics/linalg.hpp"
#include "numerics/vector_pool.hpp"

namespace zelvo {
namespace {

// Working weights and the divisor of the working response are floored here.
constexpr double kCurvatureFloor = 1e-12;
// At most kMaxHalvings step halvings per iteration.
constexpr int kMaxHalvings = 100;
// After the first iteration a candidate needs halving when
// PD_new - PD_old > kIncreaseFactor * (|PD_old| + kIncreaseOffset);
// kIncreaseFactor is 10 * sqrt(machine epsilon).
constexpr double kIncreaseFactor = 10.0 * 1.4901161193847656e-08;
constexpr double kIncreaseOffset = 0.1;

double prior_weight(const FitContext& ctx, std::size_t i) { return ctx.weights ? (*ctx.weights)[i] : 1.0; }

// The per-row work of a pass: mu = eta (identity link), the weighted
// deviance and, when asked, W and z. z is written so that W_i (z_i - eta_i)
// is -w_i g_i / 2 exactly, floor or not: the right-hand side X'Wz then
// always holds the true gradient of the deviance, and the floor only bounds
// the curvature below. (Dividing g_i by a floored h_i instead would weight
// the gradient of a floored observation up to 1 / (w_i h_i) times too
// heavily; the iteration's fixed point would then not be the minimiser of
// the penalised deviance, and step halving would hold the fit short of it
// until the cap.)
template <NewtonFamily F>
class NewtonRows final : public RowKernel {
 public:
  NewtonRows(const FitContext& ctx, const F& family) : ctx_(ctx), family_(family) {}

  void evaluate(std::size_t begin, std::size_t end, const double* eta, double* mu, double* w, double* z,
                RowTotals& totals) const override {
    double total = totals.deviance;
    for (std::size_t i = begin; i < end; ++i) mu[i - begin] = eta[i - begin];
    if constexpr (kArrayForm) {
      // The family's array form, a chunk of rows at a time: one evaluation
      // of each row's probability for its deviance and derivatives.
      for (std::size_t b = begin; b < end; b += kChunkRows) {
        const std::size_t count = std::min(end, b + kChunkRows) - b;
        const double* e = eta + (b - begin);
        double dev[kChunkRows], g[kChunkRows], h[kChunkRows];
        family_.deviance_rows(ctx_.y.data() + b, e, count, dev, w ? g : nullptr, w ? h : nullptr);
        for (std::size_t i = 0; i < count; ++i) total += prior_weight(ctx_, b + i) * dev[i];
        if (w) working_rows(b, count, e, g, h, w + (b - begin), z + (b - begin));
      }
    } else if constexpr (kTogether) {
      for (std::size_t i = begin; i < end; ++i) {
        const double e = eta[i - begin];
        if (w) {
          const auto both = family_.deviance_with_derivatives(ctx_.y[i], e);
          total += prior_weight(ctx_, i) * both.deviance;
          working_rows(i, 1, &e, &both.derivatives.first, &both.derivatives.second, w + (i - begin),
                       z + (i - begin));
        } else {
          total += prior_weight(ctx_, i) * family_.unit_deviance(ctx_.y[i], e);
        }
      }
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        const double e = eta[i - begin];
        total += prior_weight(ctx_, i) * family_.unit_deviance(ctx_.y[i], e);
        if (w) {
          const DevianceDerivatives dd = family_.deviance_derivatives(ctx_.y[i], e);
          working_rows(i, 1, &e, &dd.first, &dd.second, w + (i - begin), z + (i - begin));
        }
      }
    }
    totals.deviance = total;
    totals.finite = totals.finite && std::isfinite(total);
  }

 private:
  // Rows per chunk of the array form: its buffers live on the stack.
  static constexpr std::size_t kChunkRows = 256;
  static constexpr bool kArrayForm = requires(const F& f, const double* c, double* o) {
    f.deviance_rows(c, c, std::size_t{0}, o, o, o);
  };
  static constexpr bool kTogether = requires(const F& f, double v) {
    { f.deviance_with_derivatives(v, v).deviance } -> std::convertible_to<double>;
    { f.deviance_with_derivatives(v, v).derivatives } -> std::convertible_to<DevianceDerivatives>;
  };

  // W and z of count rows from row first on, from the unit deviance's
  // derivatives g and h.
  void working_rows(std::size_t first, std::size_t count, const double* eta, const double* g, const double* h,
                    double* w, double* z) const {
    for (std::size_t i = 0; i < count; ++i) {
      const double prior = prior_weight(ctx_, first + i);
      w[i] = std::max(0.5 * prior * h[i], kCurvatureFloor);
      z[i] = eta[i] - 0.5 * prior * g[i] / w[i];
    }
  }

  const FitContext& ctx_;
  const F& family_;
};

// L, the unridged Cholesky factor of X'WX + S_lambda, from the pass's X'WX.
Result<Matrix> factor_penalised_hessian(const Matrix& gram, const Matrix& s_lambda) {
  Matrix h = gram;
  for (std::size_t i = 0; i < h.size(); ++i) h.data()[i] += s_lambda.data()[i];
  auto factor = cholesky_lower(h);
  if (!factor.ok()) return ZelvoError::singular_system("Cholesky failed: " + factor.error().text());
  return std::move(factor).value();
}

// A point beta with its pass (eta, mu, W, z, X'WX, X'Wz, deviance).
// has_gram: X'WX and X'Wz are those at eta; has_rows: so are mu, W and z
// (a halving pass, which forms no Gram, leaves W and z behind).
struct Candidate {
  Vector beta;
  PirlsPassState pass;
  double penalised = 0.0;
  bool has_gram = false;
  bool has_rows = false;
};

// The candidate's n-vectors from the pool (every entry is written before
// it is read), and back to it.
void take_rows(VectorPool* pool, std::size_t n, Candidate& c) {
  for (Vector* v : {&c.pass.eta, &c.pass.mu, &c.pass.w, &c.pass.z}) *v = take_vector(pool, n);
}
void give_rows(VectorPool* pool, Candidate& c) {
  for (Vector* v : {&c.pass.eta, &c.pass.mu, &c.pass.w, &c.pass.z}) give_vector(pool, *v);
}

bool needs_halving(const Candidate& c, double pd_old, bool first_iteration) {
  if (!std::isfinite(c.penalised)) return true;
  for (double b : c.beta) {
    if (!std::isfinite(b)) return true;
  }
  if (first_iteration) return false;
  return c.penalised - pd_old > kIncreaseFactor * (std::fabs(pd_old) + kIncreaseOffset);
}

double max_abs_change(const Vector& a, const Vector& b) {
  double largest = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) largest = std::max(largest, std::fabs(a[j] - b[j]));
  return largest;
}

// X'WX and X'Wz at the candidate's own eta, when its pass skipped them.
void ensure_gram(const DataPasses& passes, const RowKernel& rows, Candidate& c) {
  if (c.has_gram) return;
  passes.pirls_pass(nullptr, rows, true, c.pass);
  c.has_gram = c.has_rows = true;
}

// The InnerFit at the kept point: W, z, D, the working RSS and the factor
// of X'WX + S_lambda all at its eta, and that pass as the fit's final pass.
// W and z are the pass's own; a point whose pass did not keep them (a warm
// start's) has them from the rows' work at eta here, the same values.
Result<InnerFit> assemble(const DataPasses& passes, const RowKernel& rows, const Matrix& s_lambda, Candidate cur,
                          std::size_t iterations, bool converged) {
  ensure_gram(passes, rows, cur);
  InnerFit fit;
  ZELVO_TRY_ASSIGN(fit.hessian_chol, factor_penalised_hessian(cur.pass.gram, s_lambda));
  fit.deviance = cur.pass.totals.deviance;
  const Vector& eta = cur.pass.eta;
  const std::size_t n = eta.size();
  fit.mu = std::move(cur.pass.mu);
  fit.working_weights = std::move(cur.pass.w);
  fit.working_response = std::move(cur.pass.z);
  if (!cur.has_rows) {
    fit.mu.resize(n);
    fit.working_weights.resize(n);
    fit.working_response.resize(n);
    RowTotals ignored;
    rows.evaluate(0, n, eta.data(), fit.mu.data(), fit.working_weights.data(), fit.working_response.data(),
                  ignored);
  }
  double wrss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = fit.working_response[i] - eta[i];
    wrss += fit.working_weights[i] * r * r;
  }
  fit.working_rss = wrss;
  fit.final_pass = PassAtEta{std::move(cur.pass.gram), std::move(cur.pass.cross), cur.pass.totals.deviance,
                             cur.pass.totals.finite};
  fit.n = n;
  fit.p = cur.beta.size();
  fit.beta = std::move(cur.beta);
  fit.eta = std::move(cur.pass.eta);
  fit.iterations = iterations;
  fit.converged = converged;
  return fit;
}

}  // namespace

// Each iteration reads X once: the pass at a new beta computes its eta and,
// block by block, the deviance, W, z and X'WX, X'Wz for the next solve;
// a halving candidate's eta is the midpoint of its endpoints' eta. A warm
// start that brings its pass (a fit of the same family and data) skips the
// first pass: it would compute that pass again, bit for bit.
template <NewtonFamily F>
Result<InnerFit> full_newton(const FitContext& ctx, const F& family, const VectorView& rho, const WarmStart* warm) {
  const ContextPasses passes(ctx);
  const NewtonRows<F> rows(ctx, family);
  const std::size_t n = passes->num_rows();
  const std::size_t p = passes->num_coefs();
  const std::size_t cap = ctx.inner_settings.max_iterations;
  const Matrix s_lambda = penalty_sum(ctx.penalties, rho, p);

  // Both candidates keep their rows, so that the fit's W and z need no
  // evaluation of their own; the vectors come from the context's pool when
  // it has one (the fits of a criterion hand them on to each other).
  VectorPool* pool = ctx.vector_pool.get();
  Candidate cur, next;
  take_rows(pool, n, cur);
  take_rows(pool, n, next);
  cur.beta.assign(p, 0.0);
  if (warm) {
    cur.beta = warm->beta;
    cur.pass.eta.assign(warm->eta.begin(), warm->eta.end());
  } else if (ctx.initial_eta) {
    cur.pass.eta.assign(ctx.initial_eta->begin(), ctx.initial_eta->end());
  } else {
    for (std::size_t i = 0; i < n; ++i) cur.pass.eta[i] = family.starting_eta(ctx.y[i]);
  }
  if (warm && warm->pass && cap > 0) {
    cur.pass.gram = warm->pass->gram;
    cur.pass.cross = warm->pass->cross;
    cur.pass.totals = RowTotals{warm->pass->deviance, warm->pass->finite};
  } else {
    passes->pirls_pass(nullptr, rows, cap > 0, cur.pass);
    cur.has_rows = cap > 0;
  }
  cur.has_gram = cap > 0;
  double pd_old = cur.pass.totals.deviance + (warm ? quadratic_form(s_lambda, cur.beta) : 0.0);
  // eta of the current beta, the far end of a halving: the warm start's,
  // or X 0 + offset (the family's starting eta is not that); after an
  // accepted step, cur's own.
  Vector start_eta;
  if (!warm) {
    start_eta.assign(n, 0.0);
    add_offset(ctx, start_eta);
  }
  const Vector* beta_eta = warm ? &warm->eta : &start_eta;
  // A warm start is a point beta reached: its first step must descend (it
  // never ends the fit: see pirls).
  const bool lenient_first = warm == nullptr;

  bool converged = false;
  std::size_t iterations = 0;
  for (std::size_t it = 0; it < cap; ++it) {
    ZELVO_TRY(check_cancelled());
    iterations = it + 1;
    ensure_gram(*passes, rows, cur);
    ZELVO_TRY_ASSIGN(const Matrix factor, factor_penalised_hessian(cur.pass.gram, s_lambda));
    next.beta = solve_lower_transposed(factor, solve_lower(factor, cur.pass.cross));
    passes->pirls_pass(&next.beta, rows, true, next.pass);
    next.has_gram = next.has_rows = true;
    next.penalised = next.pass.totals.deviance + quadratic_form(s_lambda, next.beta);
    bool bad = needs_halving(next, pd_old, lenient_first && it == 0);
    for (int halvings = 0; bad && halvings < kMaxHalvings; ++halvings) {
      for (std::size_t j = 0; j < p; ++j) next.beta[j] = 0.5 * (cur.beta[j] + next.beta[j]);
      const Vector& far = *beta_eta;
      for (std::size_t i = 0; i < n; ++i) next.pass.eta[i] = 0.5 * (far[i] + next.pass.eta[i]);
      passes->pirls_pass(nullptr, rows, false, next.pass);
      next.has_gram = next.has_rows = false;
      next.penalised = next.pass.totals.deviance + quadratic_form(s_lambda, next.beta);
      bad = needs_halving(next, pd_old, lenient_first && it == 0);
    }
    if (bad) break;  // keep the previous beta and eta, not converged

    const double change = max_abs_change(next.beta, cur.beta);
    pd_old = next.penalised;
    std::swap(cur, next);
    beta_eta = &cur.pass.eta;
    if (it > 0 && change < ctx.inner_settings.tolerance) {
      converged = true;
      break;
    }
  }
  give_rows(pool, next);
  if (warm && !converged) {
    give_rows(pool, cur);
    return full_newton(ctx, family, rho, nullptr);
  }
  return assemble(*passes, rows, s_lambda, std::move(cur), iterations, converged);
}

template Result<InnerFit> full_newton<Ocat>(const FitContext&, const Ocat&, const VectorView&, const WarmStart*);

}  // namespace zelvo
