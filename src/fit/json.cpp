/*
 * Writes doubles, unsigned integers and strings as compact JSON text, and reads JSON back through
 * Reader, a pull parser that the caller drives one value at a time. The value readers skip leading
 * whitespace and return false at once if an earlier failure was recorded. Otherwise they either
 * consume exactly one value, advancing pos_, or record the first failure through fail().
 * read_object and read_array raise depth_ through begin_container and lower it once the closing
 * bracket is consumed, which bounds the recursion of skip_value. Numbers are checked against the
 * JSON grammar by scan_number before from_chars converts them. Strings are decoded byte by byte,
 * with escapes and UTF-8 validated.
 */
#include "fit/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace zelvo::json {

namespace {

// Plain notation is used for decimal exponents kPlainMinExp <= e <= kPlainMaxExp.
constexpr int kPlainMinExp = -5;
constexpr int kPlainMaxExp = 15;

// Splits the shortest scientific form "d.ddde-07" into its digits and exponent.
void shortest_digits(double magnitude, std::string& digits, int& exponent) {
  char buf[64];
  // With no precision given, to_chars picks the fewest digits that read back as the same double.
  // For example, 1.25e-07 yields digits "125" and exponent -7.
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  digits.clear();
  for (std::size_t i = 0; i < e_at; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  const std::string_view exp_text = sci.substr(e_at + 1);
  // The scientific exponent always carries a sign, which is why the digits are parsed from the
  // character after it.
  const bool negative = exp_text[0] == '-';
  int value = 0;
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), value);
  exponent = negative ? -value : value;
}

}  // namespace

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit is also true for -0.0, so negative zero is written as "-0.0", and the cases below only
  // ever see the magnitude.
  if (std::signbit(value)) out += '-';
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int e = 0;
  shortest_digits(std::fabs(value), digits, e);
  const auto num_digits = static_cast<int>(digits.size());
  // Scientific form with an unpadded exponent: 1.25e-7 is written "1.25e-7", and 1e20 is written
  // "1e+20".
  if (e < kPlainMinExp || e > kPlainMaxExp) {
    out += digits[0];
    if (num_digits > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  } else if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  } else if (num_digits <= e + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(e + 1 - num_digits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(e + 1), std::string::npos);
  }
}

void append_uint(std::string& out, std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest uint64 value.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
}

// For the text "ab\ncd" at offset 4, the newline is at 2, so the line starts at 3 and the column
// is 2. Offsets past the end are clamped first.
std::size_t Reader::column_of(std::size_t offset) const {
  if (offset > text_.size()) offset = text_.size();
  const std::size_t newline = text_.substr(0, offset).rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return offset - line_start + 1;
}

// Later failures that follow from the first do not overwrite its offset or message.
bool Reader::fail(std::size_t offset, std::string detail) {
  if (!failed_) {
    failed_ = true;
    error_offset_ = offset;
    error_detail_ = std::move(detail);
  }
  return false;
}

void Reader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON whitespace bytes are skipped.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Whitespace is skipped first so the offset names the first byte of the value, which makes it
// suitable for rewind().
std::size_t Reader::value_offset() {
  skip_ws();
  return pos_;
}

// The kind is judged from a single byte. Text such as "nul" or "-x" is therefore still reported as
// null or a number, and the real error comes from the reader that follows.
const char* Reader::found_kind(std::size_t offset) const {
  if (offset >= text_.size()) return "the end of the input";
  switch (text_[offset]) {
    case 'n': return "null";
    case 't': case 'f': return "a boolean";
    case '"': return "a string";
    case '[': return "an array";
    case '{': return "an object";
    default: return (text_[offset] == '-' || (text_[offset] >= '0' && text_[offset] <= '9')) ? "a number"
                                                                                             : "an invalid character";
  }
}

// depth_ is lowered only by read_object and read_array after their closing bracket. After a
// failure it stays raised, but failures are sticky, so no later read depends on it.
bool Reader::enter(std::size_t offset) {
  if (depth_ >= kMaxDepth) return fail(offset, "nesting deeper than 128 levels");
  ++depth_;
  return true;
}

bool Reader::begin_container(char open, const char* what) {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != open) {
    return fail(pos_, std::string("expected ") + what + ", found " + found_kind(pos_));
  }
  if (!enter(pos_)) return false;
  ++pos_;
  return true;
}

bool Reader::separator(char close, bool& done, const char* expected) {
  if (failed_) return false;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == ',') {
    ++pos_;
    done = false;
    return true;
  }
  if (pos_ < text_.size() && text_[pos_] == close) {
    ++pos_;
    done = true;
    return true;
  }
  // End of input gets its own message instead of the caller's expected-token text.
  return fail(pos_, pos_ >= text_.size() ? std::string("unexpected end of input") : std::string(expected));
}

// Accepts the JSON number grammar only. A leading 0 takes no more digits, so "012" scans just "0"
// and leaves "12" for the next check to reject. pos_ moves only on success. Integer failures point
// at the start of the number; fraction and exponent failures point at the missing digit.
bool Reader::scan_number(std::size_t& begin, std::size_t& end) {
  begin = pos_;
  auto digit_at = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  std::size_t i = pos_;
  if (i < text_.size() && text_[i] == '-') ++i;
  if (!digit_at(i)) return fail(begin, "invalid number");
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit_at(i)) ++i;
  }
  if (i < text_.size() && text_[i] == '.') {
    ++i;
    if (!digit_at(i)) return fail(i, "invalid number: digits expected after '.'");
    while (digit_at(i)) ++i;
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit_at(i)) return fail(i, "invalid number: digits expected in the exponent");
    while (digit_at(i)) ++i;
  }
  end = i;
  pos_ = i;
  return true;
}

namespace {

// Decimal exponent of the leading significant digit of a valid JSON number
// literal (the value lies in [10^e, 10^(e+1))), clamped far outside the f64
// range; used to tell overflow from underflow after a range error.
long long leading_exponent(std::string_view lit) {
  // Worked examples: "123.4e5" gives 2 from the integer digits plus 5, which is 7. "0.00012e-400"
  // gives -4 - 400 = -404. The clamp keeps a long run of exponent digits from overflowing.
  constexpr long long kClamp = 1'000'000;
  std::size_t i = lit[0] == '-' ? 1 : 0;
  long long e = -1;
  bool seen_nonzero = false;
  long long frac_zeros = 0;
  while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') {
    if (lit[i] != '0' || seen_nonzero) {
      seen_nonzero = true;
      ++e;
    }
    ++i;
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    while (!seen_nonzero && i < lit.size() && lit[i] == '0') {
      ++frac_zeros;
      ++i;
    }
    // With no nonzero integer digit, the leading digit sits just after the fraction zeros: 0.00012
    // has three of them, so e = -4.
    if (!seen_nonzero) e = -frac_zeros - 1;
    while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') ++i;
  }
  long long explicit_exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    const bool negative = lit[i] == '-';
    if (lit[i] == '+' || lit[i] == '-') ++i;
    // The loop runs to the end of lit because scan_number ended the literal at the exponent's last
    // digit.
    for (; i < lit.size(); ++i) explicit_exp = std::min(kClamp, explicit_exp * 10 + (lit[i] - '0'));
    if (negative) explicit_exp = -explicit_exp;
  }
  return e + explicit_exp;
}

}  // namespace

bool Reader::read_double(double& out) {
  if (failed_) return false;
  skip_ws();
  const std::size_t start = pos_;
  if (start < text_.size() && text_[start] == 'n') {
    // The writer stores NaN and infinities as null. A fit may legitimately
    // hold them (an inestimable scale makes scale and vcov NaN), so null reads
    // back as NaN rather than making such a saved fit impossible to load.
    out = std::numeric_limits<double>::quiet_NaN();
    // out already holds NaN even if the literal turns out not to be "null".
    return literal("null");
  }
  if (start >= text_.size() || !(text_[start] == '-' || (text_[start] >= '0' && text_[start] <= '9'))) {
    return fail(start, std::string("expected a number, found ") + found_kind(start));
  }
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!scan_number(begin, end)) return false;
  const std::string_view lit = text_.substr(begin, end - begin);
  double value = 0.0;
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), value);
  // Worked examples: "1e400" has a leading exponent of 400 and fails. "-1e-400" has -400, so it
  // reads as -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    // Too small rounds to a signed zero; too large has no f64 value.
    if (leading_exponent(lit) >= 0) return fail(start, "number out of range");
    value = lit[0] == '-' ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
    return fail(start, "invalid number");
  }
  out = value;
  return true;
}

bool Reader::read_uint(std::uint64_t& out) {
  if (failed_) return false;
  skip_ws();
  const std::size_t start = pos_;
  // '-' is accepted here so that scan_number consumes the whole literal and the message quotes it,
  // for example "-3", "2.5" or "1e3".
  if (start >= text_.size() || !(text_[start] == '-' || (text_[start] >= '0' && text_[start] <= '9'))) {
    return fail(start, std::string("expected a non-negative integer, found ") + found_kind(start));
  }
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!scan_number(begin, end)) return false;
  const std::string_view lit = text_.substr(begin, end - begin);
  if (lit.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(start, "expected a non-negative integer, found " + std::string(lit));
  }
  std::uint64_t value = 0;
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), value);
  // Values above 18446744073709551615 fail here.
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
    return fail(start, "integer out of range");
  }
  out = value;
  return true;
}

bool Reader::literal(std::string_view word) {
  // substr stops at the end of the text, so a truncated word simply compares unequal. Callers have
  // already skipped whitespace and checked failed_.
  if (text_.substr(pos_, word.size()) != word) return fail(pos_, "invalid literal");
  pos_ += word.size();
  return true;
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    out = true;
    return literal("true");
  }
  if (pos_ < text_.size() && text_[pos_] == 'f') {
    out = false;
    return literal("false");
  }
  return fail(pos_, std::string("expected true or false, found ") + found_kind(pos_));
}

bool Reader::hex4(std::uint32_t& out) {
  // Hex digits are accepted in either case. For example, "00e9" builds 0xE9. A bad digit is
  // reported at its own offset.
  if (text_.size() - pos_ < 4) return fail(pos_, "unexpected end of input in a \\u escape");
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = text_[pos_];
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
    else return fail(pos_, "invalid \\u escape");
    out = out * 16 + d;
    ++pos_;
  }
  return true;
}

namespace {

// Callers pass at most 0x10FFFF: hex4 yields at most 0xFFFF, and a surrogate pair yields at most
// 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// At the byte after a backslash.
bool Reader::string_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail(pos_, "unexpected end of input in a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail(pos_ - 1, "invalid escape");
  }
  // This is the offset of the backslash, so every surrogate error points at the start of the
  // escape.
  const std::size_t at = pos_ - 2;
  std::uint32_t cp = 0;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "lone surrogate in a \\u escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    std::uint32_t low = 0;
    if (text_.substr(pos_, 2) != "\\u") return fail(at, "lone surrogate in a \\u escape");
    pos_ += 2;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(at, "lone surrogate in a \\u escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

// At a byte >= 0x80: copies one well-formed UTF-8 sequence.
bool Reader::utf8_sequence(std::string& out) {
  const auto lead = static_cast<unsigned char>(text_[pos_]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min_cp = 0;
  // C0, C1 and F5 to FF can never lead a well-formed sequence, and continuation bytes 80 to BF
  // cannot lead one either.
  if (lead >= 0xC2 && lead <= 0xDF) { len = 2; cp = lead & 0x1F; min_cp = 0x80; }
  else if (lead >= 0xE0 && lead <= 0xEF) { len = 3; cp = lead & 0x0F; min_cp = 0x800; }
  else if (lead >= 0xF0 && lead <= 0xF4) { len = 4; cp = lead & 0x07; min_cp = 0x10000; }
  else return fail(pos_, "invalid UTF-8 in a string");
  if (text_.size() - pos_ < len) return fail(pos_, "invalid UTF-8 in a string");
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text_[pos_ + k]);
    if ((c & 0xC0) != 0x80) return fail(pos_, "invalid UTF-8 in a string");
    cp = (cp << 6) | (c & 0x3F);
  }
  // This rejects overlong forms (for example, E0 80 80 decodes to 0, which is below 0x800), values
  // past 0x10FFFF, and encoded surrogates.
  if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return fail(pos_, "invalid UTF-8 in a string");
  }
  // The checked input bytes are copied as they are, not re-encoded.
  out.append(text_.substr(pos_, len));
  pos_ += len;
  return true;
}

bool Reader::read_string(std::string& out) {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    return fail(pos_, std::string("expected a string, found ") + found_kind(pos_));
  }
  ++pos_;
  // out is cleared only after the opening quote. On a failure it keeps the bytes decoded so far.
  out.clear();
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!string_escape(out)) return false;
    } else if (c < 0x20) {
      return fail(pos_, "control character in a string");
    } else if (c >= 0x80) {
      if (!utf8_sequence(out)) return false;
    } else {
      out += static_cast<char>(c);
      ++pos_;
    }
  }
  return fail(pos_, "unexpected end of input in a string");
}

bool Reader::skip_value() {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail(pos_, "expected a value, found the end of the input");
  switch (text_[pos_]) {
    // The recursion runs through read_object and read_array, whose depth check limits it to
    // kMaxDepth levels.
    case '{': return read_object([&](std::string_view, std::size_t) { return skip_value(); });
    case '[': return read_array([&](std::size_t) { return skip_value(); });
    case '"': {
      std::string ignored;
      return read_string(ignored);
    }
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: {
      std::size_t begin = 0;
      std::size_t end = 0;
      // A number must start with '-' or a digit; scan_number then checks the rest.
      if (text_[pos_] != '-' && (text_[pos_] < '0' || text_[pos_] > '9')) return fail(pos_, "expected a value");
      return scan_number(begin, end);
    }
  }
}

bool Reader::expect_end() {
  if (failed_) return false;
  skip_ws();
  // Whitespace after the value is allowed, but any other byte fails at its offset.
  if (pos_ != text_.size()) return fail(pos_, "trailing characters after the JSON value");
  return true;
}

}  // namespace zelvo::json
