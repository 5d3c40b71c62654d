#include "numerics/total_order.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>

#include "numerics/checked_size.hpp"
#include "numerics/format.hpp"

namespace zelvo {
namespace {

// Radix digit width: bytes. The counters of all eight passes (16 KiB) stay in
// L1, and a pass scatters into 256 runs, few enough for the TLB; wider digits
// save passes but made each scatter slower than the two it saved.
constexpr unsigned kRadixBits = 8;
constexpr std::size_t kRadixBuckets = std::size_t{1} << kRadixBits;
constexpr std::uint64_t kDigitMask = kRadixBuckets - 1;
constexpr unsigned kRadixPasses = (64 + kRadixBits - 1) / kRadixBits;
// Below this many keys a comparison sort is cheaper than clearing the counters.
constexpr std::size_t kRadixMinKeys = 512;

}  // namespace

std::vector<std::uint64_t> allocate_order_keys(std::size_t count) {
  try {
    return std::vector<std::uint64_t>(count);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw_allocation_error("a vector of " + format_number(std::uint64_t{count}) + " sort keys", count);
}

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
  std::vector<std::uint64_t> other = allocate_order_keys(n);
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
