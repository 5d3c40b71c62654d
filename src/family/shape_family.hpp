// Families whose shape parameters are estimated jointly with the smoothing
// parameters (negative binomial, scaled t, Tweedie, ordered categorical).
//
// A shape family value carries its shape parameters. The joint criterion
// works on unconstrained coordinates s_1..s_k (the joint vector is
// (rho_1, ..., rho_m, s_1, ..., s_k)); the family says how its own value maps to them and
// back, so the criterion never asks which family it holds:
//   shape_coordinates()   the coordinates of this value (the search start)
//   with_shape(s)         a value with the shape decoded from s (clamps and
//                         floors applied); fixed settings of the value (for
//                         example a number of categories) are kept
//   criterion_dispersion  phi_V of the criterion (1 unless the family has a
//                         dispersion of its own); the posterior covariance
//                         is phi_V * H^{-1}
//   reported_scale        what FittedGam::scale reports
//   saturated_loglik      l_s on the raw response (the phi argument unused)
// Families with has_analytic_shape_grad also provide
//   analytic_shape_score_gradient(y, mu, penalised_deviance, n_minus_null_dim)
// returning dV/ds with beta, mu and the penalised Hessian held fixed.
// Families with an exact shape gradient (score/shape_gradient.hpp) also
// provide the derivatives of each observation's half deviance and working
// weight in their row parameters, through
//   shape_row(y, w, eta, mu, dl, cross, dw) -> ShapeRowDerivatives.
// A family whose start depends on the whole response may provide
//   prepared_for(y)       the value to fit y with (called once per fit).
// A family that can estimate the shape parameters its caller left out from
// a pilot fit provides
//   wants_pilot_start()   whether this value has such parameters
//   start_from_pilot(y, weights, mu)
//                         the value with them estimated from the response
//                         and the means mu of a fit at this value (rho = 0),
//                         the caller's own parameters kept
// so that the joint search starts near its optimum rather than at a fixed
// default that may be far from it in the data's units.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>

#include "family/family.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

// What one observation adds to the exact shape gradient besides its
// derivatives in the row parameters: l = w d / 2, W its working weight.
struct ShapeRowDerivatives {
  double curvature = 0.0;   // d2l / deta2
  double weight_eta = 0.0;  // dW / deta
};

template <class F>
concept ShapeFamily = requires(const F& f, const VectorView& s, const VectorView& y, double phi) {
  { F::display_name } -> std::convertible_to<const char*>;
  { F::link_kind } -> std::convertible_to<LinkKind>;
  { F::has_analytic_shape_grad } -> std::convertible_to<bool>;
  { f.shape_coordinates() } -> std::same_as<Vector>;
  { f.with_shape(s) } -> std::same_as<F>;
  { f.criterion_dispersion() } -> std::convertible_to<double>;
  { f.reported_scale() } -> std::convertible_to<double>;
  { f.saturated_loglik(y, phi) } -> std::convertible_to<double>;
  { f.validate_response(y) } -> std::same_as<Status>;
};

template <class F>
concept PilotStartFamily = requires(const F& f, const VectorView& y, const std::optional<VectorView>& w,
                                    const Vector& mu) {
  { f.wants_pilot_start() } -> std::convertible_to<bool>;
  { f.start_from_pilot(y, w, mu) } -> std::same_as<F>;
};

// The value a shape family fits y with: prepared_for(y) when the family
// defines it, the value itself otherwise.
template <class F>
F prepared_for(const F& family, const VectorView& y) {
  if constexpr (requires { { family.prepared_for(y) } -> std::same_as<F>; }) {
    return family.prepared_for(y);
  } else {
    return family;
  }
}

}  // namespace zelvo
