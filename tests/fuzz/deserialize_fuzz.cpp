// libFuzzer target for the model frame reader (see README.md for the build).
#include <cstdio>
#include <cstdlib>

#include "frame_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string why = zelvo::fuzz::check_input(data, size);
  if (!why.empty()) {
    std::fprintf(stderr, "frame property violated: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
