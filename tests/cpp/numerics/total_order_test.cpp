// Sorting order keys: the comparison sort of short inputs and the radix
// passes of long ones (skipping the digits every key shares) must give
// exactly the order std::sort gives the keys.
#include "numerics/total_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zelvo {
namespace {

// One parameter set. The instantiation's name generator turns `name` into the test name, so each
// name must be unique and a valid identifier. `draw` gets the index as well as the generator, so a
// case can put special values at fixed positions.
struct SortCase {
  std::string name;
  std::size_t n;
  std::function<double(std::mt19937_64&, std::size_t)> draw;
};

// Builds a new distribution on each call, so a value depends only on the generator state, and a
// fixed seed gives a fixed sequence.
double unit(std::mt19937_64& gen) { return std::uniform_real_distribution<double>(0.0, 1.0)(gen); }

class SortOrderKeys : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortOrderKeys, MatchesAComparisonSortOfTheKeys) {
  const SortCase& c = GetParam();
  // Fixed seed: every case sees the same values on every run.
  std::mt19937_64 gen(11);
  std::vector<std::uint64_t> keys(c.n);
  for (std::size_t i = 0; i < c.n; ++i) keys[i] = order_key(c.draw(gen, i));
  std::vector<std::uint64_t> expected = keys;
  std::sort(expected.begin(), expected.end());
  // Both sorts start from the same keys, and the vectors are compared element by element, so ties
  // and equal keys must come out in exactly std::sort's order.
  sort_order_keys(keys);
  EXPECT_EQ(keys, expected);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Data, SortOrderKeys,
    ::testing::Values(
        SortCase{"short", 300, [](std::mt19937_64& g, std::size_t) { return unit(g) - 0.5; }},
        SortCase{"radix_only", 5000, [](std::mt19937_64& g, std::size_t) { return unit(g) - 0.5; }},
        SortCase{"uniform", 200000, [](std::mt19937_64& g, std::size_t) { return unit(g); }},
        SortCase{"signed_zeros_and_ties", 100000,
                 [](std::mt19937_64& g, std::size_t i) {
                   // Every fifth value is a zero, alternating in sign: i=0 gives -0.0 and i=5
                   // gives +0.0. The rest are multiples of 0.25 in [-2.5, 2.5], so many keys tie.
                   if (i % 5 == 0) return i % 10 == 0 ? -0.0 : 0.0;
                   return std::round(20.0 * (unit(g) - 0.5)) / 4.0;
                 }},
        // Most values in a sliver of the range.
        SortCase{"clustered", 100000,
                 [](std::mt19937_64& g, std::size_t i) { return i % 1000 == 0 ? 1e6 * unit(g) : 1e-3 * unit(g); }},
        SortCase{"heavy_tailed", 100000, [](std::mt19937_64& g, std::size_t) { return std::exp(40.0 * unit(g)); }},
        SortCase{"one_value", 50000, [](std::mt19937_64&, std::size_t) { return 3.25; }},
        SortCase{"full_range", 50000,
                 [](std::mt19937_64& g, std::size_t i) {
                   // Thirds spread over both signs and the whole exponent range. The 1e-308 third
                   // lies below the smallest normal double.
                   return i % 3 == 0 ? -1e308 * unit(g) : i % 3 == 1 ? 1e308 * unit(g) : 1e-308 * unit(g);
                 }},
        SortCase{"with_infinities_and_nan", 50000,
                 [](std::mt19937_64& g, std::size_t i) {
                   // One of each non-finite value, at fixed positions.
                   if (i == 17) return kInf;
                   if (i == 23) return -kInf;
                   if (i == 31) return kNaN;
                   return unit(g);
                 }},
        SortCase{"denormals", 50000,
                 [](std::mt19937_64& g, std::size_t) { return 1e-310 * (unit(g) - 0.5); }}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo
