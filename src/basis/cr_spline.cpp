#include "basis/cr_spline.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "numerics/format.hpp"
#include "numerics/total_order.hpp"

namespace zelvo {

namespace {

// Sorted values closer than this to the last kept value are one distinct value.
constexpr double kDistinctTol = 1e-12;
// Covariate values beyond this magnitude make the cubes of the knot spacings
// in the penalty overflow (or their inverses underflow).
constexpr double kMaxKnotMagnitude = 1e100;
// The smallest number of knots a natural cubic spline basis can have.
constexpr std::size_t kMinKnots = 3;

}  // namespace

namespace {

// The order keys of the column, or false at the first NaN. The keys are
// allocated before the data are read, so a column too long to sort fails at
// once.
bool column_keys(const VectorView& column, std::vector<std::uint64_t>& keys) {
  keys = allocate_order_keys(column.size);
  for (std::size_t r = 0; r < column.size; ++r) {
    const double v = column[r];
    if (std::isnan(v)) return false;
    keys[r] = order_key(v);
  }
  return true;
}

Vector values_of_keys(const std::vector<std::uint64_t>& keys) {
  Vector out = allocate_doubles(keys.size());
  for (std::size_t r = 0; r < keys.size(); ++r) out[r] = from_order_key(keys[r]);
  return out;
}

}  // namespace

Vector sorted_values(const VectorView& column) {
  // The total order sorts -0.0 before 0.0, so the sorted values (and the
  // knots) do not depend on the row order.
  std::vector<std::uint64_t> keys;
  const bool numbers_only = column_keys(column, keys);
  assert(numbers_only && "sorted_values needs a column without NaN");
  (void)numbers_only;
  sort_order_keys(keys);
  return values_of_keys(keys);
}

namespace {

// The collapse of distinct_sorted over values handed in ascending order.
class DistinctCollector {
 public:
  void add(double v) {
    if (kept_.empty() || std::fabs(v - kept_.back()) > kDistinctTol) kept_.push_back(v);
  }
  // Room for count values, so that a column of distinct values is not
  // copied again and again as the collection grows.
  void reserve(std::size_t count) { kept_.reserve(count); }
  Vector take() { return std::move(kept_); }

 private:
  Vector kept_;
};

}  // namespace

Vector distinct_sorted(const VectorView& sorted) {
  DistinctCollector kept;
  for (std::size_t r = 0; r < sorted.size; ++r) kept.add(sorted[r]);
  return kept.take();
}

namespace {

Vector equally_spaced(double start, double end, std::size_t k) {
  const double step = k >= 2 ? (end - start) / static_cast<double>(k - 1) : 0.0;
  Vector knots(k);
  for (std::size_t j = 0; j < k; ++j) knots[j] = static_cast<double>(j) * step + start;
  return knots;
}

// Knots at equally spaced positions along the m >= k distinct values.
Vector along_distinct(const VectorView& u, std::size_t k) {
  const std::size_t m = u.size;
  Vector knots(k);
  for (std::size_t j = 0; j < k; ++j) {
    const double pos = (static_cast<double>(j) / static_cast<double>(k - 1)) * static_cast<double>(m - 1);
    const std::size_t i = (pos >= 0.0) ? static_cast<std::size_t>(std::floor(pos)) : 0;  // NaN -> 0
    if (i < m - 1) {
      const double f = pos - static_cast<double>(i);
      knots[j] = (1.0 - f) * u[i] + f * u[i + 1];
    } else {
      knots[j] = u[m - 1];
    }
  }
  return knots;
}

// k knots need k distinct covariate values: with fewer, some basis
// functions have no data of their own and only the penalty determines them,
// and a k far above the data's size would build k x k matrices for nothing.
// NaN (a single distinct "value") and an empty column are left to the knot
// checks and the row checks, which have their own messages.
Status check_distinct_values(const VectorView& distinct, std::size_t k) {
  const std::size_t m = distinct.size;
  if (m > 0 && !std::isnan(distinct[0])) {
    const double largest = std::max(std::fabs(distinct[0]), std::fabs(distinct[m - 1]));
    if (largest > kMaxKnotMagnitude && std::isfinite(largest)) {
      return ZelvoError::invalid_parameter(
          "a smooth's covariate reaches " + format_compact(largest) + ", beyond " + format_compact(kMaxKnotMagnitude) +
          " where the spline's penalty (cubes of the knot spacings) overflows: rescale it, for example by a power "
          "of 10, before fitting");
    }
  }
  if (k < kMinKnots || m == 0 || m >= k || std::isnan(distinct[0])) return Ok{};
  const std::string values = format_number(std::uint64_t{m}) + (m == 1 ? " distinct value" : " distinct values");
  if (m < kMinKnots) {
    return ZelvoError::invalid_parameter(
        "a smooth needs a covariate with at least 3 distinct values; this one has " + values +
        " (values closer than 1e-12 count as one): use it as a linear or factor term, or rescale it if its values "
        "differ by less than 1e-12");
  }
  return ZelvoError::invalid_parameter("k=" + format_number(std::uint64_t{k}) + " is more than the " + values +
                                       " of the covariate (values closer than 1e-12 count as one): use k=" +
                                       format_number(std::uint64_t{m}) + " or less");
}

}  // namespace

Result<Vector> cr_knots_from_distinct(const VectorView& distinct, std::size_t k) {
  const std::size_t m = distinct.size;
  if (k < kMinKnots) {
    return ZelvoError::invalid_parameter("CR spline needs k ≥ 3 (got " + format_number(std::uint64_t{k}) + ")");
  }
  ZELVO_TRY(check_distinct_values(distinct, k));
  Vector knots;
  if (m < k) {
    knots = m == 0 ? equally_spaced(0.0, 1.0, k) : equally_spaced(distinct[0], distinct[m - 1], k);
  } else {
    knots = along_distinct(distinct, k);
  }
  ZELVO_TRY(check_knots(knots));
  return knots;
}

namespace {

// The knots of a column and, when it holds no NaN, its sorted order keys.
Result<Vector> knots_and_sorted_keys(const VectorView& column, std::size_t k, std::vector<std::uint64_t>& keys) {
  // NaN counts as smaller than every number: it would be the first kept value,
  // and nothing compares as farther than the tolerance from NaN, so a column
  // holding NaN has the single distinct value NaN and yields NaN knots, which
  // check_knots rejects.
  if (!column_keys(column, keys)) {
    const Vector nan_only{std::numeric_limits<double>::quiet_NaN()};
    return cr_knots_from_distinct(nan_only, k);
  }
  sort_order_keys(keys);
  // The distinct values straight from the sorted keys: no sorted copy of the
  // column is needed.
  DistinctCollector distinct;
  distinct.reserve(keys.size());
  for (std::uint64_t key : keys) distinct.add(from_order_key(key));
  return cr_knots_from_distinct(distinct.take(), k);
}

// Runs of at most this many sorted values are evaluated rather than bounded.
constexpr std::size_t kNormLeafRun = 16;
// Points sampled in each piece before the search, so that the first bounds
// already meet a row sum near the largest.
constexpr std::size_t kNormSeeds = 9;
// A run is dropped only when its bound, widened by this relative margin, is
// below the largest row sum found: the margin covers the rounding of the
// bound and of the row sums (a few units of 1e-16 on sums of order one), so
// no dropped value could have given a larger computed row sum.
constexpr double kNormBoundMargin = 1e-9;

// max over the sorted values of the computed row sum, by branch and bound:
// the exact maximum of what evaluating every row would give, because every
// value not evaluated lies in a run whose bound is below a value that was.
class SortedNormSearch {
 public:
  SortedNormSearch(const CrBasisTable& table, const std::vector<std::uint64_t>& keys)
      : table_(table), keys_(keys), row_(table.num_knots()) {}

  double run() {
    const std::size_t n = keys_.size();
    if (n == 0) return 0.0;
    const std::size_t k = table_.num_knots();
    // Runs of values per piece: [start[j], start[j + 1]) lies in piece j, the
    // values below the first knot before start[0], those above the last
    // knot from start[k - 1] on.
    std::vector<std::size_t> start(k);
    for (std::size_t j = 0; j + 1 < k; ++j) start[j] = first_not_below(table_.knot(j));
    start[k - 1] = first_above(table_.knot(k - 1));
    // Outside the knots (never for the knots of this column) every value is
    // evaluated.
    for (std::size_t i = 0; i < start[0]; ++i) evaluate(i);
    for (std::size_t i = start[k - 1]; i < n; ++i) evaluate(i);
    for (std::size_t j = 0; j + 1 < k; ++j) {
      const std::size_t lo = start[j], hi = start[j + 1];
      if (lo >= hi) continue;
      for (std::size_t s = 0; s < kNormSeeds; ++s) evaluate(lo + (hi - lo - 1) * s / (kNormSeeds - 1));
    }
    for (std::size_t j = 0; j + 1 < k; ++j) search(j, start[j], start[j + 1]);
    return best_;
  }

 private:
  double value(std::size_t i) const { return from_order_key(keys_[i]); }

  std::size_t first_not_below(double knot) const {
    return static_cast<std::size_t>(
        std::partition_point(keys_.begin(), keys_.end(), [knot](std::uint64_t key) { return from_order_key(key) < knot; }) -
        keys_.begin());
  }
  std::size_t first_above(double knot) const {
    return static_cast<std::size_t>(
        std::partition_point(keys_.begin(), keys_.end(), [knot](std::uint64_t key) { return !(from_order_key(key) > knot); }) -
        keys_.begin());
  }

  void evaluate(std::size_t i) {
    const double s = table_.abs_row_sum(value(i), row_.data());
    if (s > best_) best_ = s;
  }

  void search(std::size_t piece, std::size_t lo, std::size_t hi) {
    if (lo >= hi) return;
    const double first = value(lo), last = value(hi - 1);
    if (!(first < last)) {
      evaluate(lo);
      return;
    }
    if (hi - lo <= kNormLeafRun) {
      for (std::size_t i = lo; i < hi; ++i)
        if (i == lo || keys_[i] != keys_[i - 1]) evaluate(i);
      return;
    }
    if (table_.abs_row_sum_bound(piece, first, last) * (1.0 + kNormBoundMargin) < best_) return;
    const std::size_t mid = lo + (hi - lo) / 2;
    search(piece, lo, mid);
    search(piece, mid, hi);
  }

  const CrBasisTable& table_;
  const std::vector<std::uint64_t>& keys_;
  Vector row_;
  double best_ = 0.0;
};

}  // namespace

Result<Vector> cr_knots(const VectorView& column, std::size_t k) {
  std::vector<std::uint64_t> keys;
  return knots_and_sorted_keys(column, k, keys);
}

Result<CrKnotsAndNorm> cr_knots_and_basis_norm(const VectorView& column, std::size_t k) {
  std::vector<std::uint64_t> keys;
  ZELVO_TRY_ASSIGN(Vector knots, knots_and_sorted_keys(column, k, keys));
  const CrBasisTable table(knots);
  const double norm = SortedNormSearch(table, keys).run();
  return CrKnotsAndNorm{std::move(knots), norm};
}

Status check_knots(const VectorView& knots) {
  if (knots.size < kMinKnots) {
    return ZelvoError::invalid_parameter("CR spline needs k ≥ 3 (got " + format_number(std::uint64_t{knots.size}) +
                                         ")");
  }
  for (std::size_t j = 1; j < knots.size; ++j) {
    if (!(knots[j] > knots[j - 1])) {
      return ZelvoError::invalid_parameter("CR spline knots must be strictly increasing");
    }
  }
  // An infinite end knot (from an infinite x, or a damaged stored model) would
  // make every basis row NaN and the fit silently meaningless.
  if (!std::isfinite(knots[0]) || !std::isfinite(knots[knots.size - 1])) {
    return ZelvoError::invalid_parameter("CR spline knots must be finite");
  }
  return Ok{};
}

CrBasisTable::CrBasisTable(const VectorView& knots) : knots_(knots.to_vector()) {
  const std::size_t k = knots_.size();
  assert(k >= kMinKnots);
  const std::size_t pieces = k - 1;
  a_.assign(pieces * k, 0.0);
  b_.assign(pieces * k, 0.0);
  c_.assign(pieces * k, 0.0);
  d_.assign(pieces * k, 0.0);
  left_slope_.assign(k, 0.0);
  right_slope_.assign(k, 0.0);

  Vector h(pieces);
  for (std::size_t j = 0; j < pieces; ++j) h[j] = knots_[j + 1] - knots_[j];
  Vector a(k), alpha(k), l(k), mu(k), z(k), c(k);
  for (std::size_t i = 0; i < k; ++i) {
    // Natural spline through the unit data e_i: tridiagonal system for the
    // second-order coefficients c_1 .. c_{k-2}, with c_0 = c_{k-1} = 0.
    for (std::size_t j = 0; j < k; ++j) a[j] = (j == i) ? 1.0 : 0.0;
    for (std::size_t j = 1; j + 1 < k; ++j) {
      alpha[j] = (3.0 / h[j]) * (a[j + 1] - a[j]) - (3.0 / h[j - 1]) * (a[j] - a[j - 1]);
    }
    l[0] = 1.0;
    mu[0] = 0.0;
    z[0] = 0.0;
    for (std::size_t j = 1; j + 1 < k; ++j) {
      l[j] = 2.0 * (h[j - 1] + h[j]) - h[j - 1] * mu[j - 1];
      mu[j] = h[j] / l[j];
      z[j] = (alpha[j] - h[j - 1] * z[j - 1]) / l[j];
    }
    c[k - 1] = 0.0;
    for (std::size_t j = k - 1; j-- > 0;) c[j] = z[j] - mu[j] * c[j + 1];
    for (std::size_t j = 0; j < pieces; ++j) {
      const std::size_t at = j * k + i;
      a_[at] = a[j];
      b_[at] = (a[j + 1] - a[j]) / h[j] - (2.0 * c[j] + c[j + 1]) * h[j] / 3.0;
      c_[at] = c[j];
      d_[at] = (c[j + 1] - c[j]) / (3.0 * h[j]);
    }
    const std::size_t last = (pieces - 1) * k + i;
    const double hl = h[pieces - 1];
    left_slope_[i] = b_[i];
    right_slope_[i] = 3.0 * d_[last] * hl * hl + (2.0 * c_[last] * hl + b_[last]);
  }
}

std::size_t CrBasisTable::piece_of(double x) const {
  // The piece is the last j <= k-2 with !(x < knot_j): the last knot (and
  // NaN) lands in the last piece. Halving without a branch on the data: with
  // scattered x the branch of a plain bisection is a coin toss the processor
  // keeps mispredicting.
  const double* knots = knots_.data();
  std::size_t lo = 0;
  for (std::size_t len = knots_.size() - 1; len > 1;) {
    const std::size_t half = len / 2;
    lo += (x < knots[lo + half]) ? 0 : half;
    len -= half;
  }
  return lo;
}

std::size_t CrBasisTable::local_row(double x, double* u) const {
  const std::size_t k = knots_.size();
  if (x < knots_.front() || x > knots_.back()) {
    const bool left = x < knots_.front();
    const double s = left ? (knots_[0] - x) / (knots_[1] - knots_[0])
                          : (x - knots_[k - 1]) / (knots_[k - 1] - knots_[k - 2]);
    u[0] = 1.0 - s;
    u[1] = s;
    u[2] = 0.0;
    u[3] = 0.0;
    return left ? 0 : k;
  }
  return local_on_piece(x, piece_of(x), u);
}

std::size_t CrBasisTable::local_on_piece(double x, std::size_t j, double* u) const {
  const double s = (x - knots_[j]) / (knots_[j + 1] - knots_[j]);
  const double r = 1.0 - s;
  u[0] = r * r * r;
  u[1] = 3.0 * s * r * r;
  u[2] = 3.0 * s * s * r;
  u[3] = s * s * s;
  return j + 1;
}

std::size_t CrBasisTable::eval_row_and_local(double x, double* out, double* u) const {
  // Outside the knots (a NaN is inside: neither test holds) no bisection is made.
  if (x < knots_.front() || x > knots_.back()) {
    eval_row(x, out);
    return local_row(x, u);
  }
  const std::size_t j = piece_of(x);
  eval_on_piece(x, j, out);
  return local_on_piece(x, j, u);
}

void CrBasisTable::local_bin_matrix(std::size_t bin, double* v) const {
  const std::size_t k = knots_.size();
  assert(bin <= k);
  double* v0 = v;
  double* v1 = v + k;
  double* v2 = v + 2 * k;
  double* v3 = v + 3 * k;
  if (bin == 0 || bin == k) {
    // The linear continuation: the row at the end knot, and the row one end
    // piece's width beyond it.
    const double h = bin == 0 ? knots_[1] - knots_[0] : knots_[k - 1] - knots_[k - 2];
    for (std::size_t i = 0; i < k; ++i) {
      v0[i] = (bin == 0 ? i == 0 : i == k - 1) ? 1.0 : 0.0;
      v1[i] = bin == 0 ? v0[i] - left_slope_[i] * h : right_slope_[i] * h + v0[i];
      v2[i] = 0.0;
      v3[i] = 0.0;
    }
    return;
  }
  // The cubic of piece j in Bernstein form: its end values, and the end
  // values moved by a third of the end slopes (per unit of s) inwards.
  const std::size_t j = bin - 1;
  const double h = knots_[j + 1] - knots_[j];
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t at = j * k + i;
    const double start_slope = b_[at] * h;
    const double end_slope = (3.0 * d_[at] * h + 2.0 * c_[at]) * h * h + start_slope;
    v0[i] = i == j ? 1.0 : 0.0;
    v3[i] = i == j + 1 ? 1.0 : 0.0;
    v1[i] = v0[i] + start_slope / 3.0;
    v2[i] = v3[i] - end_slope / 3.0;
  }
}

void CrBasisTable::eval_row(double x, double* out) const {
  const std::size_t k = knots_.size();
  if (x < knots_.front()) {
    // Left continuation: value a_0 (1 for function 0 only) plus slope b_0.
    const double t = x - knots_.front();
    for (std::size_t i = 0; i < k; ++i) out[i] = left_slope_[i] * t + a_[i];
    return;
  }
  if (x > knots_.back()) {
    const double t = x - knots_.back();
    for (std::size_t i = 0; i < k; ++i) out[i] = right_slope_[i] * t + (i == k - 1 ? 1.0 : 0.0);
    return;
  }
  eval_on_piece(x, piece_of(x), out);
}

double CrBasisTable::abs_row_sum(double x, double* out) const {
  eval_row(x, out);
  double sum = 0.0;
  for (std::size_t i = 0; i < knots_.size(); ++i) sum += std::fabs(out[i]);
  return sum;
}

double CrBasisTable::abs_row_sum_bound(std::size_t piece, double lo, double hi) const {
  const std::size_t k = knots_.size();
  const double t = lo - knots_[piece];
  const double w = hi - lo;
  const double* a = a_.data() + piece * k;
  const double* b = b_.data() + piece * k;
  const double* c = c_.data() + piece * k;
  const double* d = d_.data() + piece * k;
  double bound = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    // The cubic in u = (x - lo) / w: e0 + e1 u + e2 u^2 + e3 u^3, then its
    // Bernstein coefficients, whose hull holds the cubic on [0, 1].
    const double e0 = ((d[i] * t + c[i]) * t + b[i]) * t + a[i];
    const double e1 = ((3.0 * d[i] * t + 2.0 * c[i]) * t + b[i]) * w;
    const double e2 = (3.0 * d[i] * t + c[i]) * w * w;
    const double e3 = d[i] * w * w * w;
    const double b1 = e0 + e1 / 3.0;
    const double b2 = e0 + (2.0 * e1 + e2) / 3.0;
    const double b3 = e0 + e1 + e2 + e3;
    bound += std::max(std::max(std::fabs(e0), std::fabs(b1)), std::max(std::fabs(b2), std::fabs(b3)));
  }
  return bound;
}

Vector cr_col_sums_from_local(const CrBasisTable& table, const VectorView& bin_sums) {
  const std::size_t k = table.num_knots();
  constexpr std::size_t kDim = CrBasisTable::kLocalCoords;
  assert(bin_sums.size == kDim * table.num_local_bins());
  Vector sums(k, 0.0), v(kDim * k);
  for (std::size_t bin = 0; bin < table.num_local_bins(); ++bin) {
    double u[kDim];
    for (std::size_t c = 0; c < kDim; ++c) u[c] = bin_sums[kDim * bin + c];
    if (u[0] == 0.0 && u[1] == 0.0 && u[2] == 0.0 && u[3] == 0.0) continue;  // no rows there
    table.local_bin_matrix(bin, v.data());
    for (std::size_t c = 0; c < kDim; ++c)
      for (std::size_t i = 0; i < k; ++i) sums[i] += u[c] * v[c * k + i];
  }
  return sums;
}

void CrBasisTable::eval_on_piece(double x, std::size_t lo, double* out) const {
  const std::size_t k = knots_.size();
  const double t = x - knots_[lo];
  const double t2 = t * t;
  const double t3 = t * t2;
  const double* a = a_.data() + lo * k;
  const double* b = b_.data() + lo * k;
  const double* c = c_.data() + lo * k;
  const double* d = d_.data() + lo * k;
  for (std::size_t i = 0; i < k; ++i) out[i] = d[i] * t3 + (t2 * c[i] + (b[i] * t + a[i]));
}

Matrix cr_basis(const VectorView& knots, const VectorView& x) {
  const CrBasisTable table(knots);
  Matrix out(x.size, table.num_knots());
  for (std::size_t r = 0; r < x.size; ++r) table.eval_row(x[r], out.row(r));
  return out;
}

Matrix cr_penalty(const VectorView& knots) {
  const std::size_t k = knots.size;
  assert(k >= kMinKnots);
  const std::size_t inner = k - 2;
  Vector h(k - 1);
  for (std::size_t j = 0; j + 1 < k; ++j) h[j] = knots[j + 1] - knots[j];

  // D ((k-2) x k): second differences scaled by the spacings.
  Matrix dmat(inner, k, 0.0);
  for (std::size_t j = 0; j < inner; ++j) {
    dmat(j, j) = 1.0 / h[j];
    dmat(j, j + 1) = -1.0 / h[j] - 1.0 / h[j + 1];
    dmat(j, j + 2) = 1.0 / h[j + 1];
  }
  // B ((k-2) x (k-2)), symmetric tridiagonal: diagonal and off-diagonal.
  Vector b_diag(inner), b_off(inner, 0.0);
  for (std::size_t j = 0; j < inner; ++j) b_diag[j] = (h[j] + h[j + 1]) / 3.0;
  for (std::size_t j = 0; j + 1 < inner; ++j) b_off[j] = h[j + 1] / 6.0;

  // Y = B^{-1} D column by column, tridiagonal elimination without pivoting
  // (B is diagonally dominant).
  Matrix y(inner, k, 0.0);
  Vector diag(inner), rhs(inner);
  for (std::size_t col = 0; col < k; ++col) {
    diag = b_diag;
    for (std::size_t m = 0; m < inner; ++m) rhs[m] = dmat(m, col);
    for (std::size_t m = 0; m + 1 < inner; ++m) {
      const double w = b_off[m] / diag[m];
      diag[m + 1] -= b_off[m] * w;
      rhs[m + 1] -= w * rhs[m];
    }
    y(inner - 1, col) = rhs[inner - 1] / diag[inner - 1];
    for (std::size_t m = inner - 1; m-- > 0;) y(m, col) = (rhs[m] - y(m + 1, col) * b_off[m]) / diag[m];
  }

  // S = D' Y. Column r of D is non-zero only in rows r - 2 .. r, so each
  // entry is a sum of at most three products, taken in the same ascending
  // order as the full sum (the skipped terms are exact zeros): O(k^2) work
  // for the k^2 entries instead of O(k^3).
  Matrix s(k, k, 0.0);
  for (std::size_t r = 0; r < k; ++r) {
    const std::size_t first = r >= 2 ? r - 2 : 0;
    const std::size_t last = std::min(r + 1, inner);
    for (std::size_t c = 0; c < k; ++c) {
      double acc = 0.0;
      for (std::size_t j = first; j < last; ++j) acc += dmat(j, r) * y(j, c);
      s(r, c) = acc;
    }
  }
  return s;
}

}  // namespace zelvo
