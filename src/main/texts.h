#pragma once

#include <string_view>

namespace corvane::main {

// The blocks printed before the service runs in the foreground, each followed by a line
// break: about, banner, usage.
extern const std::string_view kAbout;
extern const std::string_view kBanner;
extern const std::string_view kUsage;
// The version of this build, as `corvane --version` prints it.
extern const std::string_view kVersion;

}  // namespace corvane::main
