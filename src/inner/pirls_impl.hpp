// Definition of the PIRLS template (see pirls.hpp). Included only by the
// translation units that instantiate it.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>

#include "design/design.hpp"
#include "inner/data_passes.hpp"
#include "inner/observed_info.hpp"
#include "inner/pirls.hpp"
#include "inner/weighted_products.hpp"
#include "numerics/cancel.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {
namespace pirls_detail {

// At most kMaxHalvings step halvings per iteration.
constexpr int kMaxHalvings = 100;
// A later step is bad when PD_new - PD_prev > kIncreaseFactor * (|PD_prev| + kIncreaseOffset);
// kIncreaseFactor is 10 * sqrt(machine epsilon).
constexpr double kIncreaseFactor = 10.0 * 1.4901161193847656e-08;
constexpr double kIncreaseOffset = 0.1;
// Converged when |D_prev - D_new| / (|D_prev| + kDenominatorGuard) < tolerance.
constexpr double kDenominatorGuard = 1e-30;

// One point beta with its eta, deviance and penalised deviance, and X'WX
// and X'Wz at its working weights when has_gram.
struct Trial {
  PirlsPassState pass;
  double penalised = 0.0;
  bool has_gram = false;
  double deviance() const { return pass.totals.deviance; }
  bool finite() const { return pass.totals.finite; }
};

inline double prior_weight(const FitContext& ctx, std::size_t i) { return ctx.weights ? (*ctx.weights)[i] : 1.0; }

// The family's per-row work: mu = g^{-1}(eta), the weighted unit deviance
// and, when asked, the working weight and response.
template <Family F>
class FamilyRows final : public RowKernel {
 public:
  FamilyRows(const FitContext& ctx, const F& family) : ctx_(ctx), family_(family) {}

  void evaluate(std::size_t begin, std::size_t end, const double* eta, double* mu, double* w, double* z,
                RowTotals& totals) const override {
    for (std::size_t b = begin; b < end; b += kChunkRows) {
      const std::size_t e = std::min(end, b + kChunkRows);
      double dev[kChunkRows], scratch[kChunkRows];
      mean_and_deviance(b, e, eta + (b - begin), mu + (b - begin), dev, scratch);
      add_deviances(b, e, eta + (b - begin), mu + (b - begin), dev, totals);
      if constexpr (kWorkingAfterMean) {
        if (w) {
          const double* prior = ctx_.weights ? ctx_.weights->data() + b : nullptr;
          family_.working_rows_after_mean(ctx_.y.data() + b, prior, eta + (b - begin), mu + (b - begin), scratch,
                                          w + (b - begin), z + (b - begin), e - b);
        }
      }
    }
    if constexpr (!kWorkingAfterMean) {
      if (w) working_rows(begin, end, eta, mu, w, z);
    }
  }

 private:
  // Families with an array form of inverse link and unit deviance take it,
  // so that their exp and log run over whole arrays.
  static constexpr bool kHasArrayForm = requires(const F& f, const double* c, double* o, std::size_t n) {
    f.mean_and_deviance_rows(c, c, o, o, o, n);
  };
  static constexpr bool kHasArrayWorking = requires(const F& f, const double* c, double* o, std::size_t n) {
    f.working_rows(c, c, c, c, o, o, n);
  };
  // A family whose working rows reuse what its mean-and-deviance rows left
  // in scratch (a power of the mean) forms them chunk by chunk after them.
  static constexpr bool kWorkingAfterMean = kHasArrayForm && requires(const F& f, const double* c, double* o,
                                                                      std::size_t n) {
    f.working_rows_after_mean(c, c, c, c, c, o, o, n);
  };
  // Rows per chunk of mean_and_deviance: its buffers live on the stack.
  static constexpr std::size_t kChunkRows = 256;

  // mu and the unit deviances of the rows [begin, end); scratch what the
  // array form leaves there.
  void mean_and_deviance(std::size_t begin, std::size_t end, const double* eta, double* mu, double* dev,
                         double* scratch) const {
    if constexpr (kHasArrayForm) {
      family_.mean_and_deviance_rows(ctx_.y.data() + begin, eta, mu, dev, scratch, end - begin);
    } else {
      for (std::size_t i = 0; i < end - begin; ++i) {
        mu[i] = family_.inverse_link(eta[i]);
        dev[i] = family_.unit_deviance(ctx_.y[begin + i], mu[i]);
      }
    }
  }

  // The rows [begin, end)'s weighted deviances added in row order.
  void add_deviances(std::size_t begin, std::size_t end, const double* eta, const double* mu, const double* dev,
                     RowTotals& totals) const {
    bool finite = true;
    double total = totals.deviance;
    const std::size_t n = end - begin;
    for (std::size_t i = 0; i < n; ++i)
      finite = finite && std::isfinite(eta[i]) && std::isfinite(mu[i]) && std::isfinite(dev[i]);
    if (ctx_.weights) {
      const double* prior = ctx_.weights->data() + begin;
      for (std::size_t i = 0; i < n; ++i) total += prior[i] * dev[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) total += dev[i];
    }
    totals.deviance = total;
    totals.finite = totals.finite && finite;
  }

  void working_rows(std::size_t begin, std::size_t end, const double* eta, const double* mu, double* w,
                    double* z) const {
    const double* y = ctx_.y.data() + begin;
    const double* prior = ctx_.weights ? ctx_.weights->data() + begin : nullptr;
    if constexpr (kHasArrayWorking) {
      family_.working_rows(y, prior, eta, mu, w, z, end - begin);
      return;
    }
    for (std::size_t i = 0; i < end - begin; ++i) {
      const WorkingPair pair = family_.working_weight_and_response(y[i], prior ? prior[i] : 1.0, eta[i], mu[i]);
      w[i] = pair.weight;
      z[i] = pair.response;
    }
  }

  const FitContext& ctx_;
  const F& family_;
};

// The trial at beta: eta = X beta + offset, then everything else in the
// same pass over X (X'WX speculatively: a step that is accepted needs it
// for the next iteration).
inline void evaluate_beta(const DataPasses& passes, const RowKernel& rows, const Matrix& s_lambda, const Vector& beta,
                          Trial& t) {
  passes.pirls_pass(&beta, rows, true, t.pass);
  t.has_gram = true;
  t.penalised = t.deviance() + quadratic_form(s_lambda, beta);
}

// A step-halving candidate: eta is the midpoint of the two endpoints' eta
// (X is linear), and only the per-row quantities are recomputed. A null
// base_eta is the eta of beta = 0 without an offset: zero.
inline void evaluate_midpoint(const DataPasses& passes, const RowKernel& rows, const Matrix& s_lambda,
                              const Vector& beta, const Vector* base_eta, Trial& t) {
  Vector& eta = t.pass.eta;
  if (base_eta) {
    for (std::size_t i = 0; i < eta.size(); ++i) eta[i] = (eta[i] + (*base_eta)[i]) * 0.5;
  } else {
    for (std::size_t i = 0; i < eta.size(); ++i) eta[i] = (eta[i] + 0.0) * 0.5;
  }
  passes.pirls_pass(nullptr, rows, false, t.pass);
  t.has_gram = false;
  t.penalised = t.deviance() + quadratic_form(s_lambda, beta);
}

// X'WX and X'Wz at the trial's own eta, when the pass that made it skipped them.
inline void ensure_gram(const DataPasses& passes, const RowKernel& rows, Trial& t) {
  if (t.has_gram) return;
  passes.pirls_pass(nullptr, rows, true, t.pass);
  t.has_gram = true;
}

inline bool step_is_bad(const Trial& t, double pd_prev, bool first_iteration) {
  if (!std::isfinite(t.penalised) || !t.finite()) return true;
  if (first_iteration) return false;
  return t.penalised - pd_prev > kIncreaseFactor * (std::fabs(pd_prev) + kIncreaseOffset);
}

// The factor reported when no step was ever accepted: chol(X' diag(w) X + S_lambda + delta I).
Result<Matrix> fallback_factor(const FitContext& ctx, const Matrix& s_lambda);

// "PIRLS factor: " in front of a factor-and-solve SingularSystem message.
ZelvoError wrap_factor_error(ZelvoError error);

}  // namespace pirls_detail

// Each iteration reads X once: the pass at a new beta computes its eta and,
// block by block, mu, the deviance, W, z and X'WX, X'Wz for the next solve.
// Step halving moves eta along the segment between the endpoints' eta and
// reads X again only for the X'WX of a halved step that is accepted.
//
// Per row the solver keeps two vectors, the eta of the current point and of
// the trial: mu, W and z live only inside a pass (the inner fits of a
// finite-difference Hessian may run side by side, so every n-vector a fit
// keeps counts once per thread). What the final record needs of W is the
// X'WX it was solved with, kept as working_gram; mu is recomputed from eta
// at the end.
template <Family F>
Result<InnerFit> pirls(const FitContext& ctx, const F& family, const VectorView& rho, const WarmStart* warm) {
  using namespace pirls_detail;
  const ContextPasses passes(ctx);
  const FamilyRows<F> rows(ctx, family);
  const std::size_t n = passes->num_rows();
  const std::size_t p = passes->num_coefs();
  const Matrix s_lambda = penalty_sum(ctx.penalties, rho, p);

  // Both etas, and mu at the end, from the context's pool when it has one:
  // every entry is written before it is read.
  VectorPool* pool = ctx.vector_pool.get();
  Trial cur, trial;
  cur.pass.keep_rows = false;
  trial.pass.keep_rows = false;
  cur.pass.eta = take_vector(pool, n);
  trial.pass.eta = take_vector(pool, n);
  if (warm) {
    cur.pass.eta.assign(warm->eta.begin(), warm->eta.end());
  } else if (ctx.initial_eta) {
    cur.pass.eta.assign(ctx.initial_eta->begin(), ctx.initial_eta->end());
  } else {
    for (std::size_t i = 0; i < n; ++i) cur.pass.eta[i] = family.link(family.initial_mean(ctx.y[i]));
  }
  if (warm && warm->pass) {
    cur.pass.gram = warm->pass->gram;
    cur.pass.cross = warm->pass->cross;
    cur.pass.totals = RowTotals{warm->pass->deviance, warm->pass->finite};
  } else {
    passes->pirls_pass(nullptr, rows, true, cur.pass);
  }
  cur.has_gram = true;
  Vector beta = warm ? warm->beta : Vector(p, 0.0);
  cur.penalised = cur.deviance() + (warm ? quadratic_form(s_lambda, beta) : 0.0);
  // The eta of the current beta, the far end of a halving: before any step
  // is accepted that of the start's beta (beta = 0: the offset or zero,
  // null; not the family's starting eta); afterwards cur's own.
  const Vector* beta_eta = warm ? &warm->eta : ctx.offset ? &*ctx.offset : nullptr;
  // A warm start is a point beta reached: its first step must descend. It
  // may not end the fit: one Newton step from a start 1e-5 away leaves an
  // error of order 1e-10, which the Hessian's differences would divide by
  // their step; the second step takes it to rounding.
  const bool lenient_first = warm == nullptr;

  Vector beta_new;
  Matrix working_gram = cur.pass.gram;  // that of the last accepted solve
  Matrix chol;
  bool accepted_any = false;
  bool converged = false;
  double d_prev = cur.deviance();
  double pd_prev = cur.penalised;
  std::size_t iterations = ctx.inner_settings.max_iterations;

  for (std::size_t k = 0; k < ctx.inner_settings.max_iterations; ++k) {
    ZELVO_TRY(check_cancelled());
    ensure_gram(*passes, rows, cur);
    Matrix h = cur.pass.gram;
    for (std::size_t i = 0; i < h.size(); ++i) h.data()[i] += s_lambda.data()[i];
    auto factored = factor_and_solve(h, cur.pass.cross);
    if (!factored.ok()) return wrap_factor_error(std::move(factored).error());
    beta_new = std::move(factored.value().second);

    evaluate_beta(*passes, rows, s_lambda, beta_new, trial);
    bool bad = step_is_bad(trial, pd_prev, lenient_first && k == 0);
    for (int halvings = 0; bad && halvings < kMaxHalvings; ++halvings) {
      // Up to kMaxHalvings passes over the rows (all of them when the
      // trial is NaN): long enough on large data to need their own check.
      ZELVO_TRY(check_cancelled());
      for (std::size_t j = 0; j < p; ++j) beta_new[j] = (beta_new[j] + beta[j]) * 0.5;
      evaluate_midpoint(*passes, rows, s_lambda, beta_new, beta_eta, trial);
      bad = step_is_bad(trial, pd_prev, lenient_first && k == 0);
    }
    if (bad) {
      iterations = k + 1;
      break;
    }

    std::swap(beta, beta_new);
    std::swap(working_gram, cur.pass.gram);
    std::swap(cur, trial);
    beta_eta = &cur.pass.eta;
    chol = std::move(factored.value().first);
    accepted_any = true;
    if (k > 0 && std::fabs(d_prev - cur.deviance()) / (std::fabs(d_prev) + kDenominatorGuard) <
                     ctx.inner_settings.tolerance) {
      converged = true;
      iterations = k + 1;
      break;
    }
    d_prev = cur.deviance();
    pd_prev = cur.penalised;
  }

  give_vector(pool, trial.pass.eta);
  if (warm && !converged) {
    give_vector(pool, cur.pass.eta);
    return pirls(ctx, family, rho, nullptr);
  }
  if (!accepted_any) {
    ZELVO_TRY_ASSIGN(chol, fallback_factor(ctx, s_lambda));
  }

  trial = Trial{};
  InnerFit fit;
  if (cur.has_gram) {
    fit.final_pass = PassAtEta{std::move(cur.pass.gram), std::move(cur.pass.cross), cur.pass.totals.deviance,
                               cur.pass.totals.finite};
  }
  fit.beta = std::move(beta);
  fit.deviance = cur.deviance();
  fit.eta = std::move(cur.pass.eta);
  fit.mu = take_vector(pool, n);
  // The means as the passes compute them, where the family has their array
  // form (one vector exp instead of n calls to the C library's).
  if constexpr (requires(const F& f, const double* in, double* out) { f.mean_rows(in, out, n); }) {
    family.mean_rows(fit.eta.data(), fit.mu.data(), n);
  } else {
    for (std::size_t i = 0; i < n; ++i) fit.mu[i] = family.inverse_link(fit.eta[i]);
  }
  fit.working_gram = std::move(working_gram);
  fit.hessian_chol = std::move(chol);
  fit.n = n;
  fit.p = p;
  fit.iterations = iterations;
  fit.converged = converged;
  if constexpr (F::has_observed_info_step) add_inverse_gaussian_observed_info(ctx, rho, s_lambda, fit);
  return fit;
}

}  // namespace zelvo
