/*
 * Sizes and allocates buffers of doubles, turning a size product that overflows or an allocation
 * that fails into AllocationError with a text naming the buffer, and reads the machine's physical
 * memory.
 */
#include "numerics/checked_size.hpp"

#include <limits>
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif
#include <stdexcept>

#include "numerics/format.hpp"

namespace zelvo {

std::size_t checked_product(std::size_t a, std::size_t b, const char* what) {
  constexpr std::size_t kMaxElements = std::numeric_limits<std::size_t>::max() / sizeof(double);
  // The bound divides by sizeof(double), so the byte size of a * b doubles also fits in size_t; a
  // zero a skips the division and gives 0.
  if (a != 0 && b > kMaxElements / a) {
    throw AllocationError(std::string("cannot allocate ") + what + " of " + format_number(std::uint64_t{a}) + " x " +
                          format_number(std::uint64_t{b}) + " doubles: the size overflows");
  }
  return a * b;
}

void throw_allocation_error(const std::string& what, std::size_t count) {
  // Computed in long double so that count * 8 cannot wrap for a count near the size_t limit.
  const long double bytes = static_cast<long double>(count) * sizeof(double);
  throw AllocationError("cannot allocate " + what + " (" + format_number(static_cast<double>(bytes)) + " bytes)");
}

std::vector<double> allocate_doubles(std::size_t count, double fill) {
  try {
    return std::vector<double>(count, fill);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Both bad_alloc and length_error from the vector end up here.
  throw_allocation_error("a vector of " + format_number(std::uint64_t{count}) + " doubles", count);
}

double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf answers -1 when a value is unknown, which falls through to 0.
  if (pages > 0 && page_size > 0) return static_cast<double>(pages) * static_cast<double>(page_size);
#endif
  return 0.0;
}

}  // namespace zelvo
