// X'WX and X'Wz from the local form of the model matrix (design/local_rows.hpp).
//
// With row i of term s written u_is' V_s[b_is]:
//   block (s, t) of X'WX = sum over bins (b, c) of V_s[b]' C_st[b, c] V_t[c],
//   C_st[b, c] = sum over the rows i in bins (b, c) of w_i u_is u_it',
//   block s of X'Wz = sum over bins b of V_s[b]' c_s[b], c_s[b] = sum w_i z_i u_is.
// A pass adds each row to the tables C and c (a diagonal block only ever
// pairs a row's bin with itself); finalise_local_gram multiplies by the V's
// once. Exact algebra: the result is the model-matrix Gram up to rounding.
//
// A pass's tasks each fill their own LocalGramTables, added in task order
// before the one finalisation, so the result is the same for any thread
// count. Weights follow GramAccumulator's rules: a zero weight skips its row
// (a non-finite coordinate there stays out), a negative one subtracts, a NaN
// one makes the sums NaN.
#pragma once

#include <cstddef>
#include <vector>

#include "design/local_rows.hpp"
#include "numerics/matrix.hpp"

namespace zelvo {

// A term pair's table holds at most this many doubles; a design with a
// larger one (a wide tensor beside another smooth) takes the model-matrix
// route.
constexpr std::size_t kMaxLocalPairTable = std::size_t{1} << 16;
// All tables of one task hold at most this many doubles (8 MB).
constexpr std::size_t kMaxLocalTables = std::size_t{1} << 20;

// Where each table sits in a task's flat array of doubles.
struct LocalGramLayout {
  std::size_t num_terms = 0;
  std::vector<std::size_t> pair_offset;   // (s, t), s <= t, at s * num_terms + t
  std::vector<std::size_t> cross_offset;  // per term
  std::size_t gram_size = 0;              // doubles of all pair tables
  std::size_t total_size = 0;             // with the cross tables
};

// The layout of local's tables; false when a pair table would exceed
// kMaxLocalPairTable or all of them kMaxLocalTables.
bool local_gram_layout(const LocalRows& local, bool with_cross, LocalGramLayout& layout);

// Whether a pass over the n rows of local forms X'WX faster from the local
// form than from the p-column model matrix: the per-row multiply-adds of
// the tables plus their per-task reduction and the finalisation, against
// the model-matrix Gram's p(p + 1) / 2 per row.
bool local_gram_pays(const LocalRows& local, const LocalGramLayout& layout, std::size_t num_tasks);

// One task's tables.
class LocalGramTables {
 public:
  LocalGramTables() = default;
  LocalGramTables(const LocalGramLayout& layout, bool with_cross);
  // Adds the rows [begin, begin + rows) (row indices of local), weights
  // w[0, rows) and, with cross, wz[0, rows). Only local's coordinates, bins
  // and term sizes are read, so local may be a task's own rows (see
  // LocalRowBuilder::build_rows).
  void add(const LocalRows& local, std::size_t begin, std::size_t rows, const double* w, const double* wz);
  std::vector<double>& values() { return values_; }
  const std::vector<double>& values() const { return values_; }

 private:
  const LocalGramLayout* layout_ = nullptr;
  bool with_cross_ = false;
  std::vector<double> values_;
};

// Adds the tables in order and finalises: gram (p x p, both triangles) and,
// when cross is non-null, X'Wz.
void finalise_local_gram(const LocalRows& local, const LocalGramLayout& layout, std::vector<LocalGramTables>& parts,
                         Matrix& gram, Vector* cross);

// eta = X beta from the local form: per term and bin g[b] = V[b] beta_s
// (its columns' coefficients), computed once, then per row the sum over
// terms of u_is' g_s[b_is]: dim multiply-adds per term instead of p.
class LocalLinearPredictor {
 public:
  LocalLinearPredictor(const LocalRows& local, const Vector& beta);
  // eta[0, count) for the rows [begin, begin + count).
  void rows(std::size_t begin, std::size_t count, double* eta) const;
  // The same for the rows [begin, begin + count) of rows, which has the
  // structure of the local form this was made from but its own coordinates
  // (a task's, see LocalRowBuilder).
  void rows(const LocalRows& rows, std::size_t begin, std::size_t count, double* eta) const;

 private:
  const LocalRows& local_;
  std::vector<Vector> bin_values_;  // per term: num_bins x dim
};

// Whether the local form reads fewer values per row than the model matrix's
// p (a spline term reads 4 or 16 whatever its width).
bool local_linear_predictor_pays(const LocalRows& local);

// X'v from the local form: per term and bin c_s[b] = sum over the rows in
// bin b of v_i u_is, then block s of X'v = sum over b of V_s[b]' c_s[b].
// One task's tables; tasks add theirs in task order at the finalisation, so
// the result is the same for any thread count.
class LocalCrossTables {
 public:
  LocalCrossTables() = default;
  explicit LocalCrossTables(const LocalRows& local);
  // Adds the rows [begin, begin + count) of rows (local's structure, its
  // own coordinates: see LocalGramTables::add) with values v[0, count).
  void add(const LocalRows& rows, std::size_t begin, std::size_t count, const double* v);
  const std::vector<double>& values() const { return values_; }
  const std::vector<std::size_t>& offsets() const { return offset_; }

 private:
  std::vector<std::size_t> offset_;  // per term, then the total
  std::vector<double> values_;
};

// X'v (p values) from the tasks' tables added in order.
void finalise_local_cross(const LocalRows& local, const std::vector<LocalCrossTables>& parts, Vector& cross);

}  // namespace zelvo
