#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::formatter::util {

// A dynamically typed value: text, signed or unsigned 64-bit integer, double, boolean, list
// of values, string-keyed map of values, or null.
using Value = nlohmann::json;

// The value as text: a text unchanged; integers in decimal; booleans as "true"/"false"; a
// double as the shortest fixed-point decimal that reads back the same ("1.5", "2022",
// "0.001"); a list as its text elements joined with "," (null elements as empty texts).
// Maps and lists with non-text elements have no text form and give "".
std::string ToString(const Value& value);

// ToString of the value read as a signed decimal integer: an optional sign and ASCII digits,
// nothing else, within the 64-bit range. Anything else gives 0.
int64_t ToInt(const Value& value);
int64_t ToInt64(const Value& value);

// ToString of the value split at every occurrence of sep; empty elements are kept, so the
// result has one more element than there are separators. An empty sep splits into UTF-8
// characters.
std::vector<std::string> ToArray(const Value& value, std::string_view sep);

// value rounded to two decimals (from the double's exact value, ties to even).
double Decimal(double value);

// A byte count in the largest unit it fills: GB, MB or KB rounded by Decimal, B unrounded.
struct SizeUnit {
  double size = 0;
  std::string unit;
};
SizeUnit ToSizeUnit(int64_t bytes);

// The 32 lowercase hexadecimal digits of the MD5 digest of text's bytes.
std::string Md5(std::string_view text);

// The record's JSON form read back as a string-keyed map, with every number as a double. T
// needs an nlohmann `to_json`. A record that has no JSON form, or whose form is not an
// object, gives an empty map.
Value JsonToMap(const Value& json);
template <class T>
Value StructToMap2(const T& record) {
  try {
    return JsonToMap(Value(record));
  } catch (const nlohmann::json::exception&) {
    return Value::object();
  }
}

}  // namespace corvane::formatter::util
