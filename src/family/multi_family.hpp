// Families with several linear predictors: eta_1 = X_1 beta_1, ...,
// eta_K = X_K beta_K, each with its own link, its own terms and penalties.
//
// A family of this kind gives, per observation, the negative log-likelihood
// f(y; eta_1, ..., eta_K) and its first three derivatives in the etas. The
// joint full-Newton inner fit (inner/multi_newton.hpp) builds the gradient
// and the penalised Hessian of all coefficients from the first two; the
// REML gradient adds the change of that Hessian with the coefficients, which
// needs the third. Everything here is per observation and free of state;
// the solver applies the prior weights.
//
// Adding a family of this kind: a header with a value type that satisfies
// MultiPredictorFamily, one registry row (registry.cpp) naming its
// predictor links, and the line of fit_multi_predictor (fit/multi_fit.cpp)
// that maps the row's kind to the type. Solver, criterion, driver strategy,
// prediction and persistence are generic over it.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>

#include "family/link.hpp"
#include "numerics/matrix.hpp"
#include "numerics/result.hpp"

namespace zelvo {

// Index of the packed symmetric pair (a, b), a <= b, in a K x K matrix
// stored by rows of its upper triangle: (0,0), (0,1), ..., (1,1), ...
constexpr std::size_t packed_pair(std::size_t k, std::size_t a, std::size_t b) {
  return a * k - a * (a - 1) / 2 + (b - a);
}

// Index of the packed symmetric triple (a, b, c), a <= b <= c.
constexpr std::size_t packed_triple(std::size_t k, std::size_t a, std::size_t b, std::size_t c) {
  std::size_t index = 0;
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i; j < k; ++j)
      for (std::size_t l = j; l < k; ++l) {
        if (i == a && j == b && l == c) return index;
        ++index;
      }
  return index;
}

// f and its derivatives at one observation, for K linear predictors.
template <std::size_t K>
struct RowDerivatives {
  static constexpr std::size_t kPairs = K * (K + 1) / 2;
  static constexpr std::size_t kTriples = K * (K + 1) * (K + 2) / 6;
  double value = 0.0;                  // f = -log density
  std::array<double, K> grad{};        // df / d eta_a
  std::array<double, kPairs> hess{};   // d2f / d eta_a d eta_b, packed
  std::array<double, kTriples> third{};  // d3f / d eta_a d eta_b d eta_c, packed
};

template <class F>
concept MultiPredictorFamily = requires(const F& f, double y, const std::array<double, F::num_predictors>& eta,
                                        const Vector& yv, const VectorView& yview, const std::optional<Vector>& w) {
  { F::num_predictors } -> std::convertible_to<std::size_t>;
  // The link of each predictor (the first is the one FittedGam records).
  { F::links[0] } -> std::convertible_to<LinkKind>;
  // The family's own response check, after the finite-data checks.
  { F::validate_response(yview) } -> std::same_as<Status>;
  // The family value for a response (constants that follow the units of y),
  // and those constants as the fit stores them (FittedGam::shape_params).
  { F::for_response(yv) } -> std::same_as<F>;
  { f.constants() } -> std::same_as<Vector>;
  // Value and derivatives (third derivatives only when asked: they cost).
  { f.derivatives(y, eta, true) } -> std::same_as<RowDerivatives<F::num_predictors>>;
  // A start for each predictor's intercept from the response.
  { f.initial_intercepts(yv, w) } -> std::same_as<std::array<double, F::num_predictors>>;
};

}  // namespace zelvo
