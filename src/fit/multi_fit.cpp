/*
 * Fits a family with several linear predictors by joining one design per predictor into a single
 * block design and minimising a Laplace REML score over one log smoothing parameter per penalty.
 * fit_multi_predictor checks the design count and dispatches on the family kind; fit_family builds
 * the joint design and hands a MultiPredictorStrategy to drive_fit, which calls validate, prepare,
 * minimise and record in turn. minimise evaluates reml_of, which runs the joint inner Newton fit
 * at rho and adds the exact gradient correction from hessian_change_terms and row_leverages.
 * record refits at the chosen rho and summarises it with scale fixed.
 */
#include "fit/multi_fit.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "fit/fit_driver.hpp"
#include "fit/fit_summary.hpp"
#include "fit/fit_typed.hpp"
#include "numerics/format.hpp"
#include "numerics/linalg.hpp"
#include "outer/fixed_rho.hpp"
#include "score/envelope.hpp"

namespace zelvo {
namespace {

// The value of log(2 pi) used in the constant term of the score, scaled by half the joint
// null-space dimension.
constexpr double kLogTwoPi = 1.8378770664093453;

// C_i = X_i H^{-1} X_i' for every row: the K x K leverages of the joint
// coefficients, packed like the family's Hessian (n rows).
template <MultiPredictorFamily F>
Matrix row_leverages(const FitContext& ctx, const MultiLayout& layout, const Matrix& a_inv) {
  constexpr std::size_t K = F::num_predictors;
  // p is the joint width: first_col has K + 1 entries, the last being the total column count.
  const std::size_t n = ctx.y.size(), p = layout.first_col[K];
  Matrix out(n, RowDerivatives<K>::kPairs, 0.0);
  Vector tmp(p);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = ctx.model_matrix.row(i);
    for (std::size_t b = 0; b < K; ++b) {
      // tmp = H^{-1}[:, block b] x_ib, needed only on the blocks a <= b.
      for (std::size_t r = 0; r < layout.first_col[b + 1]; ++r) {
        const double* inv_row = a_inv.row(r);
        double sum = 0.0;
        for (std::size_t j = layout.first_col[b]; j < layout.first_col[b + 1]; ++j) sum += inv_row[j] * row[j];
        tmp[r] = sum;
      }
      // Only the pairs a <= b are stored, so each packed entry is x_ia' (H^{-1})_ab x_ib for the
      // upper triangle of the K x K leverage.
      for (std::size_t a = 0; a <= b; ++a) {
        double sum = 0.0;
        for (std::size_t j = layout.first_col[a]; j < layout.first_col[a + 1]; ++j) sum += row[j] * tmp[j];
        out(i, packed_pair(K, a, b)) = sum;
      }
    }
  }
  return out;
}

// 1/2 tr(H^{-1} dH/drho_k) for every k, dH/drho_k = sum_i w_i X_i' (dh_i)
// X_i with dh_i[a][b] = sum_c f_abc d eta_c and d beta = -H^{-1} lambda_k S_k beta.
template <MultiPredictorFamily F>
Vector hessian_change_terms(const FitContext& ctx, const MultiLayout& layout, const F& family,
                            const MultiInnerFit& fit, const Matrix& a_inv, const VectorView& rho) {
  constexpr std::size_t K = F::num_predictors;
  const std::size_t n = ctx.y.size(), m = ctx.penalties.size();
  // The leverages and the per-row family derivatives depend only on the fit, not on the penalty k,
  // so both are computed once before the loop over penalties.
  const Matrix leverage = row_leverages<F>(ctx, layout, a_inv);
  std::vector<RowDerivatives<K>> derivs(n);
  for (std::size_t i = 0; i < n; ++i) {
    derivs[i] = family.derivatives(ctx.y[i], multi_detail::etas_of_row<F>(fit.eta, i), true);
  }
  Vector out(m, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    // d beta / d rho_k = -lambda_k H^{-1} S_k beta, with lambda_k = exp(rho_k); the sign and scale
    // are folded into sb before the solve.
    Vector sb = mat_vec(ctx.penalties[k], fit.beta);
    for (double& v : sb) v *= -std::exp(rho[k]);
    const Vector dbeta = mat_vec(a_inv, sb);
    // deta holds one change vector per linear predictor, indexed deta[c][i] below.
    const std::vector<Vector> deta = multi_detail::linear_predictors(ctx, layout, dbeta);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = multi_detail::row_weight(ctx, i);
      // A zero-weight row contributes nothing to dH, so it is skipped.
      if (w == 0.0) continue;
      double row_total = 0.0;
      for (std::size_t a = 0; a < K; ++a) {
        for (std::size_t b = a; b < K; ++b) {
          double dh = 0.0;
          for (std::size_t c = 0; c < K; ++c) {
            // f_abc is symmetric: index it by the sorted triple.
            std::size_t s0 = a, s1 = b, s2 = c;
            // Three compare-swaps sort any triple; (2, 0, 1) becomes (0, 2, 1) after the second
            // swap and (0, 1, 2) after the third.
            if (s2 < s1) std::swap(s1, s2);
            if (s1 < s0) std::swap(s0, s1);
            if (s2 < s1) std::swap(s1, s2);
            dh += derivs[i].third[packed_triple(K, s0, s1, s2)] * deta[c][i];
          }
          // Only a <= b is looped, so each off-diagonal pair stands for both (a, b) and (b, a) in
          // the trace and is counted twice.
          row_total += (a == b ? 1.0 : 2.0) * dh * leverage(i, packed_pair(K, a, b));
        }
      }
      total += w * row_total;
    }
    out[k] = 0.5 * total;
  }
  return out;
}

template <MultiPredictorFamily F>
Result<RemlScore> reml_of(const FitContext& ctx, const MultiLayout& layout, const F& family, const VectorView& rho) {
  // Any failure of the inner fit returns from here as the score's error.
  ZELVO_TRY_ASSIGN(const MultiInnerFit fit, multi_newton_fit(ctx, layout, family, rho));
  const std::size_t m = ctx.penalties.size();
  const Matrix a_inv = spd_inverse(fit.hessian_chol);
  double log_det = 0.0;
  // log|H| from the Cholesky factor L: the determinant is the product of L_jj squared, so the log
  // sums 2 log L_jj over the diagonal.
  for (std::size_t j = 0; j < fit.hessian_chol.rows(); ++j) log_det += 2.0 * std::log(fit.hessian_chol(j, j));
  const HalfLogPseudoDet half_log_s = half_log_pseudo_det(ctx, rho);
  const Vector change = hessian_change_terms(ctx, layout, family, fit, a_inv, rho);
  RemlScore score;
  score.gradient.assign(m, 0.0);
  double penalty = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const double lambda = std::exp(rho[k]);
    const double q = quadratic_form(ctx.penalties[k], fit.beta);
    penalty += lambda * q;
    // Each gradient entry adds the derivative of the penalty term (half lambda beta' S beta, by
    // the envelope property of beta-hat), of 1/2 log|H| through lambda directly, minus that of 1/2
    // log|S|_+, plus the term for H changing through beta-hat.
    score.gradient[k] = 0.5 * lambda * q + 0.5 * lambda * trace_product(a_inv, ctx.penalties[k]) -
                        half_log_s.gradient[k] + change[k];
  }
  // fit.neg_loglik stands for the weighted sum of row terms; the penalty enters halved, matching
  // 1/2 beta' S_lambda beta.
  score.value = fit.neg_loglik + 0.5 * penalty + 0.5 * log_det - half_log_s.value -
                0.5 * static_cast<double>(ctx.penalty_null_dim) * kLogTwoPi;
  return score;
}

// A family with several linear predictors as a strategy of the fit driver.
template <MultiPredictorFamily F>
class MultiPredictorStrategy {
 public:
  MultiPredictorStrategy(MultiLayout layout, std::vector<Predictor> extra)
      : layout_(std::move(layout)), extra_(std::move(extra)) {}

  Status validate(std::size_t n_rows, const VectorView& y, const std::optional<VectorView>& weights,
                  const FitOptions& options) const {
    // The response callback accepts every value; the family's own response check runs after the
    // shared count and offset checks pass.
    ZELVO_TRY(check_request(n_rows, y, weights, options.offset, [](const VectorView&) -> Status { return Ok{}; }));
    return F::validate_response(y);
  }

  Status prepare(FitContext ctx, const FitOptions&) {
    // ctx_ must be assigned before the family is built, because for_response reads ctx_.y and ctx
    // itself has been moved from.
    ctx_ = std::move(ctx);
    family_ = F::for_response(ctx_.y);
    return Ok{};
  }

  Result<OuterResult> minimise(const FixedRho& fixed) const {
    // The lambda captures the strategy by reference, so the score is only valid while this object
    // lives, which holds through the call below.
    const ScoreFunction score = [&](const VectorView& rho) { return reml_of(ctx_, layout_, family_, rho); };
    // The search starts at rho = 0, i.e. lambda = 1 for every penalty, with the entries in fixed
    // held as given.
    return outer_newton_fixed(score, Vector(ctx_.penalties.size(), 0.0), fixed);
  }

  // Covariance H^{-1}: the dispersion is modelled, not estimated (scale 1).
  Result<FittedGam> record(const OuterResult& outer) const {
    // The refit at the chosen rho supplies beta and H, which the outer result does not keep.
    ZELVO_TRY_ASSIGN(MultiInnerFit final_fit, multi_newton_fit(ctx_, layout_, family_, outer.rho));
    InnerFit summary_input;
    summary_input.beta = final_fit.beta;
    summary_input.hessian_chol = std::move(final_fit.hessian_chol);
    summary_input.working_gram = std::move(final_fit.data_hessian);
    summary_input.n = ctx_.y.size();
    summary_input.p = final_fit.beta.size();
    FittedGam gam = summarise_fit(ctx_, summary_input, outer.rho, ScaleRule::Fixed, 0.0);
    gam.converged = outer.converged && final_fit.converged;
    // The recorded link is that of the first linear predictor; the other predictors' links are not
    // stored here.
    gam.link_kind = F::links[0];
    gam.shape_params = family_.constants();
    gam.extra_predictors = extra_;
    return gam;
  }

 private:
  MultiLayout layout_;
  std::vector<Predictor> extra_;
  F family_;
  FitContext ctx_;
};

template <MultiPredictorFamily F>
Result<FittedGam> fit_family(std::vector<Design> designs, std::size_t n_rows, const VectorView& y,
                             const std::optional<VectorView>& weights, const FitOptions& options) {
  MultiLayout layout;
  // joint_design empties each part's matrix and penalties but leaves its predictor, which is moved
  // out afterwards.
  Design joint = joint_design(designs, layout);
  joint.predictor = std::move(designs[0].predictor);
  std::vector<Predictor> extra;
  for (std::size_t k = 1; k < designs.size(); ++k) extra.push_back(std::move(designs[k].predictor));
  MultiPredictorStrategy<F> strategy(std::move(layout), std::move(extra));
  return drive_fit(strategy, std::move(joint), n_rows, y, weights, options);
}

}  // namespace

Design joint_design(std::vector<Design>& parts, MultiLayout& layout) {
  // first_col holds cumulative block starts: widths 4 and 2 give {0, 4, 6}, so p = 6 and block k
  // spans first_col[k] up to first_col[k + 1].
  layout.first_col.assign(1, 0);
  for (const Design& d : parts) layout.first_col.push_back(layout.first_col.back() + d.model_matrix.cols());
  const std::size_t p = layout.first_col.back();
  // The row count is read from the first part; an empty list gives a 0 x 0 joint matrix.
  const std::size_t n = parts.empty() ? 0 : parts[0].model_matrix.rows();
  Design joint;
  joint.model_matrix = Matrix(n, p, 0.0);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    Design& part = parts[k];
    const std::size_t first = layout.first_col[k];
    for (std::size_t i = 0; i < n; ++i) {
      const double* src = part.model_matrix.row(i);
      double* dst = joint.model_matrix.row(i) + first;
      for (std::size_t j = 0; j < part.model_matrix.cols(); ++j) dst[j] = src[j];
    }
    // Penalty indices of this part's groups are shifted by the number of penalties already joined,
    // so they keep pointing at their own embedded penalties.
    const std::size_t first_member = joint.penalties.size();
    for (const Matrix& s : part.penalties) {
      Matrix embedded(p, p, 0.0);
      for (std::size_t r = 0; r < s.rows(); ++r)
        for (std::size_t c = 0; c < s.cols(); ++c) embedded(first + r, first + c) = s(r, c);
      joint.penalties.push_back(std::move(embedded));
    }
    joint.penalty_ranks.insert(joint.penalty_ranks.end(), part.penalty_ranks.begin(), part.penalty_ranks.end());
    joint.penalty_log_dets.insert(joint.penalty_log_dets.end(), part.penalty_log_dets.begin(),
                                  part.penalty_log_dets.end());
    joint.penalty_null_dim += part.penalty_null_dim;
    for (PenaltyGroup group : part.penalty_groups) {
      for (std::size_t& member : group.members) member += first_member;
      group.first_col += first;
      joint.penalty_groups.push_back(std::move(group));
    }
    // The copied matrix and penalties are released right after use so the parts and the joint
    // design are not held in full together.
    part.model_matrix = Matrix();
    part.local_rows.reset();
    part.penalties.clear();
  }
  return joint;
}

Result<RemlScore> multi_reml_score(const FitContext& ctx, const MultiLayout& layout, const GaussianLs& family,
                                   const VectorView& rho) {
  return reml_of(ctx, layout, family, rho);
}

Result<FittedGam> fit_multi_predictor(FamilyKind kind, std::vector<Design> designs, std::size_t n_rows,
                                      const VectorView& y, const std::optional<VectorView>& weights,
                                      const FitOptions& options) {
  const std::size_t expected = family_row(kind).num_predictors();
  // The design count must match the family's predictor count before any dispatch.
  if (designs.size() != expected) {
    return ZelvoError::invalid_parameter("family " + quoted(family_row(kind).name) + " has " +
                                         format_number(std::uint64_t{expected}) + " linear predictors; got " +
                                         format_number(std::uint64_t{designs.size()}) + " designs");
  }
  switch (kind) {
    case FamilyKind::GaussianLs: return fit_family<GaussianLs>(std::move(designs), n_rows, y, weights, options);
    // Every other kind, including one whose count matched above, is refused below.
    default: break;
  }
  return ZelvoError::invalid_parameter("family " + quoted(family_row(kind).name) +
                                       " has one linear predictor; fit it with one term list");
}

}  // namespace zelvo
