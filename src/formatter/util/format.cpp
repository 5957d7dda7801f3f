/*
 * Formats text with Go's verbs. FormatList scans the format once, reads flags and width into a
 * Spec, has Verb turn the next argument into text and Pad widen it; mistakes in the format show up
 * as "%!" marks in the output instead of as errors. Floats pass through ShortestDigits, which
 * splits a double into sign, digits and exponent, and the two float functions differ only in when
 * they give up plain notation.
 */
#include "formatter/util/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "formatter/util/escape.h"

namespace corvane::formatter::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint64_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

constexpr size_t kMaxWidth = 1000000;

struct Spec {
  bool minus = false;
  bool zero = false;
  size_t width = 0;
};

// The width counts bytes, not characters, and a body already that wide is never cut. Minus wins
// over zero, since zeros on the right would change a number.
void Pad(std::string& out, std::string_view body, const Spec& spec) {
  size_t fill = body.size() < spec.width ? spec.width - body.size() : 0;
  if (spec.minus) {
    out.append(body).append(fill, ' ');
  } else if (spec.zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    // The sign goes before the zeros: "-5" under "%04d" becomes "-005".
    out.push_back(body[0]);
    out.append(fill, '0').append(body.substr(1));
  } else {
    out.append(fill, spec.zero ? '0' : ' ').append(body);
  }
}

std::string DefaultText(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kText: return std::string(a.text);
    case FormatArg::Kind::kSigned: return std::to_string(a.i);
    case FormatArg::Kind::kUnsigned: return std::to_string(a.u);
    case FormatArg::Kind::kFloat: return FormatFloatV(a.d);
    case FormatArg::Kind::kBool: return a.b ? "true" : "false";
  }
  return {};
}

// A case that breaks instead of returning ends in the mismatch report at the bottom: %d given the
// string "a" yields "%!d(string=a)".
std::string Verb(char verb, const FormatArg& a) {
  switch (verb) {
    case 'T': return a.type;
    case 'q':
      if (a.kind == FormatArg::Kind::kText) return Quote(a.text);
      break;
    case 'x':
      if (a.kind == FormatArg::Kind::kText) {
        std::string out;
        for (unsigned char c : a.text) AppendHex(out, c, 2);
        return out;
      }
      if (a.kind == FormatArg::Kind::kSigned || a.kind == FormatArg::Kind::kUnsigned) {
        bool neg = a.kind == FormatArg::Kind::kSigned && a.i < 0;
        // Negating after the cast to unsigned gives the right magnitude even for the smallest
        // int64_t, whose signed negation would overflow; -255 prints as "-ff".
        uint64_t v = a.kind == FormatArg::Kind::kUnsigned ? a.u : neg ? 0 - static_cast<uint64_t>(a.i) : a.i;
        // 64 bits need at most 16 hex digits, so to_chars cannot run out of room.
        char buf[24];
        auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
        return (neg ? "-" : "") + std::string(buf, end);
      }
      break;
    case 'd':
      if (a.kind == FormatArg::Kind::kSigned || a.kind == FormatArg::Kind::kUnsigned) return DefaultText(a);
      break;
    case 's':
      if (a.kind == FormatArg::Kind::kText) return std::string(a.text);
      break;
    case 'v': return DefaultText(a);
  }
  // A verb that does not fit the argument, as Go reports it.
  return std::string("%!") + verb + "(" + a.type + "=" + DefaultText(a) + ")";
}

}  // namespace

std::string DemangledName(const std::type_info& info) {
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, hence std::free as the deleter. When it fails, the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(info.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(info.name());
}

std::string FormatList(std::string_view format, std::initializer_list<const FormatArg*> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    // Leading zeros are taken as flags, so "%08d" sets zero and leaves 8 as the width.
    for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) (format[i] == '-' ? spec.minus : spec.zero) = true;
    bool badWidth = false;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      // Resetting to one above the limit at each further digit keeps the product small, so a long
      // run of digits cannot wrap size_t.
      spec.width = spec.width * 10 + (format[i] - '0');
      // As Go does: a width above a million is no width, and says so.
      if (spec.width > kMaxWidth) badWidth = true, spec.width = kMaxWidth + 1;
    }
    // Only the width is dropped; the verb is still read and its argument still consumed, without
    // padding.
    if (badWidth) {
      out.append("%!(BADWIDTH)");
      spec.width = 0;
    }
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // The scan goes on after a missing argument, so later text and verbs still appear.
    if (next == args.end()) {
      out.append("%!").append(1, verb).append("(MISSING)");
      continue;
    }
    Pad(out, Verb(verb, **next++), spec);
  }
  // Sprintf("a", 1) ends here as "a%!(EXTRA int=1)".
  if (next != args.end()) {
    out.append("%!(EXTRA ");
    for (auto it = next; it != args.end(); ++it) {
      if (it != next) out.append(", ");
      out.append((*it)->type).append("=").append(DefaultText(**it));
    }
    out.append(")");
  }
  return out;
}

namespace {

// A finite double as its shortest round-trip digits: the sign, the digits without a point, and
// the decimal exponent of the first digit (-1.5e-07 gives true, "15", -7).
struct Shortest {
  bool negative;
  std::string digits;
  int exp;
};

Shortest ShortestDigits(double value) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same value. The
  // number must be finite, because the split below relies on the 'e'.
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view sci(buf, end - buf);
  size_t e = sci.find('e');
  // signbit also sees the sign of -0.0, which a comparison with zero would miss. atoi reads "-07"
  // as -7 and needs the terminated copy, as sci is only a view.
  Shortest out{std::signbit(value), {}, std::atoi(std::string(sci.substr(e + 1)).c_str())};
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') out.digits.push_back(c);
  }
  return out;
}

// The digits in plain notation, without exponent.
std::string Plain(const Shortest& s) {
  std::string out = s.negative ? "-" : "";
  int point = s.exp + 1;  // digits before the decimal point
  // Three cases by where the point falls: "15" with exponent -7 has point -6 and gives
  // "0.00000015"; "1" with exponent 21 gets 21 zeros appended; "125" with exponent 1 is split into
  // "12.5".
  if (point <= 0) {
    out.append("0.").append(-point, '0').append(s.digits);
  } else if (static_cast<size_t>(point) >= s.digits.size()) {
    out.append(s.digits).append(point - s.digits.size(), '0');
  } else {
    out.append(s.digits, 0, point).append(".").append(s.digits, point);
  }
  return out;
}

}  // namespace

std::string FormatFloatV(double value) {
  // NaN and infinities must leave before ShortestDigits, as their text has no exponent to split
  // at.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  Shortest s = ShortestDigits(value);
  // 100000 has exponent 5 and stays plain; 1000000 has exponent 6 and becomes "1e+06".
  if (s.exp >= -4 && s.exp < 6) return Plain(s);
  std::string out = s.negative ? "-" : "";
  out.append(s.digits, 0, 1);
  if (s.digits.size() > 1) out.append(".").append(s.digits, 1);
  out.append(s.exp < 0 ? "e-" : "e+");
  int a = s.exp < 0 ? -s.exp : s.exp;
  // The exponent has at least two digits, as in "1e-07".
  if (a < 10) out.push_back('0');
  return out + std::to_string(a);
}

std::string FormatFloatFixed(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Fixed-format to_chars would spell out every binary digit of a large value
  // (123456789012345683968); the shortest digits that read back are wanted.
  return Plain(ShortestDigits(value));
}

}  // namespace corvane::formatter::util
