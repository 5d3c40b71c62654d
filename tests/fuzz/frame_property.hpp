// The property every byte string must satisfy when read as a model frame,
// shared by the fuzz target and the corpus replay test:
//   * deserialize returns a fit or an InvalidParameter error whose message
//     starts with "FittedGam::deserialize: ";
//   * a loaded fit serialises to a frame that loads again and serialises to
//     the same bytes;
//   * prediction, intervals and contrasts on a loaded fit return values or
//     InvalidParameter errors (never crash or read out of bounds).
// Returns an empty string when the property holds, else what broke.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fit/persistence.hpp"
#include "fit/predict.hpp"

namespace zelvo::fuzz {

inline std::vector<std::uint8_t> frame_around(const std::uint8_t* body, std::size_t size) {
  std::vector<std::uint8_t> frame(kHeaderLen + size);
  std::memcpy(frame.data(), "ZELVO", 5);
  for (int i = 0; i < 4; ++i) frame[5 + i] = static_cast<std::uint8_t>(kFormatVersion >> (8 * i));
  for (int i = 0; i < 8; ++i) frame[9 + i] = static_cast<std::uint8_t>(std::uint64_t{size} >> (8 * i));
  if (size > 0) std::memcpy(frame.data() + kHeaderLen, body, size);
  return frame;
}

template <class T>
std::string check_result_kind(const Result<T>& result, const char* what) {
  if (result.ok() || result.error().kind() == ZelvoError::Kind::InvalidParameter) return {};
  return std::string(what) + " failed with a non-InvalidParameter error: " + result.error().display();
}

inline std::string check_predictions(const FittedGam& fit) {
  // Four rows, three columns: inside, outside and at the edges of typical
  // knot ranges, plus a value matching small integer levels.
  const double x_data[12] = {0.0, 1.0, 2.0, 0.5, -3.0, 1e6, 1e-300, 2.0, -0.5, 7.0, 3.0, 0.25};
  const MatrixView x(x_data, 4, 3, 3, 1);
  const MatrixView one_row(x_data, 1, 3, 3, 1);
  std::string why = check_result_kind(predict(fit, x), "predict");
  if (why.empty()) why = check_result_kind(predict_response(fit, x), "predict_response");
  if (why.empty()) why = check_result_kind(predict_ci(fit, x, 0.95, "response"), "predict_ci");
  if (why.empty()) why = check_result_kind(predict_diff(fit, one_row, x, 0.9), "predict_diff");
  (void)term_col_ranges(fit);
  (void)vcov(fit);
  return why;
}

inline std::string check_frame(const std::uint8_t* data, std::size_t size) {
  auto loaded = deserialize(data, size);
  if (!loaded.ok()) {
    const ZelvoError& error = loaded.error();
    if (error.kind() != ZelvoError::Kind::InvalidParameter) return "non-InvalidParameter error: " + error.display();
    if (error.message().rfind("FittedGam::deserialize: ", 0) != 0) return "unprefixed message: " + error.message();
    return {};
  }
  auto first = serialize(loaded.value());
  if (!first.ok()) return "serialize failed on a loaded fit: " + first.error().message();
  auto again = deserialize(first.value().data(), first.value().size());
  if (!again.ok()) return "a rewritten frame does not load: " + again.error().message();
  auto second = serialize(again.value());
  if (!second.ok() || second.value() != first.value()) return "rewriting a loaded frame is not stable";
  return check_predictions(loaded.value());
}

// Checks `data` both as a whole frame and as a body behind a correct header
// (so that mutations of the JSON text are not all stopped by the length).
inline std::string check_input(const std::uint8_t* data, std::size_t size) {
  std::string why = check_frame(data, size);
  if (!why.empty()) return "as a frame: " + why;
  const auto framed = frame_around(data, size);
  why = check_frame(framed.data(), framed.size());
  return why.empty() ? why : "as a body: " + why;
}

}  // namespace zelvo::fuzz
