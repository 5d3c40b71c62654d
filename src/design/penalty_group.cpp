/*
 * Sums the members' penalties, eigen-decomposes the sum to find its rank and range space U, and
 * projects every member onto that space as U' S_j U. Members are numbered consecutively from
 * first_member and all share the w columns starting at first_col.
 */
#include "design/penalty_group.hpp"

#include <algorithm>
#include <cassert>

#include "design/design.hpp"
#include "numerics/linalg.hpp"

namespace zelvo {

PenaltyGroup build_penalty_group(const std::vector<Matrix>& term_penalties, std::size_t first_member,
                                 std::size_t first_col) {
  assert(term_penalties.size() >= 2);
  const std::size_t w = term_penalties.front().rows();
  PenaltyGroup group;
  for (std::size_t j = 0; j < term_penalties.size(); ++j) group.members.push_back(first_member + j);
  group.first_col = first_col;
  group.num_cols = w;

  Matrix sum(w, w, 0.0);
  for (const Matrix& s : term_penalties) sum = add(sum, s);
  auto eig = symmetric_eigen(sum);
  // On failure the group keeps rank 0 and no range_penalties.
  if (!eig.ok()) return group;
  const Vector& values = eig.value().values;  // ascending
  double largest = 0.0;
  for (double v : values)
    if (v > largest) largest = v;
  // The floor of 1 keeps the tolerance absolute for tiny sums: a largest eigenvalue of 1e-3 still
  // gives threshold 1e-10.
  const double threshold = kPenaltyRankTol * std::max(largest, 1.0);
  const std::size_t null_dim =
      static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [&](double v) { return !(v > threshold); }));
  group.rank = w - null_dim;

  // U: the eigenvectors of the retained (largest) eigenvalues.
  Matrix u(w, group.rank);
  for (std::size_t i = 0; i < w; ++i)
    for (std::size_t c = 0; c < group.rank; ++c) u(i, c) = eig.value().vectors(i, null_dim + c);
  const Matrix u_t = transpose(u);
  for (const Matrix& s : term_penalties) {
    Matrix projected = mat_mul(mat_mul(u_t, s), u);
    for (std::size_t i = 0; i < group.rank; ++i)
      for (std::size_t j = 0; j < i; ++j) projected(i, j) = projected(j, i) = 0.5 * (projected(i, j) + projected(j, i));
    group.range_penalties.push_back(std::move(projected));
  }
  return group;
}

}  // namespace zelvo
