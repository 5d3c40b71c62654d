#include "design/re_term.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "numerics/format.hpp"

namespace zelvo {

namespace {

// Levels are ordered by the IEEE total order: ascending like "<" for
// numbers. Unlike plain "<" it is a strict weak ordering for every input
// (NaN included, which stored levels of old frames may hold), and values
// that compare equal under it are bit-identical, so sorted levels are
// bitwise distinct. -0.0 and 0.0 are the same number and so the same level:
// both are read as 0.0 (see level_value), in training and at prediction.
constexpr std::uint64_t kSign = std::uint64_t{1} << 63;

std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

double from_total_order_key(std::uint64_t key) {
  return std::bit_cast<double>((key & kSign) != 0 ? key & ~kSign : ~key);
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// -0.0 becomes 0.0; every other value is unchanged.
double level_value(double v) { return v == 0.0 ? 0.0 : v; }

}  // namespace

Result<ReTermBlock> build_re_term(const MatrixView& x, std::size_t col) {
  // Sort and deduplicate the order keys (integers, cheaper to compare than
  // the doubles): equal keys are equal bit patterns.
  const VectorView column = x.column(col);
  std::vector<std::uint64_t> keys(column.size);
  for (std::size_t r = 0; r < column.size; ++r) {
    if (std::isnan(column[r])) {
      return ZelvoError::invalid_parameter("Re basis: x column " + format_number(std::uint64_t{col}) +
                                           " is NaN at row " + format_number(std::uint64_t{r}) +
                                           "; a random-effect level must be a number");
    }
    keys[r] = total_order_key(level_value(column[r]));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return ZelvoError::invalid_parameter("Re basis: x is empty");
  Vector levels(keys.size());
  for (std::size_t l = 0; l < keys.size(); ++l) levels[l] = from_total_order_key(keys[l]);
  return ReTermBlock{RePredictor{std::move(levels)}};
}

std::size_t re_level_index(const Vector& levels, double raw_value) {
  const double value = level_value(raw_value);
  const auto it = std::lower_bound(levels.begin(), levels.end(), value, total_less);
  if (it == levels.end() || std::bit_cast<std::uint64_t>(*it) != std::bit_cast<std::uint64_t>(value)) {
    return levels.size();
  }
  return static_cast<std::size_t>(it - levels.begin());
}

}  // namespace zelvo
