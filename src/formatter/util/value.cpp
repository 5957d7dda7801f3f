/*
 * Turns dynamically typed values into text, integers and lists, next to small helpers for
 * rounding, byte sizes, digests and JSON maps. The integer and list conversions do not look at the
 * value's type: they take its text form and work on that, so a change to the text form changes
 * them too. Input that cannot be converted gives a neutral result such as 0 or an empty map
 * instead of an error.
 */
#include "formatter/util/value.h"

#include <openssl/evp.h>

#include <charconv>

#include "formatter/util/format.h"
#include "formatter/util/text.h"

namespace corvane::formatter::util {
namespace {

// Length of the UTF-8 sequence starting at s[0]; 1 for a byte that starts none.
size_t RuneLength(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
  if (n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Every number becomes a double, as a JSON reader without integer types gives them back.
void NumbersToDoubles(Value& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& element : v) NumbersToDoubles(element);
  }
}

}  // namespace

std::string ToString(const Value& value) {
  switch (value.type()) {
    case Value::value_t::string:
      return value.get_ref<const std::string&>();
    case Value::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Has its own case because values above the signed 64-bit range would turn negative if read as
    // int64_t.
    case Value::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Value::value_t::number_float:
      return FormatFloatFixed(value.get<double>());
    case Value::value_t::array: {
      std::string out;
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (value[i].is_string()) out.append(value[i].get_ref<const std::string&>());
      }
      return out;
    }
    default:
      return {};
  }
}

int64_t ToInt(const Value& value) {
  // Going through the text, 2022.0 reads as 2022, while 1.5 and true give 0.
  Parsed<int64_t> n = ParseInt64(ToString(value));
  return n.err ? 0 : n.value;
}

int64_t ToInt64(const Value& value) { return ToInt(value); }

std::vector<std::string> ToArray(const Value& value, std::string_view sep) {
  std::string text = ToString(value);
  std::string_view s = text;
  std::vector<std::string> parts;
  if (sep.empty()) {
    while (!s.empty()) {
      size_t n = RuneLength(s);
      parts.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return parts;
  }
  for (size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + sep.size())) {
    parts.emplace_back(s.substr(0, at));
  }
  // The rest after the last separator. An empty text therefore gives one empty element here, but
  // none in the branch for an empty sep.
  parts.emplace_back(s);
  return parts;
}

// 0.125 is an exact tie and gives 0.12. The largest double has 309 digits before the point, so it
// fits the buffer with sign, point and decimals.
double Decimal(double value) {
  // to_chars rounds from the exact binary value, an exact tie to the even digit.
  char buf[400];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2).ptr;
  double out = 0;
  std::from_chars(buf, end, out);
  return out;
}

SizeUnit ToSizeUnit(int64_t bytes) {
  // Whole-number division picks the unit before rounding: 1536 bytes give 1.5 KB, and 1048575 stay
  // in KB and round to 1024. Zero and negative counts stay in B.
  int64_t k = bytes / 1024, m = k / 1024, g = m / 1024;
  double n = static_cast<double>(bytes);
  if (g > 0) return {Decimal(n / 1024 / 1024 / 1024), "GB"};
  if (m > 0) return {Decimal(n / 1024 / 1024), "MB"};
  if (k > 0) return {Decimal(n / 1024), "KB"};
  return {n, "B"};
}

std::string Md5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Value JsonToMap(const Value& json) {
  if (!json.is_object()) return Value::object();
  // Through the text, as a JSON writer and reader pair would: invalid UTF-8 in texts comes
  // back as U+FFFD.
  Value out = Value::parse(json.dump(-1, ' ', false, Value::error_handler_t::replace), nullptr, false);
  // parse runs with exceptions off, so text it rejects arrives as a discarded value and ends here.
  if (!out.is_object()) return Value::object();
  NumbersToDoubles(out);
  return out;
}

}  // namespace corvane::formatter::util
