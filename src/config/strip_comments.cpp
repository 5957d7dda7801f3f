#include <cstdio>
#include <string>
#include <string_view>

#include "config/json_driver.h"
#include "formatter/util/text.h"

namespace corvane::config {

using formatter::util::DecodeRune;
using formatter::util::TrimSpace;
namespace {

// White space as regular expressions know it (\s), which is what may follow a block comment.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Drops every "/*" up to the nearest following "*/", with the white space after it.
std::string RemoveBlockComments(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = s.find("/*", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = s.find("*/", open + 2);
    if (close == std::string_view::npos) break;
    out.append(s.substr(pos, open - pos));
    pos = close + 2;
    while (pos < s.size() && IsPatternSpace(s[pos])) ++pos;
  }
  out.append(s.substr(pos));
  return out;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 16;
}

// Cuts text into the tokens of a C-like lexer (strings, character literals, raw strings,
// comments, and single characters, which is all that matters for the rest) and joins them
// without white space and comments. Positions below are those of the lexer's current
// character; text.size() stands for the end of input.
class TokenJoiner {
 public:
  explicit TokenJoiner(std::string_view text) : s_(text) {}

  std::string Join() {
    std::string out;
    std::size_t i = s_.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark at the start
    while (i < s_.size()) {
      char c = s_[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
        continue;
      }
      tokenStart_ = i;
      std::size_t end;
      if (c == '"' || c == '\'') {
        int count = 0;
        end = Next(ScanQuoted(i, c, count));
        if (c == '\'' && count != 1) Report("invalid char literal");
      } else if (c == '`') {
        end = Next(ScanRaw(i));
      } else if (c == '/' && i + 1 < s_.size() && (s_[i + 1] == '/' || s_[i + 1] == '*')) {
        i = s_[i + 1] == '/' ? LineCommentEnd(i) : BlockCommentEnd(i);
        continue;
      } else {
        end = Next(i);
      }
      out.append(s_.substr(i, end - i));
      i = end;
    }
    return out;
  }

 private:
  std::size_t Next(std::size_t at) const { return at >= s_.size() ? s_.size() : at + DecodeRune(s_.substr(at)).second; }
  bool AtEnd(std::size_t at) const { return at >= s_.size(); }

  // From the opening quote to the closing one, which it returns; or to the line feed or the
  // end of input that cut the literal short. count is the number of characters inside.
  std::size_t ScanQuoted(std::size_t open, char quote, int& count) {
    std::size_t at = open + 1;
    while (AtEnd(at) || s_[at] != quote) {
      if (AtEnd(at) || s_[at] == '\n') {
        Report("literal not terminated");
        return at;
      }
      at = s_[at] == '\\' ? ScanEscape(at, quote) : Next(at);
      ++count;
    }
    return at;
  }

  std::size_t ScanEscape(std::size_t backslash, char quote) {
    std::size_t at = backslash + 1;
    if (!AtEnd(at)) {
      char c = s_[at];
      if (c == quote || std::string_view("abfnrtv\\").find(c) != std::string_view::npos) return at + 1;
      if (c >= '0' && c <= '7') return ScanDigits(at, 8, 3);
      if (c == 'x') return ScanDigits(at + 1, 16, 2);
      if (c == 'u') return ScanDigits(at + 1, 16, 4);
      if (c == 'U') return ScanDigits(at + 1, 16, 8);
    }
    Report("invalid char escape");
    return at;
  }

  std::size_t ScanDigits(std::size_t at, int base, int n) {
    for (; n > 0 && !AtEnd(at) && DigitValue(s_[at]) < base; --n) ++at;
    if (n > 0) Report("invalid char escape");
    return at;
  }

  std::size_t ScanRaw(std::size_t open) {
    std::size_t at = open + 1;
    while (AtEnd(at) || s_[at] != '`') {
      if (AtEnd(at)) {
        Report("literal not terminated");
        return at;
      }
      at = Next(at);
    }
    return at;
  }

  std::size_t LineCommentEnd(std::size_t start) const {
    std::size_t nl = s_.find('\n', start + 2);
    return nl == std::string_view::npos ? s_.size() : nl;
  }

  std::size_t BlockCommentEnd(std::size_t start) {
    std::size_t close = s_.find("*/", start + 2);
    if (close == std::string_view::npos) {
      Report("comment not terminated");
      return s_.size();
    }
    return close + 2;
  }

  // "comments:LINE:COLUMN: message" for the token being scanned; columns count characters.
  void Report(const char* message) const {
    int line = 1, column = 1;
    for (std::size_t at = 0; at < tokenStart_; at = Next(at)) {
      if (s_[at] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    std::fprintf(stderr, "comments:%d:%d: %s\n", line, column, message);
  }

  std::string_view s_;
  std::size_t tokenStart_ = 0;
};

}  // namespace

std::string StripJSONComments(std::string_view text) {
  std::string s = text.find("/*") != std::string_view::npos ? RemoveBlockComments(text) : std::string(text);
  if (s.find("//") == std::string::npos) return std::string(TrimSpace(s));
  return TokenJoiner(s).Join();
}

}  // namespace corvane::config
