/*
 * Wraps POSIX file calls, turning errno into an Error where the cause matters. Creating a file
 * makes its parents, opens it exclusively, writes, sets the mode and closes; the first failure is
 * the one reported.
 */
#include "service/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::service {
namespace {

Error MakeParents(const std::string& path) {
  // Starts at 1 to skip the root slash: "/etc/init/a.conf" makes "/etc" and "/etc/init" but not
  // the last part.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir", dir);
  }
  return Error();
}

}  // namespace

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

Error CreateFile(const std::string& path, const std::string& content, unsigned mode) {
  if (auto err = MakeParents(path)) return err;
  // Only the owner has access until the content is complete; fchmod then sets the final mode.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  Error err;
  for (size_t done = 0; done < content.size() && !err;) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      err = Error::FromErrno(errno, "write", path);
    }
  }
  if (!err && fchmod(fd, mode) != 0) err = Error::FromErrno(errno, "chmod", path);
  if (close(fd) != 0 && !err) err = Error::FromErrno(errno, "close", path);
  // O_EXCL made sure that this call created the file, so nothing older is deleted. Parent
  // directories made on the way stay.
  if (err) unlink(path.c_str());
  return err;
}

Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove", path);
  return Error();
}

}  // namespace corvane::service
