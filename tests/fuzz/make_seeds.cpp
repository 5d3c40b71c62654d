// Writes the seed inputs of the frame fuzzer: the frames of the hand-built
// test fixtures, once whole and once as bare bodies.
#include <cstdio>
#include <string>

#include "fit/frame_fixtures.hpp"
#include "fit/persistence.hpp"

namespace {

// Writes size bytes to path; a file that cannot be opened is skipped silently, so the program
// still returns 0 with no seed written.
void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds OUT_DIR\n");
    return 2;
  }
  using namespace zelvo;
  FittedGam tensor = testing::additive_fit();
  // The tensor seed takes the additive fixture's third term predictor as its whole predictor, then
  // resizes beta to 9 and sets a 9 by 9 vcov from spd_matrix.
  tensor.predictor = std::get<AdditivePredictor>(tensor.predictor.value).term_predictors[2];
  tensor.beta.resize(9);
  tensor.vcov = testing::spd_matrix(9);
  const std::pair<const char*, FittedGam> fits[] = {{"cr", testing::cr_fit()},
                                                    {"cr_stable", testing::cr_stable_fit()},
                                                    {"re", testing::re_fit(LinkKind::Log)},
                                                    {"additive", testing::additive_fit()},
                                                    {"tensor", tensor}};
  for (const auto& [name, fit] : fits) {
    // value() assumes serialise succeeds for every fixture listed above.
    const auto frame = serialize(fit).value();
    const std::string dir = argv[1];
    write_file(dir + "/frame_" + name, frame.data(), frame.size());
    // Drops the first kHeaderLen bytes, so each fixture yields one whole frame and one headerless
    // body seed.
    write_file(dir + "/body_" + name, frame.data() + kHeaderLen, frame.size() - kHeaderLen);
  }
  return 0;
}
