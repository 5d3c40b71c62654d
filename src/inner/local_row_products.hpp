// x_i' M x_i and x_i' D[:, c] from the local form of the model matrix
// (design/local_rows.hpp), for the leverages and sensitivities of a fit.
//
// With row i of term s written u_is' V_s[b_is] (columns cols_s):
//   x_i' M x_i = sum over term pairs (s, t) of u_is' Q_st[b_is, b_it] u_it,
//     Q_st[b, c] = V_s[b] Msym[cols_s, cols_t] V_t[c]',  Msym = (M + M') / 2,
//     the pairs s < t counted twice;
//   x_i' D[:, c] = sum over terms s of u_is' L_s[b_is][:, c],  L_s[b] = V_s[b] D[cols_s, :].
// The tables are made once per call; each row then costs a few dozen
// multiply-adds where the model matrix takes p (p + k). Exact algebra: the
// results are the model-matrix ones up to rounding, and each row's value
// depends on that row alone (any thread count gives the same bits).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "design/local_rows.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

// The tables of all term pairs hold at most this many doubles.
constexpr std::size_t kMaxLocalProductTables = std::size_t{1} << 20;

class LocalRowProducts {
 public:
  // The tables for local, M (p x p) and D (p x k); nothing when they would
  // exceed kMaxLocalProductTables or when the model matrix's products cost
  // less per pass.
  static std::optional<LocalRowProducts> make(const LocalRows& local, const Matrix& m, const Matrix& d);

  // quad[0, count) and lin[c][0, count) for the rows [begin, begin + count)
  // of rows, which has the structure of the local form these were made from.
  void rows(const LocalRows& rows, std::size_t begin, std::size_t count, double* quad,
            const std::vector<double*>& lin) const;

 private:
  struct Pair {
    std::size_t s = 0, t = 0;
    double factor = 1.0;  // 2 for s < t
    std::vector<double> q;  // [b][c][a][e], b < nb_s, c < nb_t, a < d_s, e < d_t
  };
  std::size_t k_ = 0;
  std::vector<Pair> pairs_;
  std::vector<std::vector<double>> lin_;  // per term: [b][a][c]
};

}  // namespace zelvo
