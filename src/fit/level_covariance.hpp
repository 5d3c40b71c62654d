// The posterior covariance of a model with a random-effect factor of many
// levels, kept factored: with the level block of the coefficients at
// columns [level_start, level_start + L) and the other q columns (the dense
// block, in column order) around it,
//
//   V = scale [ P          -P U'            ]     P = A_F^{-1} (q x q)
//             [ -U P       D^{-1} + U P U'  ]     U (L x q), D diagonal
//
// (inner/re_system.hpp). O(L q) numbers instead of (q + L)^2: at 50,000
// levels the dense matrix would take 20 GB. A FittedGam holds either this
// or a dense vcov.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "numerics/matrix.hpp"

namespace zelvo {

struct LevelCovariance {
  std::uint64_t level_start = 0;
  Vector level_variance;  // L, scale / D_l
  Matrix level_part;      // L x q, row l = u_l'
  Matrix dense_block;     // q x q, scale P
  bool operator==(const LevelCovariance&) const = default;

  std::size_t num_levels() const { return level_variance.size(); }
  std::size_t num_coefs() const { return level_variance.size() + dense_block.rows(); }
};

// x'Vx for a row x of p = num_coefs() entries: with v = x_F - U'x_Z it is
// v'(scale P)v + sum_l x_l^2 scale / D_l. magnitude receives the same sum
// of absolute products (the size of the rounding in the result).
double level_quadratic_form(const LevelCovariance& cov, const double* x, double& magnitude);

// V as a dense p x p matrix (p^2 doubles: only for a caller that asks).
Matrix level_dense_covariance(const LevelCovariance& cov);

// Empty when the parts agree with each other and with p coefficients,
// otherwise what disagrees.
std::string level_covariance_mismatch(const LevelCovariance& cov, std::size_t p);

}  // namespace zelvo
