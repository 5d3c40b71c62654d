/*
 * Evaluates and expands the factored covariance held in LevelCovariance. level_quadratic_form
 * computes x'Vx in O(Lq + q^2) work without building V. level_dense_covariance writes the full p x
 * p matrix. level_covariance_mismatch reports whether the stored shapes agree with each other and
 * with p. The first two functions index x, level_part and dense_block by those shapes without
 * checking them.
 */
#include "fit/level_covariance.hpp"

#include <cmath>
#include <string>

#include "numerics/linalg.hpp"

namespace zelvo {

double level_quadratic_form(const LevelCovariance& cov, const double* x, double& magnitude) {
  const std::size_t q = cov.dense_block.rows();
  const std::size_t num_levels = cov.num_levels();
  const std::size_t start = cov.level_start;
  const double* levels = x + start;
  Vector v(q), v_abs(q);
  for (std::size_t k = 0; k < q; ++k) {
    // With level_start 2, three levels and q = 4, v takes x[0], x[1], x[5] and x[6], and the
    // levels are x[2] to x[4].
    v[k] = x[k < start ? k : k + num_levels];
    v_abs[k] = std::fabs(v[k]);
  }
  double var = 0.0;
  magnitude = 0.0;
  for (std::size_t l = 0; l < num_levels; ++l) {
    // Zero level entries are skipped, so a row that touches few levels adds O(q) work per nonzero
    // level.
    if (levels[l] == 0.0) continue;
    const double* u = cov.level_part.row(l);
    for (std::size_t k = 0; k < q; ++k) {
      v[k] -= levels[l] * u[k];
      // v_abs accumulates |x_F| plus every |x_l u_l|, which bounds |v| term by term for the
      // magnitude sum.
      v_abs[k] += std::fabs(levels[l] * u[k]);
    }
    var += levels[l] * levels[l] * cov.level_variance[l];
    magnitude += std::fabs(levels[l] * levels[l] * cov.level_variance[l]);
  }
  for (std::size_t a = 0; a < q; ++a) {
    const double* row = cov.dense_block.row(a);
    double va = 0.0, va_abs = 0.0;
    for (std::size_t b = 0; b < q; ++b) {
      va += row[b] * v[b];
      va_abs += std::fabs(row[b]) * v_abs[b];
    }
    var += v[a] * va;
    magnitude += v_abs[a] * va_abs;
  }
  return var;
}

Matrix level_dense_covariance(const LevelCovariance& cov) {
  const std::size_t q = cov.dense_block.rows();
  const std::size_t num_levels = cov.num_levels();
  const std::size_t p = cov.num_coefs();
  const std::size_t start = cov.level_start;
  auto column = [&](std::size_t k) { return k < start ? k : k + num_levels; };
  Matrix out(p, p, 0.0);
  const Matrix pu = mat_mul(cov.level_part, cov.dense_block);  // L x q, row l = (scale P u_l)'
  for (std::size_t a = 0; a < q; ++a)
    for (std::size_t b = 0; b < q; ++b) out(column(a), column(b)) = cov.dense_block(a, b);
  for (std::size_t l = 0; l < num_levels; ++l) {
    for (std::size_t k = 0; k < q; ++k) {
      // The cross blocks -scale U P are written to both sides, keeping the result symmetric.
      out(column(k), start + l) = -pu(l, k);
      out(start + l, column(k)) = -pu(l, k);
    }
    const double* pl = pu.row(l);
    for (std::size_t m = 0; m < num_levels; ++m) {
      const double* um = cov.level_part.row(m);
      double total = 0.0;
      // The level block entry (l, m) is u_l' scale P u_m. The diagonal then also gets scale / D_l.
      for (std::size_t k = 0; k < q; ++k) total += pl[k] * um[k];
      out(start + l, start + m) = total;
    }
    out(start + l, start + l) += cov.level_variance[l];
  }
  return out;
}

std::string level_covariance_mismatch(const LevelCovariance& cov, std::size_t p) {
  const std::size_t q = cov.dense_block.rows();
  const std::size_t num_levels = cov.num_levels();
  if (cov.dense_block.cols() != q || cov.level_part.rows() != num_levels || cov.level_part.cols() != q ||
      q + num_levels != p || cov.level_start > q) {
    return "level_vcov has a " + std::to_string(q) + " x " + std::to_string(cov.dense_block.cols()) +
           " dense block, " + std::to_string(num_levels) + " level variances, a " +
           std::to_string(cov.level_part.rows()) + " x " + std::to_string(cov.level_part.cols()) +
           " level part and level_start " + std::to_string(cov.level_start) + " for " + std::to_string(p) +
           " coefficients";
  }
  return {};
}

}  // namespace zelvo
