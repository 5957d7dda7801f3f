#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "sftp/permissions.h"
#include "sftp/resolver.h"

namespace corvane::sftp {

// The refusal of a request the account's permissions do not allow: errno EPERM (code 3) with
// the text "permission denied".
const Error& ErrPermissionDenied();

// Applies an account's permissions where a request acts. The folder is found from the
// descriptors the resolver gave, after links and ".." were followed and the root check made,
// so that no way of naming a path reaches a folder with more rights than its own.
class Access {
 public:
  // root: the session's root in absolute, cleaned form ("" for none); permissions: none means
  // every right everywhere, and then no check costs anything.
  Access(const std::string& root, std::optional<Permissions> permissions);

  bool Unlimited() const { return !permissions_; }

  // Each refuses with ErrPermissionDenied() unless the account holds every right of needed:
  // in the folder fd itself (a folder to list)...
  Error InFolder(Rights needed, int folderFd) const;
  // ...in the folder that holds the object fd; the root itself counts as held by "/"...
  Error Holding(Rights needed, int objectFd) const;
  // ...or in the folder that holds a name the resolver located.
  Error Holding(Rights needed, const Place& place) const;
  // STAT, LSTAT, READLINK: "list" in the folder that holds the object; the root itself, which
  // clients look at to start, is always allowed.
  Error Look(int objectFd) const;
  Error Look(const Place& place) const;

 private:
  // The path inside the root of the object fd ("/" for the root); nothing when it lies outside
  // (a root replaced since the session began).
  std::optional<std::string> PathOf(int fd) const;
  Error Allow(Rights needed, const std::optional<std::string>& folder) const;
  bool IsRoot(int fd) const;
  // The object a place named by a whole path names (the root, or a name in an unconfined
  // session), its last link not followed.
  static system::file::UniqueFd ObjectOf(const Place& place);

  std::string realRoot_;  // the root as the system resolves it, links followed
  std::optional<Permissions> permissions_;
};

}  // namespace corvane::sftp
