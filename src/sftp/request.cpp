#include "sftp/request.h"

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

Error DecodeInit(WireReader& r) {
  uint32_t version;
  if (!r.U32(version)) return ErrShortPacket();
  // Extension pairs are checked for shape only; the server announces and uses none.
  std::string name, data;
  while (!r.Empty()) {
    if (!r.String(name) || !r.String(data)) return ErrShortPacket();
  }
  return Error();
}

Error DecodeExtended(WireReader& r, Request& out) {
  std::string name;
  if (!r.String(name)) return ErrShortPacket();
  if (name == kExtStatVfs) {
    out.extension = Extension::kStatVfs;
    return r.String(out.path) ? Error() : ErrShortPacket();
  }
  if (name == kExtPosixRename) {
    out.extension = Extension::kPosixRename;
    return r.String(out.path) && r.String(out.path2) ? Error() : ErrShortPacket();
  }
  return Error::Wrap(ErrUnknownExtendedPacket(), "extended request " + name);
}

}  // namespace

const Error& ErrUnknownExtendedPacket() {
  static const Error kErr("unknown extended packet");
  return kErr;
}

Error DecodeRequest(uint8_t type, PacketBody body, Request& out) {
  out.type = type;
  WireReader r(body.bytes);
  if (type == kFxpInit) return DecodeInit(r);
  if (type < kFxpOpen || (type > kFxpSymlink && type != kFxpExtended)) {
    return Error(std::string("unhandled packet type: ") + PacketTypeName(type));
  }
  if (!r.U32(out.id)) return ErrShortPacket();

  bool ok = true;
  switch (type) {
    case kFxpOpen:
      ok = r.String(out.path) && r.U32(out.pflags) && r.U32(out.attrFlags);
      break;
    case kFxpClose:
    case kFxpFstat:
    case kFxpReaddir:
      ok = r.String(out.handle);
      break;
    case kFxpRead:
      ok = r.String(out.handle) && r.U64(out.offset) && r.U32(out.length);
      break;
    case kFxpWrite: {
      std::span<const uint8_t> data;
      ok = r.String(out.handle) && r.U64(out.offset) && r.U32(out.length) && r.Bytes(out.length, data);
      if (ok) KeepPayload(body, data, out);
      break;
    }
    case kFxpSetstat:
    case kFxpFsetstat:
      ok = r.String(type == kFxpSetstat ? out.path : out.handle) && r.U32(out.attrFlags);
      if (ok) KeepPayload(body, r.Rest(), out);
      break;
    case kFxpMkdir:
      ok = r.String(out.path) && r.U32(out.attrFlags);
      break;
    case kFxpRename:
    case kFxpSymlink:
      ok = r.String(out.path) && r.String(out.path2);
      break;
    case kFxpExtended:
      return DecodeExtended(r, out);
    default:  // LSTAT, OPENDIR, REMOVE, RMDIR, REALPATH, STAT, READLINK
      ok = r.String(out.path);
      break;
  }
  return ok ? Error() : ErrShortPacket();
}

const char* PacketTypeName(uint8_t type) {
  switch (type) {
    case kFxpInit: return "SSH_FXP_INIT";
    case kFxpVersion: return "SSH_FXP_VERSION";
    case kFxpOpen: return "SSH_FXP_OPEN";
    case kFxpClose: return "SSH_FXP_CLOSE";
    case kFxpRead: return "SSH_FXP_READ";
    case kFxpWrite: return "SSH_FXP_WRITE";
    case kFxpLstat: return "SSH_FXP_LSTAT";
    case kFxpFstat: return "SSH_FXP_FSTAT";
    case kFxpSetstat: return "SSH_FXP_SETSTAT";
    case kFxpFsetstat: return "SSH_FXP_FSETSTAT";
    case kFxpOpendir: return "SSH_FXP_OPENDIR";
    case kFxpReaddir: return "SSH_FXP_READDIR";
    case kFxpRemove: return "SSH_FXP_REMOVE";
    case kFxpMkdir: return "SSH_FXP_MKDIR";
    case kFxpRmdir: return "SSH_FXP_RMDIR";
    case kFxpRealpath: return "SSH_FXP_REALPATH";
    case kFxpStat: return "SSH_FXP_STAT";
    case kFxpRename: return "SSH_FXP_RENAME";
    case kFxpReadlink: return "SSH_FXP_READLINK";
    case kFxpSymlink: return "SSH_FXP_SYMLINK";
    case kFxpStatus: return "SSH_FXP_STATUS";
    case kFxpHandle: return "SSH_FXP_HANDLE";
    case kFxpData: return "SSH_FXP_DATA";
    case kFxpName: return "SSH_FXP_NAME";
    case kFxpAttrs: return "SSH_FXP_ATTRS";
    case kFxpExtended: return "SSH_FXP_EXTENDED";
    case kFxpExtendedReply: return "SSH_FXP_EXTENDED_REPLY";
    default: return "unknown";
  }
}

}  // namespace corvane::sftp
