/*
 * Decodes UTF-8, trims text, changes ASCII case and parses numbers. TrimSpace uses DecodeRune from
 * the front and LastRuneLength from the back, and ParseInt64 takes off the sign and leaves digits
 * and overflow to ParseUint64. The parse functions report bad input in the returned Parsed, with
 * an error that quotes the text as it was given. The trimming functions return views into the
 * caller's text, which must outlive them.
 */
#include "formatter/util/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "formatter/util/format.h"

namespace corvane::formatter::util {
namespace {

bool IsSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The length of the UTF-8 sequence that ends at s's end, 0 when s is empty.
std::size_t LastRuneLength(std::string_view s) {
  std::size_t start = s.size();
  // Steps back over continuation bytes (10xxxxxx) to a lead byte, four bytes at most, the longest
  // UTF-8 sequence.
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto [r, n] = DecodeRune(s.substr(start));
  // The sequence must reach exactly to the end. In "a" followed by a stray 0x80, decoding gives
  // "a" with length 1, which stops short, so the last byte counts alone.
  return r >= 0 && start + n == s.size() ? n : (s.empty() ? 0 : 1);
}

Error SyntaxError(std::string_view s) {
  return Error(Sprintf("parsing %q: invalid syntax", s));
}

Error RangeError(std::string_view s) {
  return Error(Sprintf("parsing %q: value out of range", s));
}

}  // namespace

// s must not be empty, as its first byte is read without a check.
std::pair<int32_t, std::size_t> DecodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // n is 0 for a continuation byte in first place. Consuming a single byte on failure lets the
  // caller pick up again at the next one.
  if (n == 0 || b0 > 0xF4 || s.size() < n) return {-1, 1};
  // The mask keeps the lead byte's payload: for E4 B8 AD, n is 3, the mask 0x0F leaves 4, and the
  // two following bytes complete 0x4E2D.
  int32_t r = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 AF would decode to 0x2F, below the two-byte minimum 0x80), values
  // past the Unicode range and surrogates.
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // An invalid byte decodes to -1, which is not a space, so trimming stops there.
    if (!IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = LastRuneLength(s);
    if (!IsSpace(DecodeRune(s.substr(s.size() - n)).first)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimChar(std::string_view s, char c) {
  std::size_t first = s.find_first_not_of(c);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(c) - first + 1);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Parsed<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return {0, SyntaxError(s)};
  uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {0, SyntaxError(s)};
    auto digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which may wrap. With value 1844674407370955161 a next
    // digit 5 still fits, while 6 overflows. The loop runs on, so a later non-digit is still a
    // syntax error.
    overflow = overflow || value > (std::numeric_limits<uint64_t>::max() - digit) / 10;
    value = value * 10 + digit;
  }
  if (overflow) return {std::numeric_limits<uint64_t>::max(), RangeError(s)};
  return {value, {}};
}

Parsed<int64_t> ParseInt64(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  std::string_view digits = !s.empty() && (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  Parsed<uint64_t> magnitude = ParseUint64(digits);
  // Value 0 with an error marks bad syntax, since overflow returns the maximum. The error is built
  // anew so that it quotes the sign too.
  if (magnitude.err && magnitude.value == 0) return {0, SyntaxError(s)};
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    // The negative side reaches one further, to 2^63; subtracting from 0 in unsigned arithmetic
    // avoids a signed overflow there.
    if (magnitude.err || magnitude.value > kMaxPositive + 1) return {std::numeric_limits<int64_t>::min(), RangeError(s)};
    return {static_cast<int64_t>(0 - magnitude.value), {}};
  }
  if (magnitude.err || magnitude.value > kMaxPositive) return {std::numeric_limits<int64_t>::max(), RangeError(s)};
  return {static_cast<int64_t>(magnitude.value), {}};
}

Parsed<double> ParseFloat64(std::string_view s) {
  std::string_view body = s;
  // from_chars takes no "+" of its own; a second sign after it stays invalid.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body[0] == '-') return {0, SyntaxError(s)};
  }
  std::string_view unsigned_body = !body.empty() && body[0] == '-' ? body.substr(1) : body;
  // from_chars also accepts forms such as "nan(1)"; only the bare three letters pass here.
  if (AsciiLower(unsigned_body.substr(0, 3)) == "nan" && unsigned_body.size() != 3) return {0, SyntaxError(s)};
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Anything left unread, as in "1.5x", makes the whole text invalid.
  if (body.empty() || end != body.data() + body.size()) return {0, SyntaxError(s)};
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error with an infinity; underflow quietly rounds towards zero.
    value = std::strtod(std::string(body).c_str(), nullptr);
    // "1e400" becomes an infinity and an error, "1e-400" ends near zero without one.
    if (std::isinf(value)) return {value, RangeError(s)};
  }
  return {value, {}};
}

}  // namespace corvane::formatter::util
