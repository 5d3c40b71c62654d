// Replays the frame fuzzer's regression corpus (tests/fuzz/corpus): every
// file must load or be refused with InvalidParameter, and a loaded fit must
// rewrite stably and predict without failing in any other way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/frame_property.hpp"

namespace zelvo {
namespace {

std::filesystem::path corpus_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "corpus";
}

TEST(FrameFuzzCorpus, EveryFileSatisfiesTheFrameProperty) {
  const auto dir = corpus_dir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fuzz::check_input(bytes.data(), bytes.size()), "") << entry.path().filename();
    ++count;
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
}  // namespace zelvo
