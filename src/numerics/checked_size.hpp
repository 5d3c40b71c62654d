// Sizing buffers without wrap-around.
//
// Every element count that is a product (rows * cols, ka * kb) goes through
// checked_product before it sizes an allocation: a product that does not fit
// in size_t would otherwise wrap to a small number, and the code that then
// writes rows * cols elements would run off the end of a tiny buffer. A
// request that cannot be met throws AllocationError, whose text says what
// could not be allocated; the extension boundary turns it into MemoryError.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace zelvo {

class AllocationError : public std::bad_alloc {
 public:
  explicit AllocationError(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// a * b, or AllocationError "cannot allocate {what} of {a} x {b} doubles:
// the size overflows" when the product (or its size in bytes) does not fit.
std::size_t checked_product(std::size_t a, std::size_t b, const char* what);

// Throws AllocationError "cannot allocate {what} ({bytes} bytes)", for an
// allocation of `count` doubles that failed; what names the buffer, e.g.
// "a matrix of 100000 x 100000 doubles".
[[noreturn]] void throw_allocation_error(const std::string& what, std::size_t count);

// A vector of count copies of fill; AllocationError "cannot allocate a
// vector of {count} doubles ({bytes} bytes)" when that fails.
std::vector<double> allocate_doubles(std::size_t count, double fill = 0.0);

// The machine's physical memory in bytes, or 0 when it cannot be read.
// For refusing, before any work, requests whose arrays could never fit.
double physical_memory_bytes();

}  // namespace zelvo
