/*
 * Builds the ordered categorical family's cut points from the log gaps, checks responses, and
 * caches each row's category for the fit's response. The constructor derives the cut points once
 * from theta. prepared_for builds a shared table tied to the response's address and length.
 * categories_of hands out a slice of that table only when a pointer falls inside that response;
 * otherwise callers round y themselves.
 */
#include "family/ocat.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "numerics/format.hpp"

namespace zelvo {

// Example: theta = {0} gives R = 3 and cuts {-inf, -1, 0, +inf}. exp makes every gap positive, so
// the cuts ascend strictly.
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

// Lower triangular because alpha_{a+2} = -1 + sum over b <= a of exp(theta_b).
Matrix Ocat::row_param_jacobian() const {
  const std::size_t k = n_cats_ - 2;
  Matrix j(k, k, 0.0);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b <= a; ++b) j(a, b) = std::exp(theta_[b]);
  return j;
}

Ocat Ocat::prepared_for(const VectorView& y) const {
  Ocat f(*this);
  f.categories_.reset();
  // With no table (R too large, a strided view or an empty y), categories_of returns null for
  // every chunk.
  if (n_cats_ > std::numeric_limits<std::uint32_t>::max() || y.stride != 1 || y.size == 0) return f;
  auto table = std::make_shared<RowCategories>();
  table->y_begin = y.data;
  table->num_rows = y.size;
  table->k.resize(y.size);
  for (std::size_t i = 0; i < y.size; ++i) table->k[i] = static_cast<std::uint32_t>(category(y[i]));
  f.categories_ = std::move(table);
  return f;
}

const std::uint32_t* Ocat::categories_of(const double* y, std::size_t n) const {
  if (!categories_) return nullptr;
  // Addresses compared as integers: y need not point into the table's array.
  const auto begin = reinterpret_cast<std::uintptr_t>(categories_->y_begin);
  const auto at = reinterpret_cast<std::uintptr_t>(y);
  // Rejects pointers below the table's start or not on a double boundary of it.
  if (at < begin || (at - begin) % sizeof(double) != 0) return nullptr;
  const std::size_t first = (at - begin) / sizeof(double);
  // The check is written as n > num_rows - first so that first + n cannot overflow.
  if (first > categories_->num_rows || n > categories_->num_rows - first) return nullptr;
  return categories_->k.data() + first;
}

Status Ocat::validate_response(const VectorView& y) const { return check_ocat_response(n_cats_, y); }

}  // namespace zelvo
