#include "numerics/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace zelvo {

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation with no precision gives the shortest digits that read back
  // to the same double; the largest finite double needs 309 digits.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string format_number(std::uint64_t value) { return std::to_string(value); }
std::string format_number(std::int64_t value) { return std::to_string(value); }

std::string format_compact(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string format_scientific3(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // printf rounds to nearest on the exact binary value; only the exponent
  // needs rewriting ("e-04" -> "e-4", "e+00" -> "e0").
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3e", value);
  std::string text(buf);
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  const char sign = text[e + 1];
  std::string digits = text.substr(e + 2);
  const auto first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  return mantissa + "e" + (sign == '-' && digits != "0" ? "-" : "") + digits;
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zelvo
