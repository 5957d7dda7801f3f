/*
 * Maps a packet's type byte, or the name an extended packet carries, to a row of one constant
 * table that holds the request's decoder, its handler and the properties it is scheduled and
 * logged by. A decoder reads the body's fields in wire order into a Request and returns false when
 * they do not fit. An extended packet takes two lookups: its type leads to a row without decoder
 * or handler, and its name then leads to the row that has them. The table and its index are
 * compile-time constants, so lookups need no lock and the rows they return stay valid.
 */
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
  // The offset must be worked out before the move, while the body still holds the buffer. In a
  // WRITE to handle "1", the handle takes 5 bytes, the offset 8 and the length 4, so the data
  // starts 17 bytes after the handle field does.
  if (body.owned) {
    out.payloadStart = static_cast<size_t>(bytes.data() - body.owned->data());
    out.payload = std::move(*body.owned);
    // The buffer now belongs to the request; clearing this keeps a later user of the body from
    // taking it a second time.
    body.owned = nullptr;
  } else {
    out.payload.assign(bytes.begin(), bytes.end());
    out.payloadStart = 0;
  }
  // Needed beside the payload because a buffer taken over whole also holds the fields around the
  // data.
  out.payloadSize = bytes.size();
}

// The version is read only to prove that it is there; neither it nor the pairs reach the request.
bool DecodeInit(WireReader& r, PacketBody&, Request&) {
  uint32_t version;
  if (!r.U32(version)) return false;
  // Extension pairs are checked for shape only; the server announces and uses none.
  std::string name, data;
  // A body that ends right after the version is valid, while a name without its data fails.
  while (!r.Empty()) {
    if (!r.String(name) || !r.String(data)) return false;
  }
  return true;
}
bool DecodePath(WireReader& r, PacketBody&, Request& out) { return r.String(out.path); }
// The strings are kept in the order sent; the row's paths value and the handler tell what each one
// means.
bool DecodeTwoPaths(WireReader& r, PacketBody&, Request& out) { return r.String(out.path) && r.String(out.path2); }
bool DecodeHandle(WireReader& r, PacketBody&, Request& out) { return r.String(out.handle); }
// Keeps the flags that tell which attributes were sent, but not the values behind them, unlike
// DecodeSetstat.
bool DecodeOpen(WireReader& r, PacketBody&, Request& out) {
  return r.String(out.path) && r.U32(out.pflags) && r.U32(out.attrFlags);
}
// The length is stored as the client sent it; Files::maxReadLength bounds what is returned.
bool DecodeRead(WireReader& r, PacketBody&, Request& out) {
  return r.String(out.handle) && r.U64(out.offset) && r.U32(out.length);
}
bool DecodeWrite(WireReader& r, PacketBody& body, Request& out) {
  std::span<const uint8_t> data;
  // The bytes stay a view into the body here, so a large write is not copied before KeepPayload
  // decides who owns it.
  if (!(r.String(out.handle) && r.U64(out.offset) && r.U32(out.length) && r.Bytes(out.length, data))) return false;
  KeepPayload(body, data, out);
  return true;
}
// SETSTAT and FSETSTAT: the attribute values stay undecoded until the handler applies them.
bool DecodeAttrsAfter(std::string& name, WireReader& r, PacketBody& body, Request& out) {
  // The caller picks the field the leading string goes to: the path for SETSTAT, the handle for
  // FSETSTAT.
  if (!(r.String(name) && r.U32(out.attrFlags))) return false;
  KeepPayload(body, r.Rest(), out);
  return true;
}
// Also decodes lsetstat, whose body has the same layout.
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
  // Without a tilde the path goes on unchanged and no user name is set.
  if (!out.path.starts_with('~')) return true;
  const size_t slash = out.path.find('/');
  // "~name/a/b" has its slash at 5, so the 4 characters from 1 give "name" and the rest is "a/b".
  // For "~" and "~/x" the user name comes out empty. This must run before path is overwritten
  // below.
  out.path2 = out.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : out.path.substr(slash + 1);
  // "~" and "~name/" leave nothing after the user name, and "." then stands for the root itself.
  out.path = rest.empty() ? "." : std::move(rest);
  return true;
}
bool DecodeHomeDirectory(WireReader& r, PacketBody&, Request& out) {
  // Leaves the request in the form DecodeExpandPath gives for "~name", which is why both rows can
  // share one handler.
  out.path = ".";
  return r.String(out.path2);
}
// The source's handle, offset and length come first, then the destination's handle and offset.
bool DecodeCopyData(WireReader& r, PacketBody&, Request& out) {
  return r.String(out.handle) && r.U64(out.offset) && r.U64(out.copyLength) && r.String(out.handle2) &&
         r.U64(out.offset2);
}
// A list of ids is a string of uint32 values.
bool DecodeIds(WireReader& r, std::vector<uint32_t>& ids) {
  std::string list;
  // A string of 12 bytes holds 3 ids and one of 10 is refused; an empty string is a valid list of
  // none.
  if (!r.String(list) || list.size() % 4 != 0) return false;
  WireReader idsReader(std::span(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
  ids.resize(list.size() / 4);
  // The result needs no check: the list holds exactly 4 bytes for each id.
  for (uint32_t& id : ids) idsReader.U32(id);
  return true;
}
bool DecodeUsersGroups(WireReader& r, PacketBody&, Request& out) {
  // Both lists must be present, though either may be empty.
  return DecodeIds(r, out.uids) && DecodeIds(r, out.gids);
}
using enum Paths;
using enum Lane;
using enum Touches;
using enum Latency;
using enum Logged;
using Ext = Extension;
// Names for the closesHandle column, so that a row does not end in a bare true or false.
constexpr bool kCloses = true, kKeeps = false;

// Metrics list the kinds by label, in the order of each label's first row.
constexpr RequestKind kKinds[] = {
    // type, name, extension, label, decode, paths, lane, touches, latency, logged, closesHandle, execute
    {kFxpInit, "SSH_FXP_INIT", Ext::kNone, "init", DecodeInit, kNone, kCommand, kNothing, kMetadata, kNotLogged,
     kKeeps, handlers::Init},
    {kFxpOpen, "SSH_FXP_OPEN", Ext::kNone, "open", DecodeOpen, kOne, kCommand, kOpens, kMetadata, kNotLogged, kKeeps,
     handlers::Open},
    {kFxpClose, "SSH_FXP_CLOSE", Ext::kNone, "close", DecodeHandle, kNone, kCommandAfterAll, kReadsFile, kMetadata,
     kTransfer, kCloses, handlers::Close},
    {kFxpRead, "SSH_FXP_READ", Ext::kNone, "read", DecodeRead, kNone, kReadWrite, kReadsBytes, kData, kNotLogged,
     kKeeps, handlers::Read},
    {kFxpWrite, "SSH_FXP_WRITE", Ext::kNone, "write", DecodeWrite, kNone, kReadWrite, kWritesBytes, kData, kNotLogged,
     kKeeps, handlers::Write},
    {kFxpLstat, "SSH_FXP_LSTAT", Ext::kNone, "lstat", DecodePath, kOneStat, kCommand, kReadsFile, kMetadata,
     kNotLogged, kKeeps, handlers::Lstat},
    {kFxpFstat, "SSH_FXP_FSTAT", Ext::kNone, "fstat", DecodeHandle, kNone, kCommand, kReadsFile, kMetadata,
     kNotLogged, kKeeps, handlers::Fstat},
    {kFxpSetstat, "SSH_FXP_SETSTAT", Ext::kNone, "setstat", DecodeSetstat, kOne, kCommand, kChangesFile, kMetadata,
     kSetstat, kKeeps, handlers::Setstat},
    {kFxpFsetstat, "SSH_FXP_FSETSTAT", Ext::kNone, "fsetstat", DecodeFsetstat, kNone, kCommand, kChangesFile,
     kMetadata, kSetstat, kKeeps, handlers::Fsetstat},
    {kFxpOpendir, "SSH_FXP_OPENDIR", Ext::kNone, "opendir", DecodePath, kOne, kCommand, kNothing, kDirectory,
     kNotLogged, kKeeps, handlers::Opendir},
    {kFxpReaddir, "SSH_FXP_READDIR", Ext::kNone, "readdir", DecodeHandle, kNone, kCommand, kListsFolder, kDirectory,
     kNotLogged, kKeeps, handlers::Readdir},
    {kFxpRemove, "SSH_FXP_REMOVE", Ext::kNone, "remove", DecodePath, kOne, kCommand, kReadsFile, kMetadata, kRemove,
     kKeeps, handlers::Remove},
    {kFxpMkdir, "SSH_FXP_MKDIR", Ext::kNone, "mkdir", DecodeMkdir, kOne, kCommand, kNothing, kDirectory, kMkdir,
     kKeeps, handlers::Mkdir},
    {kFxpRmdir, "SSH_FXP_RMDIR", Ext::kNone, "rmdir", DecodePath, kOne, kCommand, kReadsFile, kDirectory, kRmdir,
     kKeeps, handlers::Remove},
    {kFxpRealpath, "SSH_FXP_REALPATH", Ext::kNone, "realpath", DecodePath, kOneAnswered, kCommand, kNothing,
     kMetadata, kNotLogged, kKeeps, handlers::Realpath},
    {kFxpStat, "SSH_FXP_STAT", Ext::kNone, "stat", DecodePath, kOneStat, kCommand, kReadsFile, kMetadata, kNotLogged,
     kKeeps, handlers::Stat},
    {kFxpRename, "SSH_FXP_RENAME", Ext::kNone, "rename", DecodeTwoPaths, kTwo, kCommand, kReadsFile, kMetadata,
     kRename, kKeeps, handlers::Rename},
    {kFxpReadlink, "SSH_FXP_READLINK", Ext::kNone, "readlink", DecodePath, kOneAnswered, kCommand, kNothing,
     kMetadata, kNotLogged, kKeeps, handlers::Readlink},
    {kFxpSymlink, "SSH_FXP_SYMLINK", Ext::kNone, "symlink", DecodeTwoPaths, kLinkTarget, kCommand, kNothing,
     kMetadata, kSymlink, kKeeps, handlers::Symlink},

    {kFxpExtended, kExtStatVfs, Ext::kStatVfs, "statvfs", DecodePath, kOne, kCommand, kNothing, kMetadata, kNotLogged,
     kKeeps, handlers::StatVfs},
    {kFxpExtended, kExtPosixRename, Ext::kPosixRename, "posix_rename", DecodeTwoPaths, kTwo, kCommand, kReadsFile,
     kMetadata, kRename, kKeeps, handlers::PosixRename},
    {kFxpExtended, kExtFstatVfs, Ext::kFstatVfs, "extended", DecodeHandle, kNone, kCommand, kReadsFile, kMetadata,
     kNotLogged, kKeeps, handlers::FstatVfs},
    {kFxpExtended, kExtHardlink, Ext::kHardlink, "extended", DecodeTwoPaths, kTwo, kCommand, kReadsFile, kMetadata,
     kNotLogged, kKeeps, handlers::Hardlink},
    {kFxpExtended, kExtFsync, Ext::kFsync, "extended", DecodeHandle, kNone, kCommand, kReadsFile, kMetadata,
     kNotLogged, kKeeps, handlers::Fsync},
    {kFxpExtended, kExtLsetstat, Ext::kLsetstat, "extended", DecodeSetstat, kOne, kCommand, kChangesFile, kMetadata,
     kNotLogged, kKeeps, handlers::Lsetstat},
    {kFxpExtended, kExtLimits, Ext::kLimits, "extended", DecodeNothing, kNone, kCommand, kNothing, kMetadata,
     kNotLogged, kKeeps, handlers::Limits},
    {kFxpExtended, kExtExpandPath, Ext::kExpandPath, "extended", DecodeExpandPath, kOneAnswered, kCommand, kNothing,
     kMetadata, kNotLogged, kKeeps, handlers::ExpandPath},
    {kFxpExtended, kExtCopyData, Ext::kCopyData, "extended", DecodeCopyData, kNone, kReadWrite, kCopiesBytes,
     kMetadata, kNotLogged, kKeeps, handlers::CopyData},
    // The root check takes its path, ".": the root, which must be there.
    {kFxpExtended, kExtHomeDirectory, Ext::kHomeDirectory, "extended", DecodeHomeDirectory, kOneAnswered, kCommand,
     kNothing, kMetadata, kNotLogged, kKeeps, handlers::ExpandPath},
    {kFxpExtended, kExtUsersGroupsById, Ext::kUsersGroupsById, "extended", DecodeUsersGroups, kNone, kCommand,
     kNothing, kMetadata, kNotLogged, kKeeps, handlers::UsersGroupsById},
    // Decoded and executed by the row of its extension (above), found by the name it carries.
    {kFxpExtended, "SSH_FXP_EXTENDED", Ext::kNone, "extended", nullptr, kNone, kCommand, kNothing, kMetadata,
     kNotLogged, kKeeps, nullptr},
};

// The versions OpenSSH announces for them. posix-rename stays unannounced: OpenSSH's client
// would use it for its rename, which then replaces an existing file where RENAME refuses to.
constexpr Announcement kAnnounced[] = {
    {kExtStatVfs, "2"},   {kExtFstatVfs, "2"},       {kExtHardlink, "1"},      {kExtFsync, "1"},
    {kExtLsetstat, "1"},  {kExtLimits, "1"},         {kExtExpandPath, "1"},    {kExtCopyData, "1"},
    {kExtHomeDirectory, "1"}, {kExtUsersGroupsById, "1"},
};

// Types without a row keep the null pointer they are initialized with.
constexpr std::array<const RequestKind*, 256> MakeIndex() {
  std::array<const RequestKind*, 256> index{};
  for (const RequestKind& kind : kKinds) {
    // Extension rows all share the type kFxpExtended; without this test, the row kept for it would
    // depend on the table's order.
    if (kind.extension == Extension::kNone) index[kind.type] = &kind;
  }
  return index;
}

constexpr std::array<const RequestKind*, 256> kIndex = MakeIndex();

}  // namespace

// Null for a type without a row. The index has 256 entries, so no byte can fall outside it. For
// kFxpExtended the row's decode and execute are null: go through FindExtension before calling
// either.
const RequestKind* FindKind(uint8_t type) { return kIndex[type]; }

// Not the full list of what is served: FindExtension also finds posix-rename, which is left out
// here.
std::span<const Announcement> Announcements() { return kAnnounced; }

const RequestKind* FindExtension(std::string_view name) {
  for (const RequestKind& kind : kKinds) {
    // The extension test keeps a client from reaching an ordinary row by sending, say,
    // "SSH_FXP_OPEN" as an extension name.
    if (kind.extension != Extension::kNone && name == kind.name) return &kind;
  }
  return nullptr;
}

std::span<const RequestKind> RequestKinds() { return kKinds; }

// The argument must be a row of the table itself, as the lookups return, not a copy, because the
// position comes from its address. INIT gives 0 and OPEN 1.
size_t IndexOf(const RequestKind& kind) { return static_cast<size_t>(&kind - kKinds); }

// With the present rows this is true for CLOSE, which takes its handle out of the table as it
// runs, and, when logging, for FSETSTAT, which is logged but carries no path of its own. SETSTAT
// is logged too, but brings its path.
bool NeedsFileFirst(const RequestKind& kind, bool logging) {
  return kind.closesHandle || (logging && kind.logged != Logged::kNotLogged && kind.paths == Paths::kNone);
}

}  // namespace corvane::sftp
