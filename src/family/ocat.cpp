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

Matrix Ocat::row_param_jacobian() const {
  const std::size_t k = n_cats_ - 2;
  Matrix j(k, k, 0.0);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b <= a; ++b) j(a, b) = std::exp(theta_[b]);
  return j;
}

Status Ocat::validate_response(const VectorView& y) const { return check_ocat_response(n_cats_, y); }

}  // namespace zelvo
