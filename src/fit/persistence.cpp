/*
 * Turns a FittedGam into a frame of a 17-byte header and a JSON body, and reads such a frame back.
 * serialize writes the five magic bytes, a little-endian 32-bit version at byte 5 and a 64-bit
 * body length at byte 9, then the body from write_body. deserialize checks the header fields one
 * by one, parses the body with read_record, where a MemberSet accepts members in any order and
 * refuses duplicates and missing required ones, and finally refuses a record that
 * find_inconsistency reports on.
 */
#include "fit/persistence.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fit/frame_codec.hpp"
#include "fit/json.hpp"
#include "fit/member_set.hpp"
#include "numerics/format.hpp"

namespace zelvo {

namespace {

constexpr std::array<std::uint8_t, 5> kMagic = {'Z', 'E', 'L', 'V', 'O'};
constexpr std::size_t kVersionOffset = 5;
constexpr std::size_t kLengthOffset = 9;
// The body length L is refused when L > kMaxBodyLen, i.e. when 17 + L would
// not fit in 64 bits.
constexpr std::uint64_t kMaxBodyLen = std::numeric_limits<std::uint64_t>::max() - kHeaderLen;

const char* link_tag(LinkKind link) {
  switch (link) {
    case LinkKind::Identity: return "Identity";
    case LinkKind::Log: return "Log";
    case LinkKind::Logit: return "Logit";
  }
  // Reached only for a value outside the three listed enumerators.
  return "Identity";
}

std::string write_body(const FittedGam& fit) {
  // Members are written in one fixed order, but the reader accepts any order, so this order is not
  // part of the format.
  std::string out = "{\"beta\":";
  frame::write_vector(out, fit.beta);
  out += ",\"rho\":";
  frame::write_vector(out, fit.rho);
  out += ",\"lambda\":";
  frame::write_vector(out, fit.lambda);
  out += ",\"scale\":";
  json::append_number(out, fit.scale);
  out += ",\"edf_total\":";
  json::append_number(out, fit.edf_total);
  out += ",\"edf_per_term\":";
  frame::write_vector(out, fit.edf_per_term);
  out += ",\"n\":";
  json::append_uint(out, fit.n);
  out += ",\"n_iters\":";
  json::append_uint(out, fit.n_iters);
  out += fit.converged ? ",\"converged\":true" : ",\"converged\":false";
  out += ",\"reml_value\":";
  json::append_number(out, fit.reml_value);
  out += ",\"predictor\":";
  frame::write_predictor(out, fit.predictor);
  out += ",\"vcov\":";
  frame::write_matrix(out, fit.vcov);
  out += ",\"link_kind\":";
  json::append_string(out, link_tag(fit.link_kind));
  out += ",\"shape_params\":";
  frame::write_vector(out, fit.shape_params);
  // Only fits with several linear predictors carry the member, so the frame
  // of every other fit keeps its bytes.
  if (!fit.extra_predictors.empty()) {
    out += ",\"extra_predictors\":[";
    for (std::size_t k = 0; k < fit.extra_predictors.size(); ++k) {
      if (k > 0) out += ',';
      frame::write_predictor(out, fit.extra_predictors[k]);
    }
    out += ']';
  }
  // Only a fit that keeps its covariance factored writes this member, so
  // every other model's frame is what it always was.
  if (fit.level_vcov) {
    const LevelCovariance& cov = *fit.level_vcov;
    out += ",\"level_vcov\":{\"level_start\":";
    json::append_uint(out, cov.level_start);
    out += ",\"level_variance\":";
    frame::write_vector(out, cov.level_variance);
    out += ",\"level_part\":";
    frame::write_matrix(out, cov.level_part);
    out += ",\"dense_block\":";
    frame::write_matrix(out, cov.dense_block);
    out += '}';
  }
  out += '}';
  return out;
}

template <class T>
void put_le(std::uint8_t* at, T value) {
  // Byte i holds bits 8i to 8i + 7, least significant first, independent of the host's byte order;
  // a length of 0x0102 is written as 0x02, 0x01.
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T get_le(const std::uint8_t* at) {
  T value = 0;
  // The byte is widened to T before the shift; shifted as a promoted int, bytes at 8 * i of 32 or
  // more would not reach the upper half of a 64-bit value.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(at[i]) << (8 * i);
  return value;
}

// Renders bytes as decimal numbers for the magic-mismatch message, so raw bytes never go into the
// text.
std::string byte_list(const std::uint8_t* bytes, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

bool read_link(json::Reader& reader, LinkKind& out) {
  // The value's offset is taken before reading so an unknown tag is reported where the string
  // starts.
  const std::size_t start = reader.value_offset();
  std::string tag;
  if (!reader.read_string(tag)) return false;
  if (tag == "Identity") out = LinkKind::Identity;
  else if (tag == "Log") out = LinkKind::Log;
  else if (tag == "Logit") out = LinkKind::Logit;
  else return reader.fail(start, "unknown link_kind \"" + tag + "\" (expected \"Identity\", \"Log\" or \"Logit\")");
  return true;
}

// Enumerator order must match the name order in read_record's MemberSet, since index_of returns
// the position that is switched on here and used for the optional bits.
enum Member { kBeta, kRho, kLambda, kScale, kEdfTotal, kEdfPerTerm, kN, kNIters, kConverged, kRemlValue,
              kPredictor, kVcov, kLinkKind, kShapeParams, kExtraPredictors, kLevelVcov };

// A non-empty array of predictors.
bool read_extra_predictors(json::Reader& reader, std::vector<Predictor>& out) {
  const std::size_t start = reader.value_offset();
  const bool ok = reader.read_array([&](std::size_t) {
    out.emplace_back();
    return frame::read_predictor(reader, out.back());
  });
  // The writer omits the member when there are no extra predictors, so an empty array is refused
  // and a missing member stays the only encoding of none.
  if (ok && out.empty()) return reader.fail(start, "extra_predictors must not be empty");
  return ok;
}

bool read_level_covariance(json::Reader& reader, std::optional<LevelCovariance>& out) {
  LevelCovariance cov;
  frame::MemberSet members{"level_start", "level_variance", "level_part", "dense_block"};
  members.set_context("\"level_vcov\"");
  const bool ok = reader.read_object([&](std::string_view key, std::size_t key_offset) {
    const int index = members.index_of(key);
    // Unknown members are skipped rather than refused, here as in the outer record.
    if (index < 0) return reader.skip_value();
    if (!members.take(reader, index, key_offset)) return false;
    switch (index) {
      case 0: return reader.read_uint(cov.level_start);
      case 1: return frame::read_vector(reader, cov.level_variance);
      case 2: return frame::read_matrix(reader, cov.level_part);
      default: return frame::read_matrix(reader, cov.dense_block);
    }
  });
  // A missing member is reported just before the reader's position after the object; out is
  // assigned only when every member was read.
  if (!ok || !members.require_all(reader, reader.position() - 1)) return false;
  out = std::move(cov);
  return true;
}

bool read_member(json::Reader& reader, int index, FittedGam& fit) {
  switch (index) {
    case kBeta: return frame::read_vector(reader, fit.beta);
    case kRho: return frame::read_vector(reader, fit.rho);
    case kLambda: return frame::read_vector(reader, fit.lambda);
    case kScale: return reader.read_double(fit.scale);
    case kEdfTotal: return reader.read_double(fit.edf_total);
    case kEdfPerTerm: return frame::read_vector(reader, fit.edf_per_term);
    case kN: return reader.read_uint(fit.n);
    case kNIters: return reader.read_uint(fit.n_iters);
    case kConverged: return reader.read_bool(fit.converged);
    case kRemlValue: return reader.read_double(fit.reml_value);
    case kPredictor: return frame::read_predictor(reader, fit.predictor);
    case kVcov: return frame::read_matrix(reader, fit.vcov);
    case kLinkKind: return read_link(reader, fit.link_kind);
    case kExtraPredictors: return read_extra_predictors(reader, fit.extra_predictors);
    case kLevelVcov: return read_level_covariance(reader, fit.level_vcov);
    // The only index left is kShapeParams.
    default: return frame::read_vector(reader, fit.shape_params);
  }
}

bool read_record(json::Reader& reader, FittedGam& fit) {
  frame::MemberSet members{"beta", "rho", "lambda", "scale", "edf_total", "edf_per_term", "n",
                           "n_iters", "converged", "reml_value", "predictor", "vcov", "link_kind", "shape_params",
                           "extra_predictors", "level_vcov"};
  const bool ok = reader.read_object([&](std::string_view key, std::size_t key_offset) {
    const int index = members.index_of(key);
    if (index < 0) return reader.skip_value();
    // take runs first, so a duplicate name fails before its value is read a second time.
    return members.take(reader, index, key_offset) && read_member(reader, index, fit);
  });
  // A frame without "shape_params" holds a fit of a standard family; one
  // without "extra_predictors" a fit with one linear predictor; "level_vcov"
  // is only in a fit that keeps its covariance factored.
  constexpr std::uint64_t kOptional = (std::uint64_t{1} << kShapeParams) |
                                      (std::uint64_t{1} << kExtraPredictors) | (std::uint64_t{1} << kLevelVcov);
  // The object must parse, every non-optional member must be present, and expect_end must pass.
  return ok && members.require_all(reader, reader.position() - 1, kOptional) && reader.expect_end();
}

ZelvoError frame_error(const std::string& detail) {
  return ZelvoError::invalid_parameter("FittedGam::deserialize: " + detail);
}

}  // namespace

Result<std::vector<std::uint8_t>> serialize(const FittedGam& fit) {
  const std::string body = write_body(fit);
  // The frame is sized once to header plus body; the body is not null-terminated.
  std::vector<std::uint8_t> frame(kHeaderLen + body.size());
  std::memcpy(frame.data(), kMagic.data(), kMagic.size());
  put_le<std::uint32_t>(frame.data() + kVersionOffset, kFormatVersion);
  // The stored length is the body's byte count alone, without the header.
  put_le<std::uint64_t>(frame.data() + kLengthOffset, body.size());
  std::memcpy(frame.data() + kHeaderLen, body.data(), body.size());
  return frame;
}

Result<FittedGam> deserialize(const std::uint8_t* data, std::size_t size) {
  // The size is checked before any header field is read, so the fixed offsets below stay inside
  // the buffer.
  if (size < kHeaderLen) {
    return frame_error("buffer too short (" + format_number(std::uint64_t{size}) + " < 17 header bytes)");
  }
  if (std::memcmp(data, kMagic.data(), kMagic.size()) != 0) {
    return frame_error("bad magic; expected " + byte_list(kMagic.data(), kMagic.size()) + ", got " +
                       byte_list(data, kMagic.size()));
  }
  const auto version = get_le<std::uint32_t>(data + kVersionOffset);
  if (version != kFormatVersion) {
    return frame_error("unsupported format_version=" + format_number(version) +
                       " (this build expects 1). Re-serialize with a matching zelvo release, or roll a migration.");
  }
  const auto body_len = get_le<std::uint64_t>(data + kLengthOffset);
  // Values above kMaxBodyLen are refused before the comparison with the available bytes.
  if (body_len > kMaxBodyLen) return frame_error("length overflow");
  // size - kHeaderLen cannot wrap because size >= 17 was checked, which avoids adding body_len to
  // the header length.
  if (size - kHeaderLen < body_len) {
    return frame_error("truncated body (have " + format_number(std::uint64_t{size - kHeaderLen}) +
                       " bytes, header says " + format_number(body_len) +
                       " payload bytes follow the 17-byte header)");
  }
  // The cast cannot lose bits: body_len is at most size - 17, itself a size_t.
  const std::string_view body(reinterpret_cast<const char*>(data + kHeaderLen), static_cast<std::size_t>(body_len));
  json::Reader reader(body);
  FittedGam fit;
  if (!read_record(reader, fit)) {
    // The reader's error offset is turned into a column for the message.
    return frame_error("JSON decode failed at byte " + format_number(std::uint64_t{reader.column_of(reader.error_offset())}) +
                       ": " + reader.error_detail());
  }
  // A body can parse and still hold extents that disagree; any reason returned is refused.
  const std::string why = frame::find_inconsistency(fit);
  if (!why.empty()) return frame_error("inconsistent model: " + why);
  return fit;
}

}  // namespace zelvo
