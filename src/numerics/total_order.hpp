// Sorting doubles by the IEEE total order of their bit patterns.
//
// The order key of a double is an unsigned integer that compares like the
// double under "<" for numbers, puts -0.0 just before 0.0 (the one pair "<"
// leaves unordered) and places NaN at the ends by sign. Unlike "<" it is a
// strict weak ordering for every input, keys are equal exactly when the bit
// patterns are, and integer keys sort exactly by radix passes: a few linear
// sweeps in place of a comparison sort's n log n unpredictable branches.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvo {

constexpr std::uint64_t kOrderKeySignBit = std::uint64_t{1} << 63;

inline std::uint64_t order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & kOrderKeySignBit) != 0 ? ~bits : bits | kOrderKeySignBit;
}

inline double from_order_key(std::uint64_t key) {
  return std::bit_cast<double>((key & kOrderKeySignBit) != 0 ? key & ~kOrderKeySignBit : ~key);
}

// A vector for count keys; AllocationError (numerics/checked_size.hpp) with
// the size in its text when that cannot be had, before anything reads the data.
std::vector<std::uint64_t> allocate_order_keys(std::size_t count);

// Sorts the keys ascending (least-significant-digit radix sort for long
// inputs, a comparison sort for short ones; the result is the same).
void sort_order_keys(std::vector<std::uint64_t>& keys);

}  // namespace zelvo
