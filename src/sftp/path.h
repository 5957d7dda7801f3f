#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sftp/request.h"
#include "sftp/stream.h"

namespace corvane::sftp {

// The lexically cleaned path (formatter::util::CleanPath), made absolute by a leading "/" when
// it has none.
std::string CleanAbsPath(std::string_view path);

// Keeps a session's requests inside its root directory by the text of their paths. Where the
// links on a path lead is checked when the request executes (Resolver).
class Confinement {
 public:
  // No root: every request passes unexamined. An empty root refuses every request that names
  // a path. A relative root is taken from the process's working directory now.
  static Result<Confinement> Make(std::optional<std::string> root);

  // The reply that answers req in place of executing it: the root reply (a NAME naming the
  // root) for a REALPATH or READLINK outside the root, the root's attributes for a STAT or
  // LSTAT of a folder above the root, a refusal (code 3 "operation not
  // permitted") for any other request with a path outside, and for any path request while the
  // root is missing or not a directory. Relative paths are taken from the root (a relative
  // link target from the link's folder). Nothing when req may execute; its paths are then
  // absolute and cleaned, but for a relative link target, which stays as it was given.
  std::optional<Packet> Check(Request& req) const;

  // The root in absolute, cleaned form; empty when unconfined or the root is empty.
  const std::string& Root() const { return root_; }

 private:
  enum class Mode { kOpen, kConfined, kRefuseAll };
  Confinement(Mode mode, std::string root) : mode_(mode), root_(std::move(root)) {}
  bool Inside(const std::string& cleaned) const;
  // True when cleaned is a folder on the way to the root.
  bool Above(const std::string& cleaned) const;
  Packet RootReply(uint32_t id) const;

  Mode mode_;
  std::string root_;
};

}  // namespace corvane::sftp
