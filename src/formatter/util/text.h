#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvane::formatter::util {

// The code point at the start of s and its length in bytes; an invalid sequence gives -1 and 1.
std::pair<int32_t, std::size_t> DecodeRune(std::string_view s);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// s without the leading and trailing runs of c.
std::string_view TrimChar(std::string_view s, char c);

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// A number read from text, or the reason it could not be; see the parse functions.
template <class T>
struct Parsed {
  T value{};
  Error err;
};

// Decimal digits only. Other text gives 0 and an "invalid syntax" error; a number beyond 64
// bits gives the largest one and a "value out of range" error.
Parsed<uint64_t> ParseUint64(std::string_view s);

// An optional sign and decimal digits. Other text gives 0 and an "invalid syntax" error; a
// number beyond 64 bits gives the nearest limit and a "value out of range" error.
Parsed<int64_t> ParseInt64(std::string_view s);

// A decimal floating-point number (optional sign, fraction, exponent) or "inf", "infinity",
// "nan" in any letter case. A magnitude too large for a double gives an infinity and a
// "value out of range" error.
Parsed<double> ParseFloat64(std::string_view s);

}  // namespace corvane::formatter::util
