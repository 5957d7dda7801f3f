#include "system/file/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/result.h"
#include "system/file/unique_fd.h"

namespace corvane::system::file {
namespace {

Error WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file a write to path lands in: path itself, or where its symbolic links lead.
Result<std::string> Target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Error::FromErrno(errno, "open", path);
  return std::string(real.get());
}

// A new file beside target that no one else has opened: O_EXCL refuses any name that exists,
// a symbolic link included, so a name left by a killed writer is passed over.
Result<std::string> CreateTemp(const std::string& target, mode_t mode, UniqueFd& out, const std::string& path) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = target.substr(dir.size());
  std::string prefix = dir + "." + base + "." + std::to_string(::getpid()) + ".";
  for (;;) {
    std::string name = prefix + std::to_string(counter++);
    out.Reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out) return name;
    if (errno != EEXIST) return Error::FromErrno(errno, "open", path);
  }
}

// Makes the rename itself durable; the content is already on disk, and the new name is what
// every reader sees from now on, so a failure here changes nothing that could be reported.
void SyncDirectory(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.Get());
}

// Gives the new file the old one's mode and owner, so that replacing changes no one's access.
Error KeepAccess(int fd, const struct stat& old, const std::string& path) {
  if (::fchmod(fd, old.st_mode & 07777) != 0) return Error::FromErrno(errno, "chmod", path);
  struct stat now {};
  if (::fstat(fd, &now) != 0) return Error::FromErrno(errno, "stat", path);
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return Error::FromErrno(errno, "chown", path);
  }
  return {};
}

Error WriteInPlace(const std::string& path, std::string_view content) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!file) return Error::FromErrno(errno, "open", path);
  if (Error err = WriteAll(file.Get(), content, path)) return err;
  // A write may report its failure only at the close.
  return ::close(file.Release()) == 0 ? Error() : Error::FromErrno(errno, "close", path);
}

}  // namespace

Error WriteAtomic(const std::string& path, std::string_view content, mode_t mode, Existing existing) {
  // A name that exists is kept whatever it is, a link that leads nowhere included.
  Result<std::string> resolved = existing == Existing::kKeep ? path : Target(path);
  if (!resolved.Ok()) return resolved.Error();
  const std::string& target = resolved.Value();
  struct stat old {};
  bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return Error::FromErrno(errno, "stat", path);
  if ((exists && S_ISDIR(old.st_mode)) || target.ends_with('/')) return Error::FromErrno(EISDIR, "open", path);
  if (exists && existing == Existing::kKeep) return Error::FromErrno(EEXIST, "open", path);
  if (exists && !S_ISREG(old.st_mode)) return WriteInPlace(target, content);

  UniqueFd file;
  Result<std::string> temp = CreateTemp(target, exists ? 0600 : mode, file, path);
  if (!temp.Ok()) return temp.Error();
  Error err = exists ? KeepAccess(file.Get(), old, path) : Error();
  if (!err) err = WriteAll(file.Get(), content, path);
  if (!err && ::fsync(file.Get()) != 0) err = Error::FromErrno(errno, "fsync", path);
  if (::close(file.Release()) != 0 && !err) err = Error::FromErrno(errno, "close", path);
  if (!err) {
    // link never replaces what exists meanwhile; rename replaces in one step.
    bool placed = existing == Existing::kKeep ? ::link(temp.Value().c_str(), target.c_str()) == 0
                                              : ::rename(temp.Value().c_str(), target.c_str()) == 0;
    if (!placed) err = Error::FromErrno(errno, existing == Existing::kKeep ? "link" : "rename", path);
  }
  if (err || existing == Existing::kKeep) ::unlink(temp.Value().c_str());
  if (!err) SyncDirectory(target);
  return err;
}

}  // namespace corvane::system::file
