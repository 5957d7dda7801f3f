#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::formatter::util {

// The executable's path as it was invoked: the program name looked up the way a shell does
// (used as given when it holds a "/", otherwise searched through PATH), made absolute against
// the current directory and cleaned; symbolic links are not resolved. When the program name
// leads to no file, or to another file than the one running (a caller may pass any name, as
// exec -a does), the running file's own path (/proc/self/exe) is taken instead, never the
// current directory.
Result<std::string> ExecutablePath();

// The working path: the directory of ExecutablePath, ending in "/".
Result<std::string> GetCurrentPath();

// The first process argument: the program name as invoked.
Result<std::string> ProgramArgument();

// The path of the executable a shell would run for name (see GetCurrentPath).
Result<std::string> LookPath(std::string_view name);

// path with "." and ".." elements resolved by text and repeated slashes collapsed; "" gives ".".
std::string CleanPath(std::string_view path);

// path joined to the current directory when relative, then cleaned.
Result<std::string> AbsPath(std::string_view path);

}  // namespace corvane::formatter::util
