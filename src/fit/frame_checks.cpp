// Consistency of the extents stored in a decoded record. Prediction trusts
// them (matrix products are sized from the knots and centring shapes, beta
// and vcov from the model matrix width), so a frame whose extents disagree
// is refused when it is read instead of failing, or reading out of bounds,
// at prediction time. Knot values themselves are checked when a predictor is
// evaluated.
#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>

#include "fit/frame_codec.hpp"

namespace zelvo::frame {

namespace {

std::string shape_text(std::size_t rows, std::size_t cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// Empty when m is rows x cols, else "{name} is a x b, expected c x d".
std::string shape_mismatch(const char* name, const Matrix& m, std::size_t rows, std::size_t cols) {
  if (m.rows() == rows && m.cols() == cols) return {};
  return std::string(name) + " is " + shape_text(m.rows(), m.cols()) + ", expected " + shape_text(rows, cols);
}

// Checks a sum-to-zero centring for a basis of num_basis functions (>= 1).
std::string centring_mismatch(const Matrix& centring, std::size_t num_basis, const char* counted) {
  if (num_basis == 0) return std::string("no ") + counted;
  std::string why = shape_mismatch("centring", centring, num_basis, num_basis - 1);
  return why.empty() ? why : why + " for " + std::to_string(num_basis) + " " + counted;
}

// Empty when m has `rows` rows and between 1 and `rows` columns (a
// transform that may leave some directions uncentred).
std::string transform_mismatch(const char* name, const Matrix& m, std::size_t rows) {
  if (m.rows() == rows && m.cols() >= 1 && m.cols() <= rows) return {};
  return std::string(name) + " is " + shape_text(m.rows(), m.cols()) + ", expected " + std::to_string(rows) +
         " rows and between 1 and " + std::to_string(rows) + " columns";
}

// Number of basis functions of a tensor margin with num_knots knots.
std::size_t margin_functions(MarginBasis bs, std::size_t num_knots) {
  if (bs == MarginBasis::Cr) return num_knots;
  return num_knots == 0 ? 0 : num_knots - 1;
}

std::size_t term_width(const Predictor& predictor, std::string& why);

// Width of a by term (intercept included): its smooths, each cr, cc (either
// possibly uncentred) or re, side by side.
std::size_t by_width(const ByPredictor& p, std::string& why) {
  if (p.smooths.empty() || (p.levels.empty() ? p.smooths.size() != 1 : p.smooths.size() != p.levels.size())) {
    why = "by predictor has " + std::to_string(p.smooths.size()) + " smooths for " + std::to_string(p.levels.size()) +
          " levels";
    return 0;
  }
  std::size_t width = 1;
  for (const Predictor& smooth : p.smooths) {
    if (const auto* cr = std::get_if<CrPredictor>(&smooth.value)) {
      why = cr->knots.empty() ? "no knots" : transform_mismatch("centring", cr->centring, cr->knots.size());
      width += cr->centring.cols();
    } else if (const auto* cc = std::get_if<CcPredictor>(&smooth.value)) {
      why = cc->knots.size() < 2 ? "too few knots" : transform_mismatch("centring", cc->centring, cc->knots.size() - 1);
      width += cc->centring.cols();
    } else if (const auto* re = std::get_if<RePredictor>(&smooth.value)) {
      width += re->levels.size();
    } else {
      why = "a by predictor's smooths must be cr, cc or re";
    }
    if (!why.empty()) return 0;
  }
  return width;
}

// Width of the model matrix a single-term predictor builds (intercept
// included), or a description of its inconsistency in `why`.
std::size_t term_width(const Predictor& predictor, std::string& why) {
  return std::visit(
      [&](const auto& p) -> std::size_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, CrPredictor>) {
          why = centring_mismatch(p.centring, p.knots.size(), "knots");
          return p.knots.size();
        } else if constexpr (std::is_same_v<T, RePredictor>) {
          return 1 + p.levels.size();
        } else if constexpr (std::is_same_v<T, CrStablePredictor>) {
          const std::size_t k = p.knots.size();
          why = centring_mismatch(p.centring, k, "knots");
          if (why.empty()) why = shape_mismatch("reparam_v", p.reparam_v, k - 1, k - 1);
          return k;
        } else if constexpr (std::is_same_v<T, TensorPredictor>) {
          if (p.bs_a == MarginBasis::Cr && p.bs_b == MarginBasis::Cr && !p.has_third_margin() &&
              p.xp_a.rows() == p.xp_a.cols() && p.xp_b.rows() == p.xp_b.cols()) {
            // The full two-margin product of cr margins.
            const std::size_t ka = p.knots_a.size();
            const std::size_t kb = p.knots_b.size();
            std::size_t kab = 0;
            why = shape_mismatch("xp_a", p.xp_a, ka, ka);
            if (why.empty()) why = shape_mismatch("xp_b", p.xp_b, kb, kb);
            if (why.empty() && __builtin_mul_overflow(ka, kb, &kab)) why = "knots_a and knots_b are too long";
            // Side constraints may leave fewer than kab - 1 columns.
            const bool constrained = p.centring.rows() == kab && p.centring.cols() >= 1 && p.centring.cols() < kab;
            if (why.empty() && !constrained) why = centring_mismatch(p.centring, kab, "tensor basis functions");
            return 1 + p.centring.cols();
          }
          why = transform_mismatch("xp_a", p.xp_a, margin_functions(p.bs_a, p.knots_a.size()));
          if (why.empty()) why = transform_mismatch("xp_b", p.xp_b, margin_functions(p.bs_b, p.knots_b.size()));
          if (why.empty() && p.has_third_margin()) {
            why = transform_mismatch("xp_c", p.xp_c, margin_functions(p.bs_c, p.knots_c.size()));
          }
          std::size_t width = 0;
          if (why.empty() && __builtin_mul_overflow(p.xp_a.cols(), p.xp_b.cols(), &width)) why = "margins too large";
          if (why.empty() && p.has_third_margin() && __builtin_mul_overflow(width, p.xp_c.cols(), &width)) {
            why = "margins too large";
          }
          if (why.empty()) why = transform_mismatch("centring", p.centring, width);
          return 1 + p.centring.cols();
        } else if constexpr (std::is_same_v<T, LinearPredictor>) {
          return 2;
        } else if constexpr (std::is_same_v<T, CcPredictor>) {
          if (p.knots.size() < 2) {
            why = "too few knots";
            return 0;
          }
          why = centring_mismatch(p.centring, p.knots.size() - 1, "basis functions");
          return p.knots.size() - 1;
        } else if constexpr (std::is_same_v<T, ByPredictor>) {
          return by_width(p, why);
        } else if constexpr (std::is_same_v<T, TpPredictor>) {
          // [1, a, b, kernel functions] times the centring.
          const std::size_t u = p.points.rows(), m = p.radial.cols();
          if (u == 0 || m == 0) {
            why = "a tp predictor needs points and kernel functions";
            return 0;
          }
          why = shape_mismatch("points", p.points, u, 2);
          if (why.empty()) why = shape_mismatch("radial", p.radial, u, m);
          if (why.empty()) why = transform_mismatch("centring", p.centring, m + 3);
          return 1 + p.centring.cols();
        } else {
          why = "an additive predictor cannot be a term of an additive predictor";
          return 0;
        }
      },
      predictor.value);
}

std::string additive_mismatch(const AdditivePredictor& p, std::size_t& width) {
  const std::size_t num_terms = p.term_predictors.size();
  if (p.cols_used.size() != num_terms || p.term_col_ranges.size() != num_terms) {
    return "additive predictor has " + std::to_string(num_terms) + " terms, " + std::to_string(p.cols_used.size()) +
           " cols_used entries and " + std::to_string(p.term_col_ranges.size()) + " term_col_ranges";
  }
  width = 1;  // the intercept column
  for (std::size_t t = 0; t < num_terms; ++t) {
    const std::string term = "term " + std::to_string(t) + ": ";
    std::string why;
    const std::size_t term_cols = term_width(p.term_predictors[t], why) - 1;
    if (!why.empty()) return term + why;
    std::size_t expected_cols = 1;
    if (const auto* te = std::get_if<TensorPredictor>(&p.term_predictors[t].value)) {
      expected_cols = te->has_third_margin() ? 3 : 2;
    } else if (std::holds_alternative<ByPredictor>(p.term_predictors[t].value) ||
               std::holds_alternative<TpPredictor>(p.term_predictors[t].value)) {
      expected_cols = 2;
    }
    if (p.cols_used[t].size() != expected_cols) {
      return term + "cols_used has " + std::to_string(p.cols_used[t].size()) + " entries, expected " +
             std::to_string(expected_cols);
    }
    const auto [first, last] = p.term_col_ranges[t];
    if (first != width || last < first || last - first != term_cols) {
      return term + "column range [" + std::to_string(first) + ", " + std::to_string(last) + ") should be [" +
             std::to_string(width) + ", " + std::to_string(width + term_cols) + ")";
    }
    width += term_cols;
  }
  return {};
}

}  // namespace

std::string find_inconsistency(const FittedGam& fit) {
  std::size_t width = 0;
  std::string why;
  if (const auto* additive = std::get_if<AdditivePredictor>(&fit.predictor.value)) {
    why = additive_mismatch(*additive, width);
  } else {
    width = term_width(fit.predictor, why);
  }
  if (!why.empty()) return "predictor: " + why;
  // Further linear predictors are additive; beta and vcov hold all of them.
  for (std::size_t k = 0; k < fit.extra_predictors.size(); ++k) {
    const auto* additive = std::get_if<AdditivePredictor>(&fit.extra_predictors[k].value);
    if (additive == nullptr) return "extra_predictors[" + std::to_string(k) + "]: must be an additive predictor";
    std::size_t extra_width = 0;
    why = additive_mismatch(*additive, extra_width);
    if (!why.empty()) return "extra_predictors[" + std::to_string(k) + "]: " + why;
    width += extra_width;
  }
  if (fit.beta.size() != width) {
    return "beta has " + std::to_string(fit.beta.size()) + " entries but the predictor builds " +
           std::to_string(width) + " columns";
  }
  if (fit.level_vcov) {
    why = level_covariance_mismatch(*fit.level_vcov, width);
    if (!why.empty()) return why;
    if (!fit.vcov.empty()) return "a model with level_vcov must have an empty vcov";
  } else {
    why = shape_mismatch("vcov", fit.vcov, width, width);
    if (!why.empty()) return why;
  }
  if (fit.lambda.size() != fit.rho.size() || fit.edf_per_term.size() != fit.rho.size()) {
    return "rho, lambda and edf_per_term have " + std::to_string(fit.rho.size()) + ", " +
           std::to_string(fit.lambda.size()) + " and " + std::to_string(fit.edf_per_term.size()) +
           " entries; they must have the same length";
  }
  return {};
}

}  // namespace zelvo::frame
