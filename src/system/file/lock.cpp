#include "system/file/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvane::system::file {

Result<FileLock> FileLock::Acquire(const std::string& path, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return Error::FromErrno(errno, "open", path);
    FileLock lock(fd);
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return Error::FromErrno(errno, "flock", path);
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return Error::FromErrno(errno, "stat", path);
    if (::stat(path.c_str(), &named) != 0) {
      if (errno != ENOENT) return Error::FromErrno(errno, "stat", path);
    } else if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return lock;
    }
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the last descriptor of the open file releases the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane::system::file
