// log|lambda_1 P_1 + lambda_2 P_2 + ...| of overlapping penalties and its
// rho-gradient: against the eigenvalues of the formed sum where that is
// accurate, against the limit the determinant approaches when one term
// dominates, and against finite differences of itself at ratios of the
// smoothing parameters where the formed sum has lost its small eigenvalues.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "design/design_fixtures.hpp"
#include "design/term_spec.hpp"
#include "numerics/linalg.hpp"
#include "score/group_log_det.hpp"

namespace zelvo {
namespace {

// The two range penalties of a 5 x 4 tensor term.
std::vector<Matrix> tensor_parts() {
  const Matrix x = testing::sample_x(150, 3, 17);
  const Design d = build_additive_design(x, {TensorTerm{0, 2, 5, 4}}).value();
  return d.penalty_groups.at(0).range_penalties;
}

// Three rank-3 symmetric matrices in 7 dimensions whose sum has full rank.
std::vector<Matrix> random_parts() {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal;
  std::vector<Matrix> parts;
  for (int j = 0; j < 3; ++j) {
    Matrix f(7, 3);
    for (double& v : f.storage()) v = normal(gen);
    parts.push_back(mat_mul(f, transpose(f)));
  }
  return parts;
}

struct Dense {
  double log_det;
  Vector traces;
};

Dense dense_route(const std::vector<Matrix>& parts, const Vector& lambda) {
  const std::size_t d = parts[0].rows();
  Matrix m(d, d, 0.0);
  for (std::size_t j = 0; j < parts.size(); ++j)
    for (std::size_t e = 0; e < m.size(); ++e) m.data()[e] += lambda[j] * parts[j].data()[e];
  const SymmetricEigen eig = symmetric_eigen(m).value();
  Dense out{0.0, {}};
  for (double v : eig.values) out.log_det += std::log(v);
  for (std::size_t j = 0; j < parts.size(); ++j) {
    double t = 0.0;  // lambda_j tr(M^{-1} P_j) = lambda_j sum_k q_k' P_j q_k / mu_k
    for (std::size_t k = 0; k < d; ++k) {
      double quad = 0.0;
      for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) quad += eig.vectors(a, k) * parts[j](a, b) * eig.vectors(b, k);
      t += quad / eig.values[k];
    }
    out.traces.push_back(lambda[j] * t);
  }
  return out;
}

Vector exp_of(const Vector& rho) {
  Vector out;
  for (double r : rho) out.push_back(std::exp(r));
  return out;
}

TEST(GroupLogDet, MatchesTheFormedSumAtModerateRatios) {
  for (const auto& parts : {tensor_parts(), random_parts()}) {
    for (const Vector& rho : {Vector{0, 0, 0}, Vector{2.5, -1, 0.5}, Vector{-3, 4, 1}}) {
      const Vector lambda = exp_of(Vector(rho.begin(), rho.begin() + static_cast<long>(parts.size())));
      const GroupLogDet g = group_log_det(parts, lambda);
      const Dense ref = dense_route(parts, lambda);
      EXPECT_NEAR(g.log_det, ref.log_det, 1e-10 * (1 + std::fabs(ref.log_det))) << "rho0=" << rho[0];
      ASSERT_EQ(g.traces.size(), parts.size());
      double sum = 0.0;
      for (std::size_t j = 0; j < parts.size(); ++j) {
        EXPECT_NEAR(g.traces[j], ref.traces[j], 1e-9) << "part " << j << " rho0=" << rho[0];
        sum += g.traces[j];
      }
      EXPECT_NEAR(sum, static_cast<double>(parts[0].rows()), 1e-9);  // log|M| is homogeneous of degree d
    }
  }
}

TEST(GroupLogDet, ApproachesTheDominatedLimit) {
  // lambda_1 >> lambda_2: log|M| -> r_1 rho_1 + log|P_1|_+ + (d - r_1) rho_2 +
  // log|N' P_2 N|, N an orthonormal basis of the null space of P_1, with a
  // relative error of order lambda_2 / lambda_1 (here e^-70).
  const std::vector<Matrix> parts = tensor_parts();
  const std::size_t d = parts[0].rows();
  const SymmetricEigen e1 = symmetric_eigen(parts[0]).value();
  std::size_t null_dim = 0;
  while (e1.values[null_dim] <= 1e-10 * e1.values.back()) ++null_dim;
  const std::size_t r1 = d - null_dim;
  Matrix n(d, null_dim);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t c = 0; c < null_dim; ++c) n(i, c) = e1.vectors(i, c);
  const SymmetricEigen e2 = symmetric_eigen(mat_mul(mat_mul(transpose(n), parts[1]), n)).value();
  double limit_const = 0.0;
  for (std::size_t k = null_dim; k < d; ++k) limit_const += std::log(e1.values[k]);
  for (double v : e2.values) limit_const += std::log(v);

  for (const Vector& rho : {Vector{35.0, -35.0}, Vector{20.0, -50.0}}) {
    const GroupLogDet g = group_log_det(parts, exp_of(rho));
    const double limit = static_cast<double>(r1) * rho[0] + static_cast<double>(d - r1) * rho[1] + limit_const;
    EXPECT_NEAR(g.log_det, limit, 1e-11 * std::fabs(limit)) << "rho=(" << rho[0] << ", " << rho[1] << ")";
    EXPECT_NEAR(g.traces[0], static_cast<double>(r1), 1e-9);
    EXPECT_NEAR(g.traces[1], static_cast<double>(d - r1), 1e-9);
  }
  // And with the roles exchanged (the second term dominant).
  const GroupLogDet swapped = group_log_det({parts[1], parts[0]}, exp_of({-35.0, 35.0}));
  const GroupLogDet direct = group_log_det(parts, exp_of({35.0, -35.0}));
  EXPECT_NEAR(swapped.log_det, direct.log_det, 1e-12 * std::fabs(direct.log_det));
}

TEST(GroupLogDet, GradientIsTheDerivativeAtAnyRatio) {
  // At ratios of e^24 and more the formed sum carries rounding errors of
  // order 1e-16 e^24 in its small eigenvalues; differences of log|M| would
  // amplify them beyond the tolerance below.
  const double h = 1e-4;
  for (const auto& parts : {tensor_parts(), random_parts()}) {
    const std::size_t m = parts.size();
    for (const Vector& base : {Vector{12, -12, 0}, Vector{-20, 15, 3}, Vector{30, 0, -30}}) {
      const Vector rho(base.begin(), base.begin() + static_cast<long>(m));
      const GroupLogDet g = group_log_det(parts, exp_of(rho));
      for (std::size_t k = 0; k < m; ++k) {
        Vector up = rho, down = rho;
        up[k] += h;
        down[k] -= h;
        const double fd = (group_log_det(parts, exp_of(up)).log_det - group_log_det(parts, exp_of(down)).log_det) /
                          (2 * h);
        EXPECT_NEAR(g.traces[k], fd, 1e-6) << "k=" << k << " rho0=" << rho[0] << " parts=" << m;
      }
    }
  }
}

TEST(GroupLogDet, SingularSumIsNaN) {
  // Two copies of one rank-deficient matrix: their sum is singular, which a
  // group never is; the result says so instead of a finite number.
  Matrix p(3, 3, 0.0);
  p(0, 0) = 1.0;
  const GroupLogDet g = group_log_det({p, p}, {1.0, 2.0});
  EXPECT_TRUE(std::isnan(g.log_det));
}

}  // namespace
}  // namespace zelvo
