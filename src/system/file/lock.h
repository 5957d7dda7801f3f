#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "base/result.h"
#include "system/file/unique_fd.h"

namespace corvane::system::file {

// An exclusive advisory lock (flock) on a lock file, held until the object is destroyed or
// the process ends, however it ends. Processes that lock the same file take turns, and so do
// threads of one process that each acquire it.
class FileLock {
 public:
  // Waits until the lock on path is held, creating the file (mode less the umask) when it is
  // missing. A lock file that was removed or replaced while this call waited is locked afresh,
  // so that every holder holds the file that path names.
  static Result<FileLock> Acquire(const std::string& path, mode_t mode);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing the last descriptor of the open file releases the lock
};

}  // namespace corvane::system::file
