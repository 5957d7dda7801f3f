#include "sftp/kinds.h"

#include <array>

#include "sftp/handlers.h"
#include "sftp/protocol.h"
#include "sftp/wire.h"

namespace corvane::sftp {
namespace {

// Keeps bytes (a part of body) as out's data: takes over the body's own buffer when it has
// one, otherwise copies just those bytes. Either way Data() then spans exactly bytes.
void KeepPayload(PacketBody& body, std::span<const uint8_t> bytes, Request& out) {
  if (body.owned) {
    out.payloadStart = static_cast<size_t>(bytes.data() - body.owned->data());
    out.payload = std::move(*body.owned);
    body.owned = nullptr;
  } else {
    out.payload.assign(bytes.begin(), bytes.end());
    out.payloadStart = 0;
  }
  out.payloadSize = bytes.size();
}

bool DecodeInit(WireReader& r, PacketBody&, Request&) {
  uint32_t version;
  if (!r.U32(version)) return false;
  // Extension pairs are checked for shape only; the server announces and uses none.
  std::string name, data;
  while (!r.Empty()) {
    if (!r.String(name) || !r.String(data)) return false;
  }
  return true;
}
bool DecodePath(WireReader& r, PacketBody&, Request& out) { return r.String(out.path); }
bool DecodeTwoPaths(WireReader& r, PacketBody&, Request& out) { return r.String(out.path) && r.String(out.path2); }
bool DecodeHandle(WireReader& r, PacketBody&, Request& out) { return r.String(out.handle); }
bool DecodeOpen(WireReader& r, PacketBody&, Request& out) {
  return r.String(out.path) && r.U32(out.pflags) && r.U32(out.attrFlags);
}
bool DecodeRead(WireReader& r, PacketBody&, Request& out) {
  return r.String(out.handle) && r.U64(out.offset) && r.U32(out.length);
}
bool DecodeWrite(WireReader& r, PacketBody& body, Request& out) {
  std::span<const uint8_t> data;
  if (!(r.String(out.handle) && r.U64(out.offset) && r.U32(out.length) && r.Bytes(out.length, data))) return false;
  KeepPayload(body, data, out);
  return true;
}
// SETSTAT and FSETSTAT: the attribute values stay undecoded until the handler applies them.
bool DecodeAttrsAfter(std::string& name, WireReader& r, PacketBody& body, Request& out) {
  if (!(r.String(name) && r.U32(out.attrFlags))) return false;
  KeepPayload(body, r.Rest(), out);
  return true;
}
bool DecodeSetstat(WireReader& r, PacketBody& body, Request& out) { return DecodeAttrsAfter(out.path, r, body, out); }
bool DecodeFsetstat(WireReader& r, PacketBody& body, Request& out) {
  return DecodeAttrsAfter(out.handle, r, body, out);
}
bool DecodeMkdir(WireReader& r, PacketBody&, Request& out) { return r.String(out.path) && r.U32(out.attrFlags); }
bool DecodeNothing(WireReader&, PacketBody&, Request&) { return true; }
// "~" and "~/x" are the root and x below it, "~name/x" the same for the user name, which only
// the account's own passes; the root check then takes path as any relative path.
bool DecodeExpandPath(WireReader& r, PacketBody&, Request& out) {
  if (!r.String(out.path)) return false;
  if (!out.path.starts_with('~')) return true;
  const size_t slash = out.path.find('/');
  out.path2 = out.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : out.path.substr(slash + 1);
  out.path = rest.empty() ? "." : std::move(rest);
  return true;
}
bool DecodeHomeDirectory(WireReader& r, PacketBody&, Request& out) {
  out.path = ".";
  return r.String(out.path2);
}
bool DecodeCopyData(WireReader& r, PacketBody&, Request& out) {
  return r.String(out.handle) && r.U64(out.offset) && r.U64(out.copyLength) && r.String(out.handle2) &&
         r.U64(out.offset2);
}
// A list of ids is a string of uint32 values.
bool DecodeIds(WireReader& r, std::vector<uint32_t>& ids) {
  std::string list;
  if (!r.String(list) || list.size() % 4 != 0) return false;
  WireReader idsReader(std::span(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
  ids.resize(list.size() / 4);
  for (uint32_t& id : ids) idsReader.U32(id);
  return true;
}
bool DecodeUsersGroups(WireReader& r, PacketBody&, Request& out) {
  return DecodeIds(r, out.uids) && DecodeIds(r, out.gids);
}
using enum Paths;
using enum Lane;
using enum Touches;
using Ext = Extension;

constexpr RequestKind kKinds[] = {
    {kFxpInit, "SSH_FXP_INIT", Ext::kNone, DecodeInit, kNone, kCommand, kNothing, handlers::Init},
    {kFxpOpen, "SSH_FXP_OPEN", Ext::kNone, DecodeOpen, kOne, kCommand, kOpens, handlers::Open},
    {kFxpClose, "SSH_FXP_CLOSE", Ext::kNone, DecodeHandle, kNone, kCommandAfterAll, kReadsFile, handlers::Close},
    {kFxpRead, "SSH_FXP_READ", Ext::kNone, DecodeRead, kNone, kReadWrite, kReadsBytes, handlers::Read},
    {kFxpWrite, "SSH_FXP_WRITE", Ext::kNone, DecodeWrite, kNone, kReadWrite, kWritesBytes, handlers::Write},
    {kFxpLstat, "SSH_FXP_LSTAT", Ext::kNone, DecodePath, kOneStat, kCommand, kReadsFile, handlers::Lstat},
    {kFxpFstat, "SSH_FXP_FSTAT", Ext::kNone, DecodeHandle, kNone, kCommand, kReadsFile, handlers::Fstat},
    {kFxpSetstat, "SSH_FXP_SETSTAT", Ext::kNone, DecodeSetstat, kOne, kCommand, kChangesFile, handlers::Setstat},
    {kFxpFsetstat, "SSH_FXP_FSETSTAT", Ext::kNone, DecodeFsetstat, kNone, kCommand, kChangesFile, handlers::Fsetstat},
    {kFxpOpendir, "SSH_FXP_OPENDIR", Ext::kNone, DecodePath, kOne, kCommand, kNothing, handlers::Opendir},
    {kFxpReaddir, "SSH_FXP_READDIR", Ext::kNone, DecodeHandle, kNone, kCommand, kListsFolder, handlers::Readdir},
    {kFxpRemove, "SSH_FXP_REMOVE", Ext::kNone, DecodePath, kOne, kCommand, kReadsFile, handlers::Remove},
    {kFxpMkdir, "SSH_FXP_MKDIR", Ext::kNone, DecodeMkdir, kOne, kCommand, kNothing, handlers::Mkdir},
    {kFxpRmdir, "SSH_FXP_RMDIR", Ext::kNone, DecodePath, kOne, kCommand, kReadsFile, handlers::Remove},
    {kFxpRealpath, "SSH_FXP_REALPATH", Ext::kNone, DecodePath, kOneAnswered, kCommand, kNothing, handlers::Realpath},
    {kFxpStat, "SSH_FXP_STAT", Ext::kNone, DecodePath, kOneStat, kCommand, kReadsFile, handlers::Stat},
    {kFxpRename, "SSH_FXP_RENAME", Ext::kNone, DecodeTwoPaths, kTwo, kCommand, kReadsFile, handlers::Rename},
    {kFxpReadlink, "SSH_FXP_READLINK", Ext::kNone, DecodePath, kOneAnswered, kCommand, kNothing, handlers::Readlink},
    {kFxpSymlink, "SSH_FXP_SYMLINK", Ext::kNone, DecodeTwoPaths, kLinkTarget, kCommand, kNothing, handlers::Symlink},
    // Decoded and executed by the row of its extension (below), found by the name it carries.
    {kFxpExtended, "SSH_FXP_EXTENDED", Ext::kNone, nullptr, kNone, kCommand, kNothing, nullptr},
};

constexpr RequestKind kExtensions[] = {
    {kFxpExtended, kExtStatVfs, Ext::kStatVfs, DecodePath, kOne, kCommand, kNothing, handlers::StatVfs},
    {kFxpExtended, kExtPosixRename, Ext::kPosixRename, DecodeTwoPaths, kTwo, kCommand, kReadsFile, handlers::PosixRename},
    {kFxpExtended, kExtFstatVfs, Ext::kFstatVfs, DecodeHandle, kNone, kCommand, kReadsFile, handlers::FstatVfs},
    {kFxpExtended, kExtHardlink, Ext::kHardlink, DecodeTwoPaths, kTwo, kCommand, kReadsFile, handlers::Hardlink},
    {kFxpExtended, kExtFsync, Ext::kFsync, DecodeHandle, kNone, kCommand, kReadsFile, handlers::Fsync},
    {kFxpExtended, kExtLsetstat, Ext::kLsetstat, DecodeSetstat, kOne, kCommand, kChangesFile, handlers::Lsetstat},
    {kFxpExtended, kExtLimits, Ext::kLimits, DecodeNothing, kNone, kCommand, kNothing, handlers::Limits},
    {kFxpExtended, kExtExpandPath, Ext::kExpandPath, DecodeExpandPath, kOneAnswered, kCommand, kNothing,
     handlers::ExpandPath},
    {kFxpExtended, kExtCopyData, Ext::kCopyData, DecodeCopyData, kNone, kReadWrite, kCopiesBytes, handlers::CopyData},
    // The root check takes its path, ".": the root, which must be there.
    {kFxpExtended, kExtHomeDirectory, Ext::kHomeDirectory, DecodeHomeDirectory, kOneAnswered, kCommand, kNothing,
     handlers::ExpandPath},
    {kFxpExtended, kExtUsersGroupsById, Ext::kUsersGroupsById, DecodeUsersGroups, kNone, kCommand, kNothing,
     handlers::UsersGroupsById},
};

// The versions OpenSSH announces for them. posix-rename stays unannounced: OpenSSH's client
// would use it for its rename, which then replaces an existing file where RENAME refuses to.
constexpr Announcement kAnnounced[] = {
    {kExtStatVfs, "2"},   {kExtFstatVfs, "2"},       {kExtHardlink, "1"},      {kExtFsync, "1"},
    {kExtLsetstat, "1"},  {kExtLimits, "1"},         {kExtExpandPath, "1"},    {kExtCopyData, "1"},
    {kExtHomeDirectory, "1"}, {kExtUsersGroupsById, "1"},
};

constexpr std::array<const RequestKind*, 256> MakeIndex() {
  std::array<const RequestKind*, 256> index{};
  for (const RequestKind& kind : kKinds) index[kind.type] = &kind;
  return index;
}

constexpr std::array<const RequestKind*, 256> kIndex = MakeIndex();

}  // namespace

const RequestKind* FindKind(uint8_t type) { return kIndex[type]; }

std::span<const Announcement> Announcements() { return kAnnounced; }

const RequestKind* FindExtension(std::string_view name) {
  for (const RequestKind& kind : kExtensions) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

}  // namespace corvane::sftp
