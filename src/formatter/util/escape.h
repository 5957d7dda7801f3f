#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::formatter::util {

// How text from outside the server (a client's user name, paths and disconnect text, a key's
// comment) is written into log lines and operators' messages, quoted or bare. Only printable
// characters, Chinese ones included, stay as they are, so that the text can neither end the line
// and forge another, nor steer the terminal that shows the log, nor turn a name around:
//   ", \            \" and \\ (a bare text leaves " as it is)
//   C0 controls, DEL   \n \t \r \a \b \f \v, others \x1b, \x7f
//   other characters that are not shown as themselves: C1 controls (\u009b), separators other
//                   than the blank, invisible format characters such as the bidirectional
//                   overrides (\u202e), private use and non-characters (\U000f0000)
//   bytes that are not UTF-8   \xff
// An escaped text longer than kEscapedLimit bytes is cut at the last character that fits and
// marked, after its closing quote, with "[cut:N]", N being the whole text's length in bytes:
// "/srv/a/aaaa...aaa"[cut:120006]. A client can name a file "[cut:5]" but cannot write a mark
// outside the quotes.
inline constexpr std::size_t kEscapedLimit = 1024;

// The text between double quotes, escaped and bounded as above; what %q prints.
std::string Quote(std::string_view text);

// The text escaped and bounded as above without quotes, for a text that a line shows bare.
std::string Escape(std::string_view text);

}  // namespace corvane::formatter::util
