#include "sftp/resolver.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace corvane::sftp {

using system::file::UniqueFd;

namespace {

// Links followed in one resolution at the most, the system's own limit.
constexpr int kMaxLinks = 40;

Error Errno(int code) { return Error::FromErrno(code); }

// Opens path beneath dir if it gets there without meeting a link or leaving dir; -1 with errno
// set on failure (ELOOP for a link met, ENOSYS before Linux 5.6).
int OpenWithoutLinks(int dir, const std::string& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;  // openat2 refuses a mode it would not use
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

// The fast lookup, which allows no link at all, failed in a way that a link, or a system
// without openat2, explains: the walk must decide.
bool MetLink(int err) { return err == ELOOP || err == EXDEV || err == EAGAIN || err == ENOSYS; }

// path cut before its last name: the folder part and the name. A path ending in a slash, ".",
// or ".." names a folder as a whole: its folder part is the whole path and its name ".".
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {path.empty() ? "." : path, "."};
  if (slash == std::string::npos) return {".", std::move(name)};
  return {slash == 0 ? "/" : path.substr(0, slash), std::move(name)};
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the folder dir is root or lies below it, climbing by ".." up to "/", which is its
// own parent. Mounts inside the root (a folder shared in with a bind mount) climb back into it.
bool Within(int dir, const struct stat& root) {
  struct stat at;
  if (fstat(dir, &at) != 0) return false;
  UniqueFd up;
  for (int depth = 0; depth <= PATH_MAX / 2; ++depth) {
    if (SameFile(at, root)) return true;
    UniqueFd parent(openat(up ? up.Get() : dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!parent || fstat(parent.Get(), &above) != 0 || SameFile(above, at)) return false;
    up = std::move(parent);
    at = above;
  }
  return false;
}

// The target of the link name in dir; false when name is no link (or cannot be read as one).
bool ReadLink(int dir, const std::string& name, std::string& target) {
  target.resize(PATH_MAX);
  const ssize_t n = readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) return false;
  target.resize(static_cast<size_t>(n));
  return true;
}

}  // namespace

const Error& ErrOutsideRoot() {
  static const Error kErr = Errno(EPERM);
  return kErr;
}

// Every object is inside "/": a root there confines nothing.
Resolver::Resolver(std::string root) : root_(root == "/" ? "" : std::move(root)) {}

std::string Resolver::RelativeToRoot(const std::string& path) const {
  return path.size() > root_.size() ? path.substr(root_.size() + 1) : ".";
}

Result<UniqueFd> Resolver::Open(const std::string& path, int flags, mode_t mode) const {
  flags |= O_CLOEXEC;
  if (root_.empty()) {
    UniqueFd fd(open(path.c_str(), flags, mode));
    if (!fd) return Errno(errno);
    return fd;
  }
  // Examined anew each time: the root may have been removed or replaced.
  UniqueFd root(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return ErrOutsideRoot();
  UniqueFd fd(OpenWithoutLinks(root.Get(), RelativeToRoot(path), flags, mode));
  if (fd) return fd;
  if (!MetLink(errno)) return Errno(errno);
  // O_EXCL creates, and never follows a last link, just as the system does.
  const bool followLast = !((flags & O_CREAT) && (flags & O_EXCL));
  Result<Place> at = Walk(root.Get(), path, followLast);
  if (!at.Ok()) return at.Error();
  // The last name was no link when the walk looked; one swapped in since is not followed.
  fd = UniqueFd(openat(at.Value().Dir(), at.Value().Name(), flags | O_NOFOLLOW, mode));
  if (!fd) return Errno(errno);
  return fd;
}

Result<Place> Resolver::Locate(const std::string& path) const {
  if (root_.empty() || path == root_) return Place(UniqueFd(), path);
  UniqueFd root(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return ErrOutsideRoot();
  auto [folder, name] = SplitLast(path);
  UniqueFd dir(OpenWithoutLinks(root.Get(), RelativeToRoot(folder), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir) return Place(std::move(dir), std::move(name));
  if (!MetLink(errno)) return Errno(errno);
  return Walk(root.Get(), path, false);
}

Result<Place> Resolver::Walk(int root, std::string path, bool followLast) const {
  struct stat rootStat;
  if (fstat(root, &rootStat) != 0) return ErrOutsideRoot();
  UniqueFd from;  // the folder a relative link target starts in
  for (int links = 0;; ++links) {
    auto [folder, name] = SplitLast(path);
    // The system follows every link in the folder part; only where it ends up counts.
    UniqueFd dir(openat(from ? from.Get() : AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Errno(errno);
    std::string target;
    if (followLast && name != "." && ReadLink(dir.Get(), name, target)) {
      if (links == kMaxLinks) return Errno(ELOOP);
      from = std::move(dir);
      path = std::move(target);
      continue;
    }
    if (Within(dir.Get(), rootStat)) return Place(std::move(dir), std::move(name));
    // A link may lead to the root itself, which is named in the folder above it.
    struct stat last;
    if (followLast && fstatat(dir.Get(), name.c_str(), &last, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(last, rootStat)) {
      UniqueFd self(fcntl(root, F_DUPFD_CLOEXEC, 0));
      if (!self) return Errno(errno);
      return Place(std::move(self), ".");
    }
    return ErrOutsideRoot();
  }
}

}  // namespace corvane::sftp
