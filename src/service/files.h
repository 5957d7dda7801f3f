#pragma once

#include <string>

#include "base/error.h"

namespace corvane::service {

bool IsDirectory(const std::string& path);
// True when something (even a dangling symbolic link) is at path.
bool Exists(const std::string& path);

// Creates a new file with exactly these permission bits (the umask does not apply), making
// missing parent directories. An existing file is an error and stays untouched; a failed
// write leaves no file behind.
Error CreateFile(const std::string& path, const std::string& content, unsigned mode);

Error RemoveFile(const std::string& path);

}  // namespace corvane::service
