#include "family/ocat.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "numerics/format.hpp"

namespace zelvo {

Vector ocat_cut_points(const VectorView& theta) {
  const std::size_t n_cats = theta.size + 2;
  Vector cuts(n_cats + 1);
  cuts[0] = -std::numeric_limits<double>::infinity();
  cuts[1] = -1.0;
  for (std::size_t k = 2; k < n_cats; ++k) cuts[k] = cuts[k - 1] + std::exp(theta[k - 2]);
  cuts[n_cats] = std::numeric_limits<double>::infinity();
  return cuts;
}

Ocat::Ocat(std::size_t n_cats, Vector theta) : n_cats_(n_cats), theta_(std::move(theta)) {
  if (n_cats_ < 3 || theta_.size() != n_cats_ - 2) {
    std::fputs("Ocat built with n_cats < 3 or a theta whose length is not n_cats - 2\n", stderr);
    std::abort();
  }
  cuts_ = ocat_cut_points(theta_);
}

Status check_ocat_response(std::uint64_t n_cats, const VectorView& y) {
  const double top = static_cast<double>(n_cats);
  for (std::size_t i = 0; i < y.size; ++i) {
    const double r = std::round(y[i]);
    if (!(r >= 1.0 && r <= top)) {  // NaN fails
      return ZelvoError::invalid_parameter("Ocat requires y to be an integer in 1..=" + format_number(n_cats) +
                                           "; got y=" + format_number(y[i]) + " at row " +
                                           format_number(std::uint64_t{i}));
    }
  }
  return Ok{};
}

namespace {

// f, f' and f'' of the logistic density at a cut point minus eta; all 0 at
// an infinite argument.
struct DensityTerms {
  double f = 0.0, f1 = 0.0, f2 = 0.0;
};

// From the tail t = e^{-|x|} already at hand.
DensityTerms density_terms(double x, double t) {
  if (std::isinf(x)) return {};
  return {logistic_density_from_tail(t), logistic_density_derivative_from_tail(x, t),
          logistic_density_second_derivative_from_tail(t)};
}

}  // namespace

// With G = -log P, P = F(B - eta) - F(A - eta) for the cut points A below and
// B above, and subscripts for partial derivatives (e for eta):
//   P_e = f(A-e) - f(B-e), P_A = -f(A-e), P_B = f(B-e),
//   P_ee = f'(B-e) - f'(A-e), P_eA = f'(A-e), P_eB = -f'(B-e),
//   P_eee = f''(A-e) - f''(B-e), P_eeA = -f''(A-e), P_eeB = f''(B-e);
//   G_a = -P_a/P, G_ea = -P_ea/P + P_e P_a/P^2,
//   G_ee = -P_ee/P + P_e^2/P^2, G_eee = -P_eee/P + 3 P_ee P_e/P^2 - 2 P_e^3/P^3,
//   G_eea = -P_eea/P + (P_ee P_a + 2 P_ea P_e)/P^2 - 2 P_e^2 P_a/P^3.
ShapeRowDerivatives Ocat::shape_row(double y, double w, double eta, double, double* dl, double* cross,
                                    double* dw) const {
  const std::size_t free_cuts = n_cats_ - 2;
  for (std::size_t j = 0; j < free_cuts; ++j) dl[j] = cross[j] = dw[j] = 0.0;
  const std::size_t k = category(y);
  // The two tails serve the densities and the probability.
  const double u = cuts_[k - 1] - eta;
  const double d = cuts_[k] - eta;
  const double a = logistic_tail(u);
  const double b = logistic_tail(d);
  const DensityTerms lo = density_terms(u, a);
  const DensityTerms hi = density_terms(d, b);
  const double p = ocat_interval_probability(u, d, a, b);
  const double pe = lo.f - hi.f;
  const double pee = hi.f1 - lo.f1;
  const double peee = lo.f2 - hi.f2;
  const double ge = pe / p;  // -G_e
  const double gee = -pee / p + ge * ge;
  const double geee = -peee / p + 3.0 * pee * pe / (p * p) - 2.0 * ge * ge * ge;
  // One free cut point: its index among the row parameters and its partials.
  const auto add_cut = [&](std::size_t cut, double pa, double pea, double peea) {
    if (cut < 2 || cut > n_cats_ - 1) return;
    const double ga = -pa / p;
    const double gea = -pea / p + pe * pa / (p * p);
    const double geea = -peea / p + (pee * pa + 2.0 * pea * pe) / (p * p) - 2.0 * ge * ge * pa / p;
    dl[cut - 2] = w * ga;
    cross[cut - 2] = w * gea;
    dw[cut - 2] = w * geea;
  };
  add_cut(k - 1, -lo.f, lo.f1, -lo.f2);
  add_cut(k, hi.f, -hi.f1, hi.f2);
  return {w * gee, w * geee};
}

Matrix Ocat::row_param_jacobian() const {
  const std::size_t k = n_cats_ - 2;
  Matrix j(k, k, 0.0);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b <= a; ++b) j(a, b) = std::exp(theta_[b]);
  return j;
}

Status Ocat::validate_response(const VectorView& y) const { return check_ocat_response(n_cats_, y); }

}  // namespace zelvo
