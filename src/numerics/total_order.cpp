#include "numerics/total_order.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace zelvo {
namespace {

// Radix digit width: 2^11 counters per pass stay in L1, and 6 passes cover 64 bits.
constexpr unsigned kRadixBits = 11;
constexpr std::size_t kRadixBuckets = std::size_t{1} << kRadixBits;
constexpr std::uint64_t kDigitMask = kRadixBuckets - 1;
constexpr unsigned kRadixPasses = (64 + kRadixBits - 1) / kRadixBits;
// Below this many keys a comparison sort is cheaper than clearing the counters.
constexpr std::size_t kRadixMinKeys = 512;

}  // namespace

void sort_order_keys(std::vector<std::uint64_t>& keys) {
  const std::size_t n = keys.size();
  if (n < kRadixMinKeys) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  // One sweep counts the digits of every pass.
  std::vector<std::array<std::size_t, kRadixBuckets>> counts(kRadixPasses);
  for (auto& c : counts) c.fill(0);
  for (std::uint64_t key : keys) {
    for (unsigned pass = 0; pass < kRadixPasses; ++pass) ++counts[pass][(key >> (pass * kRadixBits)) & kDigitMask];
  }
  std::vector<std::uint64_t> other(n);
  for (unsigned pass = 0; pass < kRadixPasses; ++pass) {
    auto& count = counts[pass];
    const unsigned shift = pass * kRadixBits;
    // A digit every key shares (the sign and exponent of data on one scale)
    // needs no pass.
    if (count[(keys[0] >> shift) & kDigitMask] == n) continue;
    std::size_t offset = 0;
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = offset;
      offset += here;
    }
    for (std::uint64_t key : keys) other[count[(key >> shift) & kDigitMask]++] = key;
    keys.swap(other);
  }
}

}  // namespace zelvo
