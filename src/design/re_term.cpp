#include "design/re_term.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numerics/format.hpp"
#include "numerics/total_order.hpp"

namespace zelvo {

namespace {

// Levels are ordered by the IEEE total order (numerics/total_order.hpp):
// ascending like "<" for numbers, a strict weak ordering for every input
// (NaN included, which stored levels of old frames may hold), and values
// that compare equal under it are bit-identical, so sorted levels are
// bitwise distinct. -0.0 and 0.0 are the same number and so the same level:
// both are read as 0.0 (see level_value), in training and at prediction.
// -0.0 becomes 0.0; every other value is unchanged.
double level_value(double v) { return v == 0.0 ? 0.0 : v; }

}  // namespace

Result<ReTermBlock> build_re_term(const MatrixView& x, std::size_t col) {
  // Sort and deduplicate the order keys (integers, cheaper to compare than
  // the doubles): equal keys are equal bit patterns.
  const VectorView column = x.column(col);
  std::vector<std::uint64_t> keys = allocate_order_keys(column.size);
  for (std::size_t r = 0; r < column.size; ++r) {
    if (std::isnan(column[r])) {
      return ZelvoError::invalid_parameter("Re basis: x column " + format_number(std::uint64_t{col}) +
                                           " is NaN at row " + format_number(std::uint64_t{r}) +
                                           "; a random-effect level must be a number");
    }
    keys[r] = order_key(level_value(column[r]));
  }
  sort_order_keys(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return ZelvoError::invalid_parameter("Re basis: x is empty");
  Vector levels(keys.size());
  for (std::size_t l = 0; l < keys.size(); ++l) levels[l] = from_order_key(keys[l]);
  return ReTermBlock{RePredictor{std::move(levels)}};
}

std::size_t re_level_index(const Vector& levels, double raw_value) {
  // The first level whose key is not below the value's, found by halving
  // without a branch on the data (rows in random level order would keep the
  // branch of a plain binary search mispredicted).
  const std::uint64_t key = order_key(level_value(raw_value));
  const std::size_t count = levels.size();
  if (count == 0) return 0;
  std::size_t at = 0;
  for (std::size_t len = count; len > 1;) {
    const std::size_t half = len / 2;
    at += order_key(levels[at + half - 1]) < key ? half : 0;
    len -= half;
  }
  at += order_key(levels[at]) < key ? 1 : 0;
  return (at < count && order_key(levels[at]) == key) ? at : count;
}

}  // namespace zelvo
