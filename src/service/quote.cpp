/*
 * Escapes text for sh, systemd units and upstart jobs. The rules differ by target, so the result
 * for one is not fit for another.
 */
#include "service/quote.h"

namespace corvane::service {

bool IsPlainWord(std::string_view text) {
  // Unquoted, an empty word would vanish from a command line, so it does not count as plain.
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("/._+-@,:=").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string SystemdText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string SystemdWord(std::string_view text) {
  if (IsPlainWord(text)) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // The escape here is doubling, not a backslash: a$b becomes "a$$b".
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

std::string UpstartString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace corvane::service
