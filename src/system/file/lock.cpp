#include "system/file/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace corvane::system::file {

Result<FileLock> FileLock::Acquire(const std::string& path, mode_t mode) {
  for (;;) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode));
    if (!file) return Error::FromErrno(errno, "open", path);
    const int fd = file.Get();
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return Error::FromErrno(errno, "flock", path);
    // Held; but the file may have been removed or replaced while this call waited, and then
    // the next holder locks another: try again with the file the path names now.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) return Error::FromErrno(errno, "stat", path);
    if (::stat(path.c_str(), &named) != 0) {
      if (errno != ENOENT) return Error::FromErrno(errno, "stat", path);
    } else if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return FileLock(std::move(file));
    }
  }
}

}  // namespace corvane::system::file
