#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "system/file/unique_fd.h"

namespace corvane::sftp {

// A name to act on with the *at system calls: Name() relative to the directory Dir(), which is
// AT_FDCWD when the name is a whole path.
class Place {
 public:
  Place(system::file::UniqueFd dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

  int Dir() const { return dir_ ? dir_.Get() : AT_FDCWD; }
  const char* Name() const { return name_.c_str(); }

 private:
  system::file::UniqueFd dir_;
  std::string name_;
};

// The refusal of an object that lies outside the root once links are followed: errno EPERM,
// "operation not permitted".
const Error& ErrOutsideRoot();

// Leads the paths of admitted requests to the objects they act on. Unconfined, a path is used
// as given and its links lead wherever they point. Confined to a root, whatever a request acts
// on must lie inside the root as the system resolves it now, links followed: a link placed in
// the root by someone else that leads out of it (to "/", to a sibling folder) gets
// ErrOutsideRoot, while links that stay inside keep working. The check is made on the
// descriptor then used (the object opened, or the folder that holds the name acted on), so that
// a link swapped in between check and use cannot redirect the request.
//
// A path without links costs one openat2 call beneath the root; only a path that meets a link
// is walked name by name.
class Resolver {
 public:
  // root: absolute and cleaned, or empty for no confinement.
  explicit Resolver(std::string root);

  // Opens what path names, links followed, with flags (O_CLOEXEC added) and, for a file
  // created, mode. Failures are the system's errno, or ErrOutsideRoot().
  Result<system::file::UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0) const;

  // The folder that holds path's last name, and that name, for requests that act on the name
  // itself: links on the way are followed, the last name is not (the caller acts on it with
  // AT_SYMLINK_NOFOLLOW or its kin). The root itself is acted on by its own path. Failures as
  // for Open.
  Result<Place> Locate(const std::string& path) const;

 private:
  // path, inside the root, relative to it: "." for the root itself.
  std::string RelativeToRoot(const std::string& path) const;
  // Follows path name by name from wherever it starts, up to its last name (followed too when
  // followLast), and checks that the folder reached lies inside root.
  Result<Place> Walk(int root, std::string path, bool followLast) const;

  std::string root_;
};

}  // namespace corvane::sftp
