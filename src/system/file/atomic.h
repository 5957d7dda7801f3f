#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::system::file {

// What WriteAtomic does when path already names a file.
enum class Existing {
  kReplace,  // replace it; the new file keeps its mode and owner
  kKeep,     // leave it (or a symbolic link of that name) as it is and fail with EEXIST
};

// Writes content as the whole file at path so that no reader, and no start after a crash or
// a power loss, ever finds a part of it: the content goes to a new file beside the target, is
// flushed to disk and only then takes the target's name, in one step. A new file gets mode
// (less the umask). When path is a symbolic link, the file it leads to is replaced and the
// link stays. A device, pipe or socket cannot be replaced and is written in place; a directory
// fails with EISDIR.
//
// On failure the target is as it was and the temporary file is gone; only a process killed
// while writing leaves one behind, a hidden ".<name>.<pid>.<n>" beside the target.
Error WriteAtomic(const std::string& path, std::string_view content, mode_t mode,
                  Existing existing = Existing::kReplace);

}  // namespace corvane::system::file
