/*
 * Decides whether an account may act on a file or folder, by the rights it has in the folder
 * concerned. A descriptor is turned back into a path through /proc/self/fd, cut down to the part
 * inside the session's root, and looked up in the permissions. The public checks first let
 * unlimited accounts through and then end in Allow, which refuses whenever no path inside the root
 * was found.
 */
#include "sftp/access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "system/file/unique_fd.h"

namespace corvane::sftp {

namespace {

// The folder part of an absolute path inside the root: "/a" for "/a/b", "/" for "/a" and "/".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

const Error& ErrPermissionDenied() {
  static const Error kErr = Error::WithMessage(Error::FromErrno(EPERM), "permission denied");
  return kErr;
}

Access::Access(const std::string& root, std::optional<Permissions> permissions)
    : permissions_(std::move(permissions)) {
  if (!permissions_) return;
  // A root that cannot be resolved now leaves nothing inside it: every check refuses.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.empty() ? "/" : root.c_str(), nullptr), &std::free);
  if (real) realRoot_ = real.get();
}

// With the root "/srv/a", "/srv/a/x" gives "/x" and "/srv/a" gives "/". "/srv/ab" shares the
// prefix but has no slash after it, so it counts as outside.
std::optional<std::string> Access::PathOf(int fd) const {
  if (realRoot_.empty()) return std::nullopt;
  std::string path(PATH_MAX, '\0');
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path.data(), path.size());
  if (n <= 0) return std::nullopt;
  path.resize(static_cast<size_t>(n));
  if (realRoot_ == "/") return path;
  if (path == realRoot_) return "/";
  if (path.size() > realRoot_.size() && path.compare(0, realRoot_.size(), realRoot_) == 0 && path[realRoot_.size()] == '/') {
    return path.substr(realRoot_.size());
  }
  return std::nullopt;
}

// Every needed bit must be held: one right out of two is refused. This reads permissions_
// unchecked, so callers must have returned on Unlimited() before.
Error Access::Allow(Rights needed, const std::optional<std::string>& folder) const {
  if (folder && (permissions_->In(*folder) & needed) == needed) return Error();
  return ErrPermissionDenied();
}

Error Access::InFolder(Rights needed, int folderFd) const {
  if (Unlimited() || needed == 0) return Error();
  return Allow(needed, PathOf(folderFd));
}

Error Access::Holding(Rights needed, int objectFd) const {
  if (Unlimited() || needed == 0) return Error();
  std::optional<std::string> path = PathOf(objectFd);
  return Allow(needed, path ? std::optional(FolderOf(*path)) : std::nullopt);
}

Error Access::Holding(Rights needed, const Place& place) const {
  if (Unlimited() || needed == 0) return Error();
  // The resolver's folder descriptor already is the folder that holds the name.
  if (place.Dir() != AT_FDCWD) return InFolder(needed, place.Dir());
  // A whole path: the root acted on by its own path, or a name in an unconfined session.
  system::file::UniqueFd object = ObjectOf(place);
  // The root needs its own case: its parent lies outside the root, so the folder check below would
  // refuse it.
  if (object && IsRoot(object.Get())) return Allow(needed, "/");
  const std::string name = place.Name();
  const size_t slash = name.rfind('/');
  // For "/x" the part before the slash is empty, hence the explicit "/". O_PATH needs no read
  // permission on the folder itself.
  system::file::UniqueFd dir(open(slash == 0 ? "/" : name.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return ErrPermissionDenied();
  return InFolder(needed, dir.Get());
}

Error Access::Look(int objectFd) const {
  if (Unlimited() || IsRoot(objectFd)) return Error();
  return Holding(right::kList, objectFd);
}

// Only a place given by a whole path is tested for being the root; one relative to a folder
// descriptor goes straight to the "list" check.
Error Access::Look(const Place& place) const {
  if (Unlimited()) return Error();
  if (place.Dir() == AT_FDCWD) {
    system::file::UniqueFd object = ObjectOf(place);
    if (object && IsRoot(object.Get())) return Error();
  }
  return Holding(right::kList, place);
}

// An empty result never equals "/", so a descriptor outside the root is not taken for it.
bool Access::IsRoot(int fd) const { return PathOf(fd) == std::optional<std::string>("/"); }

// O_PATH with O_NOFOLLOW opens a final link itself, so a link that points to the root is not
// mistaken for the root.
system::file::UniqueFd Access::ObjectOf(const Place& place) {
  return system::file::UniqueFd(open(place.Name(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace corvane::sftp
