#include "formatter/util/escape.h"

#include <algorithm>
#include <cstdint>

#include "formatter/util/text.h"

namespace corvane::formatter::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters that are not shown as themselves: controls, separators other than the plain
// space, invisible format characters (the bidirectional marks, overrides and isolates among
// them), private use and non-characters.
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x0890 || r == 0x0891 ||
      r == 0x08E2) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3)) return false;
  if ((r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

// One character's escaped form: r is the code point of bytes, -1 for a byte that is not UTF-8.
void AppendEscaped(std::string& out, std::string_view bytes, int32_t r, bool quoted) {
  if (r < 0) {
    out.append("\\x");
    AppendHex(out, static_cast<unsigned char>(bytes[0]), 2);
  } else if (r == '\\' || (r == '"' && quoted)) {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
  } else if (IsPrint(r)) {
    out.append(bytes);
  } else {
    switch (r) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out.append("\\x");
          AppendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          AppendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out.append("\\U");
          AppendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
  }
}

std::string Escaped(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(std::min(text.size(), kEscapedLimit) + 2);
  if (quoted) out.push_back('"');
  const size_t start = out.size();
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text.substr(i));
    const size_t before = out.size();
    AppendEscaped(out, text.substr(i, n), r, quoted);
    if (out.size() - start > kEscapedLimit) {
      // An escape is never split: the character that does not fit is left out whole.
      out.resize(before);
      if (quoted) out.push_back('"');
      return out.append("[cut:").append(std::to_string(text.size())).append("]");
    }
    i += n;
  }
  if (quoted) out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view text) { return Escaped(text, true); }

std::string Escape(std::string_view text) { return Escaped(text, false); }

}  // namespace corvane::formatter::util
