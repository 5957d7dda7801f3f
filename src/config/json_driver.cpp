/*
 * Converts between JSON text and the store's value tree. Decoding strips comments, parses with a
 * callback that turns whole numbers into doubles, and adds the top-level entries to the
 * destination; nlohmann exceptions are caught and returned as errors. Encoding walks the tree
 * recursively and appends to a single string, with separate helpers for string escapes and for
 * number notation. The first value that cannot be written stops the walk, and its error is passed
 * up through each level.
 */
#include "config/json_driver.h"

#include <charconv>
#include <cmath>

#include "formatter/util/text.h"
#include "formatter/util/format.h"

namespace corvane::config {

using formatter::util::DecodeRune;
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Every decoded number is a double, as the store's readers and writers expect. The parser
// makes a whole number signed only when it has a minus sign, so a signed zero was "-0": the
// double -0.0, which the dump writes back as "-0".
bool NumbersAsDoubles(int /*depth*/, Value::parse_event_t event, Value& parsed) {
  // is_number_integer is also true for unsigned numbers, so the inner test has to separate the
  // two. Whole numbers beyond 2^53 may be rounded by the conversion.
  if (event == Value::parse_event_t::value && parsed.is_number_integer()) {
    if (parsed.is_number_unsigned()) {
      parsed = static_cast<double>(parsed.get<uint64_t>());
    } else {
      const int64_t n = parsed.get<int64_t>();
      parsed = n == 0 ? -0.0 : static_cast<double>(n);
    }
  }
  // Returning true tells the parser to keep the element; false would drop it from the result.
  return true;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          // Keeps the text safe to embed in HTML.
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    // Bytes from 0x80 up are taken as whole UTF-8 sequences. A valid one is copied unchanged, and
    // i then moves past all n bytes, so the loop advances only if n is at least 1, for invalid
    // input too.
    auto [r, n] = DecodeRune(s.substr(i));
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Line separators end a line in JavaScript source.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// d's shortest round-trip digits in plain notation, padded with zeros: 1.2345678901234568e20
// is written 123456789012345680000, not with the digits of its exact binary value.
std::string PlainDecimal(double d) {
  // 32 bytes are enough: the longest shortest-form double in scientific notation takes 24
  // characters, such as -1.2345678901234567e-308.
  char buf[32];
  std::string_view sci(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // std::from_chars accepts a minus sign but no plus sign, so a '+' after the 'e' is skipped while
  // a '-' is left in place.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The decimal point goes after this many digits.
  int point = exponent + 1;
  auto count = static_cast<std::size_t>(point > 0 ? point : 0);
  // With digits "125", 1.25e-03 has point -2 and gives 0.00125; 1.25e+01 has point 2 and gives
  // 12.5; 1.25e+04 has point 5 and gives 12500. Zero has the single digit "0" and point 1, so it
  // is written 0, and -0.0 becomes -0.
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (count >= digits.size()) {
    out.append(digits).append(count - digits.size(), '0');
  } else {
    out.append(digits, 0, count).append(".").append(digits, count);
  }
  return out;
}

Error AppendNumber(std::string& out, double d) {
  // This must come first, since JSON has no notation for NaN or infinity and to_chars would write
  // them as words.
  if (!std::isfinite(d)) {
    return Error("json: unsupported value: " + formatter::util::FormatFloatV(d));
  }
  double abs = std::fabs(d);
  // Zero is excluded because it lies below 1e-6 but belongs in plain notation. The lower limit
  // itself is plain too: 1e-6 is written 0.000001.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    char buf[32];
    std::string_view text(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr - buf);
    // "1e-07" is written "1e-7"; positive exponents keep their two digits ("1e+21").
    std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2)).push_back(text[n - 1]);
    } else {
      out.append(text);
    }
    return {};
  }
  out += PlainDecimal(d);
  return {};
}

Error AppendValue(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: out += "null"; return {};
    case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case Value::value_t::string: AppendString(out, value.get_ref<const std::string&>()); return {};
    // Decoded numbers are doubles, but a value that reached the tree another way can still be an
    // integer; it is written with all its digits, without passing through a double.
    case Value::value_t::number_integer: out += std::to_string(value.get<int64_t>()); return {};
    case Value::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); return {};
    case Value::value_t::number_float: return AppendNumber(out, value.get<double>());
    case Value::value_t::array: {
      out.push_back('[');
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out.push_back(',');
        // On failure out keeps the text written so far, so callers must discard it, as JSONEncoder
        // does.
        if (Error err = AppendValue(out, *it)) return err;
      }
      out.push_back(']');
      return {};
    }
    case Value::value_t::object: {
      // The map already holds its keys in ascending byte order.
      out.push_back('{');
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out.push_back(',');
        AppendString(out, it.key());
        out.push_back(':');
        if (Error err = AppendValue(out, it.value())) return err;
      }
      out.push_back('}');
      return {};
    }
    default:
      return Error(std::string("json: unsupported type: ") + value.type_name());
  }
}

}  // namespace

Error JSONErrorOf(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    // "[json.exception.parse_error.101] parse error" becomes "json: parse error"; without a
    // closing "] " the text is kept whole.
    std::size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return Error("json: " + std::string(what));
}

Result<Value> ParseJSON(std::string_view text) {
  try {
    return Value::parse(StripJSONComments(text), NumbersAsDoubles);
  } catch (const nlohmann::json::exception& e) {
    return JSONErrorOf(e);
  }
}

Error JSONDecoder(std::string_view data, Value& dst) {
  Result<Value> result = ParseJSON(data);
  if (!result.Ok()) return result.Error();
  Value& parsed = result.Value();
  if (parsed.is_null()) return {};
  if (!parsed.is_object() || !(dst.is_object() || dst.is_null())) {
    return Error(std::string("json: cannot decode ") + parsed.type_name() + " into " + dst.type_name());
  }
  // An entry replaces the one already in dst under the same key, nested maps included; deep
  // merging is left to parseSource. Parsing has finished by now, so bad JSON leaves dst untouched.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) dst[it.key()] = std::move(it.value());
  return {};
}

Result<std::string> JSONEncoder(const Value& value) {
  std::string out;
  if (Error err = AppendValue(out, value)) return err;
  return out;
}

}  // namespace corvane::config
