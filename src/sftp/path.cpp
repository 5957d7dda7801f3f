#include "sftp/path.h"

#include <sys/stat.h>

#include <cerrno>

#include "formatter/util/path.h"
#include "sftp/attrs.h"
#include "sftp/kinds.h"
#include "sftp/protocol.h"
#include "sftp/status.h"

namespace corvane::sftp {

using formatter::util::CleanPath;

std::string CleanAbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string abs = "/";
  abs.append(path);
  return CleanPath(abs);
}

namespace {

Packet Refusal(uint32_t id) { return StatusFromError(id, Error::FromErrno(EPERM)); }

// path cleaned, joined to base first when relative.
std::string Resolve(std::string_view path, std::string_view base) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string joined(base);
  joined.append("/").append(path);
  return CleanPath(joined);
}

// The folder that holds a cleaned absolute path ("/" for "/" itself).
std::string_view ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

Result<Confinement> Confinement::Make(std::optional<std::string> root) {
  if (!root) return Confinement(Mode::kOpen, "");
  if (root->empty()) return Confinement(Mode::kRefuseAll, "");
  Result<std::string> abs = formatter::util::AbsPath(*root);
  if (!abs.Ok()) return Error::Wrap(abs.Error(), "root directory " + *root);
  return Confinement(Mode::kConfined, std::move(abs).Value());
}

bool Confinement::Inside(const std::string& cleaned) const {
  // Cleaning has removed every ".." element, so a name that merely contains two dots is an
  // ordinary name and the test is a prefix test.
  if (root_ == "/" || cleaned == root_) return true;
  return cleaned.size() > root_.size() && cleaned.starts_with(root_) && cleaned[root_.size()] == '/';
}

bool Confinement::Above(const std::string& cleaned) const {
  return cleaned == "/" || (root_.size() > cleaned.size() && root_.starts_with(cleaned) && root_[cleaned.size()] == '/');
}

Packet Confinement::RootReply(uint32_t id) const {
  PacketBuilder b(kFxpName, 16 + 2 * root_.size());
  b.U32(id).U32(1).String(root_).String(root_);
  AppendEmptyAttrs(b);
  return b.Finish();
}

std::optional<Packet> Confinement::Check(Request& req) const {
  if (mode_ == Mode::kOpen) return std::nullopt;
  const Paths paths = req.kind->paths;
  if (paths == Paths::kNone) return std::nullopt;
  if (mode_ == Mode::kRefuseAll) return Refusal(req.id);

  // The root may have been removed or replaced since the last request.
  struct stat st;
  if (stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Refusal(req.id);

  if (paths == Paths::kTwo || paths == Paths::kLinkTarget) {
    std::string second = Resolve(req.path2, root_);
    // A relative link target is relative to the link's own folder, where the system will
    // resolve it: checked from there, and stored as the client gave it, so that the link keeps
    // working where the tree is moved and reads back as it was made.
    const bool relativeTarget = paths == Paths::kLinkTarget && !req.path.starts_with('/');
    std::string first = paths == Paths::kLinkTarget ? Resolve(req.path, ParentOf(second)) : Resolve(req.path, root_);
    if (!Inside(first) || !Inside(second)) return Refusal(req.id);
    if (!relativeTarget) req.path = std::move(first);
    req.path2 = std::move(second);
    return std::nullopt;
  }
  std::string cleaned = Resolve(req.path, root_);
  if (!Inside(cleaned)) {
    // Only requests answered by a NAME may get the root reply: REALPATH above the root lands
    // in it, so that "cd /" and "cd .." stop there. A STAT of a folder above the root sees a
    // folder, the root's own attributes, so that nothing about the host shows. Anything else
    // is refused.
    if (paths == Paths::kOneAnswered) return RootReply(req.id);
    if (paths == Paths::kOneStat && Above(cleaned)) return AttrsPacket(req.id, st);
    return Refusal(req.id);
  }
  req.path = std::move(cleaned);
  return std::nullopt;
}

}  // namespace corvane::sftp
