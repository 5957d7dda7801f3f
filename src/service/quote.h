#pragma once

#include <string>
#include <string_view>

namespace corvane::service {

// True when text needs no quoting in a shell, a systemd unit or an upstart job: letters,
// digits and "/._+-@,:=" only.
bool IsPlainWord(std::string_view text);

// text in single quotes for sh; a single quote inside becomes '\''.
std::string ShellQuote(std::string_view text);

// text for a systemd unit setting: "%" doubled so that it is not taken for a specifier.
std::string SystemdText(std::string_view text);

// A word of a systemd ExecStart line: a plain word as it is, anything else in double quotes
// with "\", "\"" escaped, "%" and "$" doubled.
std::string SystemdWord(std::string_view text);

// text in double quotes for an upstart stanza, "\" and "\"" escaped.
std::string UpstartString(std::string_view text);

}  // namespace corvane::service
