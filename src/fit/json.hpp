// A small JSON writer and pull reader for the model frame body.
//
// Writer: free functions appending compact JSON (no whitespace) to a string.
// Numbers use the frame's number form: shortest round-trip digits, plain
// decimal for decimal exponents -5..15 (always with a fractional part),
// scientific otherwise, null for NaN and infinities.
//
// Reader: a recursive-descent pull reader over an untrusted byte range. The
// caller walks the document with read_object / read_array and the scalar
// readers, so values are converted straight into their destination without an
// intermediate tree. Every read returns false on failure; the first failure
// is kept (offset into the text and a description) and all later reads fail.
// Nesting deeper than kMaxDepth arrays/objects is refused, which also bounds
// the recursion of the reader. The reader never reads outside the range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo::json {

// Deepest accepted nesting of arrays and objects: depth <= kMaxDepth.
inline constexpr std::size_t kMaxDepth = 128;

void append_number(std::string& out, double value);
void append_uint(std::string& out, std::uint64_t value);
// A JSON string literal; '"', '\' and control characters are escaped.
void append_string(std::string& out, std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }
  std::size_t error_offset() const { return error_offset_; }
  const std::string& error_detail() const { return error_detail_; }
  // 1-based column of a byte offset within its line (offset may be size()).
  std::size_t column_of(std::size_t offset) const;

  // Records a failure at `offset` (the first one wins); always returns false.
  bool fail(std::size_t offset, std::string detail);
  // Offset of the next non-whitespace byte (the start of the next value).
  std::size_t value_offset();
  // Offset of the next unread byte.
  std::size_t position() const { return pos_; }
  // Moves back to an offset returned by value_offset() after the value that
  // starts there has been read whole (so the nesting depth is unchanged);
  // lets a caller look ahead inside an object and then read it again.
  void rewind(std::size_t offset) { pos_ = offset; }

  // Reads an object; on_member(key, key_offset) must consume the member's
  // value and return false to stop with failure.
  template <class OnMember>
  bool read_object(OnMember&& on_member);
  // Reads an array; on_item(index) must consume one value.
  template <class OnItem>
  bool read_array(OnItem&& on_item);

  bool read_double(double& out);          // any JSON number; null reads as NaN
  bool read_uint(std::uint64_t& out);     // a non-negative integer literal
  bool read_bool(bool& out);
  bool read_string(std::string& out);     // decoded, UTF-8 validated
  bool skip_value();
  // Only whitespace may remain.
  bool expect_end();

 private:
  void skip_ws();
  bool enter(std::size_t offset);  // depth check on '[' or '{'
  bool begin_container(char open, const char* what);
  // After a member/item: consumes ',' (true, more follows) or `close`
  // (true, sets done); anything else fails.
  bool separator(char close, bool& done, const char* expected);
  bool scan_number(std::size_t& begin, std::size_t& end);
  bool literal(std::string_view word);
  bool string_escape(std::string& out);
  bool utf8_sequence(std::string& out);
  bool hex4(std::uint32_t& out);
  const char* found_kind(std::size_t offset) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool failed_ = false;
  std::size_t error_offset_ = 0;
  std::string error_detail_;
};

template <class OnMember>
bool Reader::read_object(OnMember&& on_member) {
  if (!begin_container('{', "an object")) return false;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return true;
  }
  std::string key;
  for (;;) {
    skip_ws();
    const std::size_t key_offset = pos_;
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail(pos_, "expected a member name in double quotes");
    if (!read_string(key)) return false;
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != ':') return fail(pos_, "expected ':' after a member name");
    ++pos_;
    if (!on_member(std::string_view(key), key_offset)) return fail(pos_, "member could not be read");
    bool done = false;
    if (!separator('}', done, "expected ',' or '}' in an object")) return false;
    if (done) break;
  }
  --depth_;
  return true;
}

template <class OnItem>
bool Reader::read_array(OnItem&& on_item) {
  if (!begin_container('[', "an array")) return false;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return true;
  }
  for (std::size_t index = 0;; ++index) {
    if (!on_item(index)) return fail(pos_, "array item could not be read");
    bool done = false;
    if (!separator(']', done, "expected ',' or ']' in an array")) return false;
    if (done) break;
  }
  --depth_;
  return true;
}

}  // namespace zelvo::json
