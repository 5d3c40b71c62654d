/*
 * Tests a binary frame format for fitted models: a 17-byte header made of a 5-byte magic, a
 * little-endian 4-byte version and a little-endian 8-byte body length, followed by a JSON body.
 * Helpers build frames from fits or wrap raw body text in a correct header, and turn loader
 * failures into message strings. The tests pin the exact number text and the number reader, whole
 * written bodies, and round trips for each predictor kind. They also fix the order of header
 * checks and the JSON decode messages produced by single text edits, along with nesting and string
 * rules and the consistency checks on stored extents.
 */
#include "fit/persistence.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fit/frame_fixtures.hpp"
#include "fit/json.hpp"

namespace zelvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::same_bits;

// Serialises a fit and returns its bytes. EXPECT is used because ASSERT cannot return a value from
// a helper.
Bytes frame_of(const FittedGam& fit) {
  auto frame = serialize(fit);
  EXPECT_TRUE(frame.ok());
  return frame.value();
}

// Strips the header and returns the body as text.
std::string body_of(const Bytes& frame) { return std::string(frame.begin() + kHeaderLen, frame.end()); }

// A frame with a correct header around an arbitrary body.
Bytes frame_with_body(const std::string& body) {
  // Writes the magic, then kFormatVersion in 4 little-endian bytes at offsets 5..8, then the body
  // length in 8 little-endian bytes at 9..16. Any body text can therefore reach the JSON stage.
  Bytes frame(kHeaderLen + body.size());
  std::memcpy(frame.data(), "ZELVO", 5);
  for (int i = 0; i < 4; ++i) frame[5 + i] = static_cast<std::uint8_t>(kFormatVersion >> (8 * i));
  const std::uint64_t len = body.size();
  for (int i = 0; i < 8; ++i) frame[9 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  std::memcpy(frame.data() + kHeaderLen, body.data(), body.size());
  return frame;
}

// Returns "<loaded>" on success. Otherwise it checks that the failure kind is InvalidParameter and
// returns the message, so tests can compare exact text.
std::string error_of(const Bytes& frame) {
  auto result = deserialize(frame.data(), frame.size());
  if (result.ok()) return "<loaded>";
  EXPECT_EQ(result.error().kind(), ZelvoError::Kind::InvalidParameter);
  return result.error().message();
}

// Produces the exact text the frame writer uses for one double.
std::string number_text(double value) {
  std::string out;
  json::append_number(out, value);
  return out;
}

// Replaces the first occurrence of `from` in the body of `frame`.
Bytes edited(const FittedGam& fit, const std::string& from, const std::string& to) {
  std::string body = body_of(frame_of(fit));
  const auto at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // If from is absent, the EXPECT above records it and the body is left unchanged, so the case
  // fails visibly rather than silently.
  if (at != std::string::npos) body.replace(at, from.size(), to);
  return frame_with_body(body);
}

// ---- Number form --------------------------------------------------------

struct NumberCase {
  // A double and the exact text the writer must produce for it.
  double value;
  const char* text;
};

class FrameNumberFormat : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FrameNumberFormat, WritesTheFrameForm) {
  EXPECT_EQ(number_text(GetParam().value), GetParam().text);
}

// The rules these cases fix: whole numbers keep ".0", and -0.0 keeps its sign. Plain decimals are
// used from 1e-5 up to 1e15 ("1000000000000000.0"). Below 1e-5 or from 1e16 up, exponent form is
// used, with "+" on positive exponents. 9007199254740993 is not a double and is written as the
// neighbour it rounds to. NaN and both infinities are written as null.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameNumberFormat,
    ::testing::Values(NumberCase{0.0, "0.0"}, NumberCase{-0.0, "-0.0"}, NumberCase{1.0, "1.0"},
                      NumberCase{-2.5, "-2.5"}, NumberCase{120.0, "120.0"}, NumberCase{12.34, "12.34"},
                      NumberCase{0.1, "0.1"}, NumberCase{0.001234, "0.001234"}, NumberCase{1e-5, "0.00001"},
                      NumberCase{1.5e-5, "0.000015"}, NumberCase{1e-6, "1e-6"}, NumberCase{-1.25e-7, "-1.25e-7"},
                      NumberCase{1e15, "1000000000000000.0"}, NumberCase{9007199254740993.0, "9007199254740992.0"},
                      NumberCase{1e16, "1e+16"}, NumberCase{1.2345678901234568e20, "1.2345678901234568e+20"},
                      NumberCase{1.5e300, "1.5e+300"}, NumberCase{5e-324, "5e-324"},
                      NumberCase{2.2250738585072014e-308, "2.2250738585072014e-308"},
                      NumberCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      NumberCase{std::numeric_limits<double>::quiet_NaN(), "null"},
                      NumberCase{std::numeric_limits<double>::infinity(), "null"},
                      NumberCase{-std::numeric_limits<double>::infinity(), "null"}));

// Every finite double written in the frame form reads back bit for bit.
TEST(FrameNumberRoundTrip, RandomBitPatternsSubnormalsAndExtremes) {
  // The fixed seed is printed on failure so a failing value can be reproduced.
  constexpr std::uint64_t kSeed = 20240601;
  std::mt19937_64 rng(kSeed);
  // Hand-picked values: the smallest subnormal, the largest subnormal next to the smallest normal,
  // the largest double, and the thresholds where the writer switches between plain and exponent
  // form.
  std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                                1.7976931348623157e308, -1.7976931348623157e308, 1e15, 1e16, 1e-5, 1e-6,
                                0.1, 1.0 / 3.0, 9007199254740993.0, 123456.789e-310};
  for (int i = 0; i < 200000; ++i) {
    // Case i % 4 == 1 keeps only the sign and mantissa bits, giving subnormals or zero. Case 2
    // gives values in (−1, 1) scaled by 2^−60..2^59. The other cases use raw bit patterns, and any
    // NaN or infinity among them is dropped below.
    double v = std::bit_cast<double>(rng());
    if (i % 4 == 1) v = std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFULL);            // subnormal
    if (i % 4 == 2) v = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), static_cast<int>(rng() % 120) - 60);
    if (std::isfinite(v)) values.push_back(v);
  }
  for (const double v : values) {
    const std::string text = number_text(v);
    json::Reader reader(text);
    // back starts at 1.0, so a reader that returns success without writing shows up as a bit
    // mismatch.
    double back = 1.0;
    // expect_end requires the reader to consume the whole text, not only a prefix that parses.
    ASSERT_TRUE(reader.read_double(back) && reader.expect_end()) << "seed " << kSeed << " text " << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v))
        << "seed " << kSeed << " text " << text;
  }
}

TEST(FrameNumberReader, AcceptsJsonNumberFormsAndRefusesOthers) {
  // Accepted forms include an upper-case exponent and an explicit "+". 1e-400 underflows to 0.0
  // and -1e-400 to -0.0; the comparison uses bits, so the sign must survive.
  const std::vector<std::pair<std::string, double>> good = {
      {"1", 1.0}, {"-0", -0.0}, {"1E3", 1000.0}, {"1e+2", 100.0}, {"2.5e-1", 0.25}, {"1e-400", 0.0}, {"-1e-400", -0.0}};
  for (const auto& [text, expected] : good) {
    json::Reader reader(text);
    double v = 7.0;
    ASSERT_TRUE(reader.read_double(v)) << text << ": " << reader.error_detail();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(expected)) << text;
  }
  {
    // null reads back as NaN, which is the reverse of how non-finite values are written.
    json::Reader reader("null");
    double v = 0.0;
    ASSERT_TRUE(reader.read_double(v));
    EXPECT_TRUE(std::isnan(v));
  }
  // Refused forms: a broken literal, overflow to infinity, a leading plus or dot, a leading zero,
  // a trailing dot or exponent sign, NaN, a quoted number and a lone minus. Failing either
  // read_double or expect_end counts as a refusal.
  for (const std::string text : {"nul", "1e400", "+1", ".5", "01", "1.", "1e", "NaN", "\"1\"", "-"}) {
    json::Reader reader(text);
    double v = 0.0;
    EXPECT_FALSE(reader.read_double(v) && reader.expect_end()) << text;
  }
}

// ---- Writing ------------------------------------------------------------

TEST(FrameWriter, HeaderAndExactBody) {
  FittedGam fit = testing::fit_shell(3, 1, LinkKind::Log);
  fit.beta = {1.0, -0.0, 1e-6};
  fit.rho = {0.5};
  fit.lambda = {2.0};
  fit.edf_per_term = {1.25};
  fit.scale = 1.0;
  fit.edf_total = 2.0;
  fit.n = 10;
  fit.n_iters = 3;
  // 1e16 checks that the exponent form "1e+16" appears in the body.
  fit.reml_value = 1e16;
  fit.vcov = Matrix(3, 3, 0.0);
  fit.predictor = CrPredictor{{0.0, 0.5, 1.0}, Matrix(3, 2, 0.25)};
  const Bytes frame = frame_of(fit);
  // The full expected body. Members come in a fixed order. Each array is an object with version
  // "v", the extents "dim" and a flat "data" list. Empty shape_params is written with dim [0]
  // rather than being left out.
  const std::string body =
      "{\"beta\":{\"v\":1,\"dim\":[3],\"data\":[1.0,-0.0,1e-6]},\"rho\":{\"v\":1,\"dim\":[1],\"data\":[0.5]},"
      "\"lambda\":{\"v\":1,\"dim\":[1],\"data\":[2.0]},\"scale\":1.0,\"edf_total\":2.0,"
      "\"edf_per_term\":{\"v\":1,\"dim\":[1],\"data\":[1.25]},\"n\":10,\"n_iters\":3,\"converged\":true,"
      "\"reml_value\":1e+16,\"predictor\":{\"kind\":\"cr\",\"knots\":{\"v\":1,\"dim\":[3],\"data\":[0.0,0.5,1.0]},"
      "\"centring\":{\"v\":1,\"dim\":[3,2],\"data\":[0.25,0.25,0.25,0.25,0.25,0.25]}},"
      "\"vcov\":{\"v\":1,\"dim\":[3,3],\"data\":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]},\"link_kind\":\"Log\","
      "\"shape_params\":{\"v\":1,\"dim\":[0],\"data\":[]}}";
  EXPECT_EQ(body_of(frame), body);
  ASSERT_EQ(frame.size(), kHeaderLen + body.size());
  EXPECT_EQ(std::string(frame.begin(), frame.begin() + 5), "ZELVO");
  // Bytes 5..16: version 1 in 4 bytes, then the body length. Only its two low bytes are set here,
  // which matches this body, shorter than 65536 bytes.
  EXPECT_EQ(Bytes(frame.begin() + 5, frame.begin() + 17),
            (Bytes{1, 0, 0, 0, static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8), 0,
                   0, 0, 0, 0, 0}));
}

TEST(FrameWriter, PredictorObjectsOfEveryKind) {
  // The additive fixture's body nests cr, re and tensor term predictors inside an additive one.
  const std::string add = body_of(frame_of(testing::additive_fit()));
  EXPECT_NE(add.find("\"predictor\":{\"kind\":\"additive\",\"term_predictors\":[{\"kind\":\"cr\",\"knots\":"),
            std::string::npos);
  EXPECT_NE(add.find("{\"kind\":\"re\",\"levels\":[-1.0,0.5,7.0]}"), std::string::npos);
  EXPECT_NE(add.find("{\"kind\":\"tensor\",\"col_a\":0,\"col_b\":2,\"bs_a\":\"cr\",\"bs_b\":\"cr\",\"knots_a\":{"),
            std::string::npos);
  EXPECT_NE(add.find("\"xp_a\":{\"v\":1,\"dim\":[3,3],"), std::string::npos);
  EXPECT_NE(add.find("\"centring\":{\"v\":1,\"dim\":[9,8],"), std::string::npos);
  // Term column ranges start at 1 and are contiguous: [1,4), [4,7), [7,15). The tensor term takes
  // 8 columns, matching its 9 x 8 centring.
  EXPECT_NE(add.find("],\"cols_used\":[[0],[1],[0,2]],\"term_col_ranges\":[[1,4],[4,7],[7,15]]},\"vcov\":"),
            std::string::npos);
  EXPECT_NE(add.find("\"link_kind\":\"Logit\""), std::string::npos);
  const std::string stable = body_of(frame_of(testing::cr_stable_fit()));
  // The stable fixture's first knot is 1e16, which checks the exponent form inside a nested array.
  // Its converged flag is false.
  EXPECT_NE(stable.find("{\"kind\":\"cr_stable\",\"knots\":{\"v\":1,\"dim\":[5],\"data\":[1e+16,"), std::string::npos);
  EXPECT_NE(stable.find("\"reparam_v\":{\"v\":1,\"dim\":[4,4],"), std::string::npos);
  EXPECT_NE(stable.find("\"converged\":false"), std::string::npos);
}

// ---- Round trips -----------------------------------------------------------

struct FixtureCase {
  // Captureless lambdas convert to this function pointer, so each case builds a fresh fit.
  const char* name;
  FittedGam (*make)();
};

class FrameRoundTrip : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FrameRoundTrip, RestoresEveryFieldAndReproducesTheFrame) {
  const FittedGam fit = GetParam().make();
  const Bytes frame = frame_of(fit);
  auto loaded = deserialize(frame.data(), frame.size());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const FittedGam& back = loaded.value();
  EXPECT_TRUE(same_bits(back.beta, fit.beta));
  EXPECT_TRUE(same_bits(back.rho, fit.rho));
  EXPECT_TRUE(same_bits(back.lambda, fit.lambda));
  EXPECT_TRUE(same_bits(back.edf_per_term, fit.edf_per_term));
  EXPECT_TRUE(same_bits(back.shape_params, fit.shape_params));
  EXPECT_TRUE(same_bits(back.vcov, fit.vcov));
  // Scalars are compared by bit pattern, so -0.0 and any NaN payload must survive as written.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back.scale), std::bit_cast<std::uint64_t>(fit.scale));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back.edf_total), std::bit_cast<std::uint64_t>(fit.edf_total));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back.reml_value), std::bit_cast<std::uint64_t>(fit.reml_value));
  EXPECT_EQ(back.n, fit.n);
  EXPECT_EQ(back.n_iters, fit.n_iters);
  EXPECT_EQ(back.converged, fit.converged);
  EXPECT_EQ(back.link_kind, fit.link_kind);
  EXPECT_TRUE(back.predictor == fit.predictor);
  // Byte-for-byte equality of the rewritten frame also pins the bits of every
  // predictor array (-0.0 and 0.0 are written differently).
  EXPECT_EQ(frame_of(back), frame);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FrameRoundTrip,
    ::testing::Values(FixtureCase{"cr", [] { return testing::cr_fit(); }},
                      FixtureCase{"cr_stable", [] { return testing::cr_stable_fit(); }},
                      FixtureCase{"re", [] { return testing::re_fit(); }},
                      FixtureCase{"additive", [] { return testing::additive_fit(); }},
                      FixtureCase{"tensor_alone",
                                  [] {
                                    // Lifts the tensor term out of the additive fixture as a
                                    // standalone predictor. beta and vcov are resized to the 9
                                    // columns it builds on its own; with any other length the
                                    // loader's consistency check would refuse the frame.
                                    FittedGam fit = testing::additive_fit();
                                    auto add = std::get<AdditivePredictor>(fit.predictor.value);
                                    fit.predictor = add.term_predictors[2];
                                    fit.beta.resize(9);
                                    fit.vcov = testing::spd_matrix(9);
                                    return fit;
                                  }},
                      FixtureCase{"empty_re_and_no_smoothing", [] {
                                    // An RePredictor with no levels, plus a shell with no
                                    // smoothing entries: the emptiest case the loader must accept.
                                    FittedGam fit = testing::fit_shell(1, 0, LinkKind::Identity);
                                    fit.predictor = RePredictor{};
                                    return fit;
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes past the length declared in the header are never read.
TEST(FrameReader, ExtraBytesAfterTheBodyAreIgnored) {
  Bytes frame = frame_of(testing::cr_fit());
  frame.insert(frame.end(), {'j', 'u', 'n', 'k', 0, 0xFF});
  EXPECT_EQ(error_of(frame), "<loaded>");
}

TEST(FrameReader, NonFiniteNumbersAreWrittenAsNullAndReadBackAsNaN) {
  // An inestimable scale makes scale and vcov NaN in a legitimate fit; such a
  // fit must still save and load.
  FittedGam fit = testing::cr_fit();
  // NaN and +infinity are both written as null and both read back as NaN.
  fit.reml_value = std::numeric_limits<double>::quiet_NaN();
  fit.scale = std::numeric_limits<double>::infinity();
  for (double& v : fit.vcov.storage()) v = std::numeric_limits<double>::quiet_NaN();
  const Bytes frame = frame_of(fit);
  EXPECT_NE(body_of(frame).find("\"reml_value\":null"), std::string::npos);
  auto loaded = deserialize(frame.data(), frame.size());
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_TRUE(std::isnan(loaded.value().reml_value));
  EXPECT_TRUE(std::isnan(loaded.value().scale));
  EXPECT_TRUE(std::isnan(loaded.value().vcov(0, 0)));
  // The loaded NaNs are written as null again, so the re-saved frame matches byte for byte.
  EXPECT_EQ(frame_of(loaded.value()), frame);
}

// ---- Header checks --------------------------------------------------------------

TEST(FrameReader, HeaderChecksInOrder) {
  // body_len is the real body size of an intact frame. The length tests below are measured against
  // it.
  const Bytes good = frame_of(testing::cr_fit());
  const std::uint64_t body_len = good.size() - kHeaderLen;

  // One byte short of the 17-byte header is refused before anything is parsed.
  EXPECT_EQ(error_of(Bytes(good.begin(), good.begin() + 16)),
            "FittedGam::deserialize: buffer too short (16 < 17 header bytes)");
  EXPECT_EQ(error_of({}), "FittedGam::deserialize: buffer too short (0 < 17 header bytes)");

  // Two magic bytes are changed. The message prints the expected and actual bytes in decimal.
  Bytes bad_magic = good;
  bad_magic[1] = 'e';
  bad_magic[4] = 0;
  EXPECT_EQ(error_of(bad_magic),
            "FittedGam::deserialize: bad magic; expected [90, 69, 76, 86, 79], got [90, 101, 76, 86, 0]");

  // The version is checked before any length: a v2 frame with a bad length.
  Bytes v2 = good;
  // Version 2 together with a garbage top length byte: the version message wins, so the version is
  // checked before the length.
  v2[5] = 2;
  v2[16] = 0xFF;
  EXPECT_EQ(error_of(v2),
            "FittedGam::deserialize: unsupported format_version=2 (this build expects 1). Re-serialize with a "
            "matching zelvo release, or roll a migration.");
  Bytes v_big = good;
  // Byte 8 is the top byte of the little-endian version, giving 0xFF000001 = 4278190081.
  v_big[8] = 0xFF;
  EXPECT_NE(error_of(v_big).find("unsupported format_version=4278190081 "), std::string::npos);

  // Rewrites the 8 length bytes at offsets 9..16 of a copy of the good frame.
  auto with_length = [&](std::uint64_t len) {
    Bytes frame = good;
    for (int i = 0; i < 8; ++i) frame[9 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    return frame;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adding the 17 header bytes to max or to max − 16 exceeds the uint64 range, which reports
  // overflow. With max − 17 the sum is exactly max, so that case reaches the truncation check
  // instead.
  EXPECT_EQ(error_of(with_length(max)), "FittedGam::deserialize: length overflow");
  EXPECT_EQ(error_of(with_length(max - 16)), "FittedGam::deserialize: length overflow");
  EXPECT_EQ(error_of(with_length(max - 17)),
            "FittedGam::deserialize: truncated body (have " + std::to_string(body_len) +
                " bytes, header says 18446744073709551598 payload bytes follow the 17-byte header)");
  // One byte more than is present is reported as truncation, with both counts in the message.
  EXPECT_EQ(error_of(with_length(body_len + 1)),
            "FittedGam::deserialize: truncated body (have " + std::to_string(body_len) + " bytes, header says " +
                std::to_string(body_len + 1) + " payload bytes follow the 17-byte header)");
  // A shorter declared length cuts the JSON text.
  EXPECT_NE(error_of(with_length(body_len - 1)).find("JSON decode failed at byte " + std::to_string(body_len)),
            std::string::npos);
  // Decode positions are 1-based. An empty body fails at byte 1, and a body cut by one byte fails
  // at body_len, one past its last byte.
  EXPECT_EQ(error_of(frame_with_body("")), "FittedGam::deserialize: JSON decode failed at byte 1: expected an "
                                           "object, found the end of the input");
}

// ---- Content rules ----------------------------------------------------------

TEST(FrameReader, MemberOrderUnknownMembersAndOptionalShapeParams) {
  const FittedGam fit = testing::cr_fit();
  std::string body = body_of(frame_of(fit));
  // Move "beta" to the end, put an unknown member (of any shape) first, and
  // drop "shape_params"; inside the predictor put "kind" last.
  const auto beta_end = body.find(",\"rho\"");
  const std::string beta = body.substr(1, beta_end - 1);
  body = "{\"zz_unknown\":[{\"a\":null},\"x\",true]," + body.substr(beta_end + 1);
  const auto shape = body.find(",\"shape_params\"");
  // Cutting at shape_params drops it, because it is the last member. beta is then appended as the
  // new last member, and the object is closed.
  body = body.substr(0, shape) + "," + beta + "}";
  const auto kind = body.find("\"kind\":\"cr\",");
  // Removes "kind" from the predictor and puts it back after an unknown "levels" member. This
  // shows that kind may come anywhere and that unknown members inside a predictor are skipped.
  body.erase(kind, std::string("\"kind\":\"cr\",").size());
  const auto centring = body.find("\"centring\"");
  body.insert(centring, "\"levels\":\"ignored\",\"kind\":\"cr\",");
  // Leading and trailing whitespace, including CR, LF and tab, must be accepted around the object.
  body = " \n" + body + "\r\n\t ";
  auto loaded = deserialize(frame_with_body(body).data(), frame_with_body(body).size());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message() << "\n" << body;
  // A missing shape_params member loads as an empty vector.
  EXPECT_TRUE(loaded.value().shape_params.empty());
  EXPECT_TRUE(loaded.value().predictor == fit.predictor);
  EXPECT_TRUE(same_bits(loaded.value().beta, fit.beta));
}

// A single text replacement in the additive fixture's body, with the decode detail it must cause.
struct EditCase {
  const char* name;
  const char* from;
  const char* to;
  const char* detail;  // expected after "JSON decode failed at byte {pos}: "
};

class FrameContentError : public ::testing::TestWithParam<EditCase> {};

TEST_P(FrameContentError, IsRefusedWithTheDecodeMessage) {
  const std::string message = error_of(edited(testing::additive_fit(), GetParam().from, GetParam().to));
  const std::string prefix = "FittedGam::deserialize: JSON decode failed at byte ";
  ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
  // Skips the byte position, whose value depends on the edit, and compares only the detail after
  // the next ": ".
  const auto colon = message.find(": ", prefix.size());
  EXPECT_EQ(message.substr(colon + 2), GetParam().detail) << message;
}

// Each edit breaks one rule: duplicate or missing members, wrong JSON types, integers that are
// negative, fractional or past 2^64, unknown enum text, nested additive predictors, array version
// and shape rules, and syntax errors. In huge_dim the declared size is refused by comparing it
// with the data count, and dim_overflow uses 2^32 x 2^32 so that the product of the extents
// exceeds 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Edits, FrameContentError,
    ::testing::Values(
        EditCase{"duplicate_member", "\"n\":200", "\"n\":200,\"n\":200", "duplicate member \"n\""},
        EditCase{"missing_member", "\"n_iters\":7,", "", "missing member \"n_iters\""},
        EditCase{"null_integer", "\"n\":200", "\"n\":null", "expected a non-negative integer, found null"},
        EditCase{"string_number", "\"scale\":0.3333333333333333", "\"scale\":\"1\"",
                 "expected a number, found a string"},
        EditCase{"negative_integer", "\"n\":200", "\"n\":-1", "expected a non-negative integer, found -1"},
        EditCase{"fractional_integer", "\"n\":200", "\"n\":200.0", "expected a non-negative integer, found 200.0"},
        EditCase{"integer_overflow", "\"n\":200", "\"n\":18446744073709551616", "integer out of range"},
        EditCase{"bool_as_int", "\"converged\":true", "\"converged\":1", "expected true or false, found a number"},
        EditCase{"link_case", "\"Logit\"", "\"logit\"",
                 "unknown link_kind \"logit\" (expected \"Identity\", \"Log\" or \"Logit\")"},
        EditCase{"margin_basis", "\"bs_b\":\"cr\"", "\"bs_b\":\"ps\"", "unknown margin basis \"ps\" (expected \"cr\" or \"cc\")"},
        EditCase{"unknown_kind", "\"kind\":\"re\"", "\"kind\":\"RE\"",
                 "unknown predictor kind \"RE\" (expected \"cr\", \"re\", \"cr_stable\", \"additive\", \"tensor\", \"linear\", \"cc\", \"by\" or \"tp\")"},
        EditCase{"missing_kind", "\"kind\":\"re\",", "", "missing member \"kind\" in a predictor"},
        EditCase{"duplicate_kind", "\"kind\":\"re\"", "\"kind\":\"re\",\"kind\":\"re\"",
                 "duplicate member \"kind\" in a predictor"},
        EditCase{"missing_predictor_member", "\"xp_b\"", "\"xp_c\"", "missing member \"xp_b\" in a \"tensor\" predictor"},
        EditCase{"nested_additive", "\"kind\":\"re\",\"levels\":[-1.0,0.5,7.0]",
                 "\"kind\":\"additive\",\"term_predictors\":[],\"cols_used\":[],\"term_col_ranges\":[]",
                 "an additive predictor cannot be a term of an additive predictor"},
        EditCase{"array_version", "{\"v\":1,\"dim\":[15]", "{\"v\":2,\"dim\":[15]",
                 "array object version \"v\" must be 1, got 2"},
        EditCase{"array_extra_member", "{\"v\":1,\"dim\":[15]", "{\"v\":1,\"w\":0,\"dim\":[15]",
                 "unexpected member \"w\" in an array object (expected \"v\", \"dim\" and \"data\")"},
        EditCase{"array_missing_v", "{\"v\":1,\"dim\":[15]", "{\"dim\":[15]", "missing member \"v\" in an array object"},
        EditCase{"vector_rank", "\"dim\":[15]", "\"dim\":[15,1]", "\"dim\" of a vector must have 1 entry"},
        EditCase{"matrix_rank", "\"dim\":[15,15]", "\"dim\":[225]", "\"dim\" of a matrix must have 2 entries"},
        EditCase{"data_count", "\"dim\":[15]", "\"dim\":[14]", "\"data\" has 15 entries but \"dim\" calls for 14"},
        EditCase{"huge_dim", "\"dim\":[15]", "\"dim\":[18446744073709551615]",
                 "\"data\" has 15 entries but \"dim\" calls for 18446744073709551615"},
        EditCase{"dim_overflow", "\"dim\":[15,15]", "\"dim\":[4294967296,4294967296]", "\"dim\" extents overflow"},
        EditCase{"levels_not_numbers", "[-1.0,0.5,7.0]", "[-1.0,[0.5],7.0]", "expected a number, found an array"},
        EditCase{"short_range", "[7,15]", "[7]", "a column range must be [first, last_exclusive]"},
        EditCase{"trailing_text", "\"shape_params\":{\"v\":1,\"dim\":[0],\"data\":[]}}",
                 "\"shape_params\":{\"v\":1,\"dim\":[0],\"data\":[]}}x", "trailing characters after the JSON value"},
        EditCase{"missing_comma", ",\"rho\"", "\"rho\"", "expected ',' or '}' in an object"},
        EditCase{"top_level_array", "{\"beta\"", "[\"beta\"", "expected an object, found an array"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReader, ErrorPositionIsTheColumnWithinItsLine) {
  const std::string one_line = "{\"x\":nul}";
  // The position is the column on the line: the bad literal starts at column 6 of "{"x":nul}".
  EXPECT_EQ(error_of(frame_with_body(one_line)), "FittedGam::deserialize: JSON decode failed at byte 6: invalid literal");
  const std::string two_lines = "{\"y\":1,\n  \"x\": ?}";
  // On the second line the "?" sits at column 8, after two spaces and ""x": ".
  EXPECT_EQ(error_of(frame_with_body(two_lines)),
            "FittedGam::deserialize: JSON decode failed at byte 8: expected a value");
}

TEST(FrameReader, NestingLimitIs128Levels) {
  // The outer object counts as one level and each bracket as one more, so nested(n) is n levels
  // deep.
  const auto nested = [](int levels) {
    return "{\"deep\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  // 128 levels pass the reader and fail later on the missing members.
  EXPECT_NE(error_of(frame_with_body(nested(128))).find("missing member \"beta\""), std::string::npos);
  // One level past the limit is refused by the reader itself, before any member is checked.
  EXPECT_NE(error_of(frame_with_body(nested(129))).find("nesting deeper than 128 levels"), std::string::npos);
  // Far deeper input is refused without deep recursion.
  EXPECT_NE(error_of(frame_with_body("{\"deep\":" + std::string(1'000'000, '['))).find("nesting deeper than 128 levels"),
            std::string::npos);
}

TEST(FrameReader, StringEscapesAndUtf8InKeys) {
  // "\u0062eta" is "beta": a duplicate of the real member.
  std::string body = body_of(frame_of(testing::cr_fit()));
  // Drops the closing brace and appends an escaped key that decodes to "beta", so duplicates are
  // detected after unescaping.
  const std::string dup = body.substr(0, body.size() - 1) + ",\"\\u0062eta\":{\"v\":1,\"dim\":[0],\"data\":[]}}";
  EXPECT_NE(error_of(frame_with_body(dup)).find("duplicate member \"beta\""), std::string::npos);
  // Unknown keys may hold any valid UTF-8 and escapes, including surrogate pairs.
  EXPECT_EQ(error_of(frame_with_body("{\"\xC3\xA9\\ud83d\\ude00\\n\":\"\xE2\x82\xAC\"," + body.substr(1))), "<loaded>");
  // Each key must fail in decoding: the first three from their raw bytes, then a lone escaped high
  // surrogate, an unknown escape, and a raw newline inside a string.
  for (const std::string bad : {"\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\\ud800\"", "\"\\x\"", "\"a\nb\""}) {
    EXPECT_NE(error_of(frame_with_body("{" + bad + ":1," + body.substr(1))).find("JSON decode failed"),
              std::string::npos)
        << bad;
  }
}

// ---- Consistency of stored extents ----------------------------------------------

struct BreakCase {
  // A fixture maker that breaks one extent rule, and the message detail the loader must give.
  const char* name;
  FittedGam (*make)();
  const char* detail;  // expected after "FittedGam::deserialize: inconsistent model: "
};

class FrameInconsistency : public ::testing::TestWithParam<BreakCase> {};

TEST_P(FrameInconsistency, IsRefused) {
  const Bytes frame = frame_of(GetParam().make());
  EXPECT_EQ(error_of(frame), std::string("FittedGam::deserialize: inconsistent model: ") + GetParam().detail);
}

// Reaches term t of the additive predictor as type T. std::get throws if either alternative is a
// different type.
template <class T>
T& term(FittedGam& fit, std::size_t t) {
  return std::get<T>(std::get<AdditivePredictor>(fit.predictor.value).term_predictors[t].value);
}
AdditivePredictor& additive(FittedGam& fit) { return std::get<AdditivePredictor>(fit.predictor.value); }

// Each case breaks one extent rule that valid JSON cannot catch. A cr centring must be knots x
// (knots − 1). reparam_v must be square. Tensor margins must match their knots. Term ranges must
// start at 1 and run on without gaps at each term's width. The lengths of cols_used, the term list
// and the ranges must agree. beta and vcov must fit the columns the predictor builds. rho, lambda
// and edf_per_term must be the same length.
INSTANTIATE_TEST_SUITE_P(
    Breaks, FrameInconsistency,
    ::testing::Values(
        BreakCase{"cr_centring_rows",
                  [] {
                    FittedGam f = testing::cr_fit();
                    std::get<CrPredictor>(f.predictor.value).centring = testing::contrast_centring(5);
                    return f;
                  },
                  "predictor: centring is 5 x 4, expected 6 x 5 for 6 knots"},
        BreakCase{"cr_no_knots",
                  [] {
                    FittedGam f = testing::cr_fit();
                    f.predictor = CrPredictor{};
                    return f;
                  },
                  "predictor: no knots"},
        BreakCase{"stable_reparam",
                  [] {
                    FittedGam f = testing::cr_stable_fit();
                    std::get<CrStablePredictor>(f.predictor.value).reparam_v = Matrix(4, 3);
                    return f;
                  },
                  "predictor: reparam_v is 4 x 3, expected 4 x 4"},
        BreakCase{"tensor_xp_a",
                  [] {
                    FittedGam f = testing::additive_fit();
                    // A 2 x 2 xp_a where the first margin needs 3 x 3.
                    term<TensorPredictor>(f, 2).xp_a = Matrix::identity(2);
                    return f;
                  },
                  "predictor: term 2: xp_a is 2 x 2, expected 3 x 3"},
        BreakCase{"tensor_xp_b",
                  [] {
                    FittedGam f = testing::additive_fit();
                    // Zero columns falls below the allowed 1 to 3.
                    term<TensorPredictor>(f, 2).xp_b = Matrix(3, 0);
                    return f;
                  },
                  "predictor: term 2: xp_b is 3 x 0, expected 3 rows and between 1 and 3 columns"},
        BreakCase{"tensor_centring",
                  [] {
                    FittedGam f = testing::additive_fit();
                    term<TensorPredictor>(f, 2).centring = testing::contrast_centring(8);
                    return f;
                  },
                  "predictor: term 2: centring is 8 x 7, expected 9 x 8 for 9 tensor basis functions"},
        BreakCase{"range_gap",
                  [] {
                    FittedGam f = testing::additive_fit();
                    // Term 1 must start where term 0 ends, at 4.
                    additive(f).term_col_ranges[1] = {5, 8};
                    return f;
                  },
                  "predictor: term 1: column range [5, 8) should be [4, 7)"},
        BreakCase{"range_not_from_1",
                  [] {
                    FittedGam f = testing::additive_fit();
                    additive(f).term_col_ranges[0] = {0, 3};
                    return f;
                  },
                  "predictor: term 0: column range [0, 3) should be [1, 4)"},
        BreakCase{"range_width",
                  [] {
                    FittedGam f = testing::additive_fit();
                    // One column wider than the tensor term's 8.
                    additive(f).term_col_ranges[2] = {7, 16};
                    return f;
                  },
                  "predictor: term 2: column range [7, 16) should be [7, 15)"},
        BreakCase{"tensor_cols_used",
                  [] {
                    FittedGam f = testing::additive_fit();
                    // The tensor term uses two covariate columns, so cols_used needs 2 entries.
                    additive(f).cols_used[2] = {0};
                    return f;
                  },
                  "predictor: term 2: cols_used has 1 entries, expected 2"},
        BreakCase{"term_counts",
                  [] {
                    FittedGam f = testing::additive_fit();
                    additive(f).cols_used.pop_back();
                    return f;
                  },
                  "predictor: additive predictor has 3 terms, 2 cols_used entries and 3 term_col_ranges"},
        BreakCase{"beta_length",
                  [] {
                    FittedGam f = testing::re_fit();
                    // One extra coefficient: 5 entries against the 4 columns the re predictor
                    // builds.
                    f.beta.push_back(1.0);
                    return f;
                  },
                  "beta has 5 entries but the predictor builds 4 columns"},
        BreakCase{"vcov_shape",
                  [] {
                    FittedGam f = testing::additive_fit();
                    f.vcov = testing::spd_matrix(14);
                    return f;
                  },
                  "vcov is 14 x 14, expected 15 x 15"},
        BreakCase{"smoothing_lengths",
                  [] {
                    FittedGam f = testing::additive_fit();
                    f.edf_per_term.pop_back();
                    return f;
                  },
                  "rho, lambda and edf_per_term have 4, 4 and 3 entries; they must have the same length"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvo
