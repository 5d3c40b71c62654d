// Number and name formatting shared by every user-visible message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo {

// Shortest decimal that reads back to the same double, never with an exponent,
// without a decimal point when integral: 3.0 -> "3", 1e-7 -> "0.0000001".
// Infinities are "inf" / "-inf", NaN is "NaN".
std::string format_number(double value);

// Shortest decimal that reads back to the same double, in fixed or
// scientific form, whichever is shorter: 1e300 -> "1e+300", 0.25 -> "0.25".
// For messages about values far outside a range, which the fixed form would
// spell with hundreds of digits.
std::string format_compact(double value);

// Plain decimal integers.
std::string format_number(std::uint64_t value);
std::string format_number(std::int64_t value);
inline std::string format_number(std::uint32_t value) { return format_number(std::uint64_t{value}); }
inline std::string format_number(std::int32_t value) { return format_number(std::int64_t{value}); }

// Scientific form with three digits after the point and a bare exponent, as
// used by the NotConverged text: 1.5e-7 -> "1.500e-7", 0 -> "0.000e0".
std::string format_scientific3(double value);

// A name between double quotes, with '"' and '\' escaped by a backslash and
// control characters written as \n, \t, \r or \u00XX.
std::string quoted(std::string_view name);

}  // namespace zelvo
