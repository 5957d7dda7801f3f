/*
 * Decodes a packet body into a Request by way of the kind table: the type picks a row, and that
 * row's decode function reads the fields after the id. An EXTENDED request takes a second step,
 * where the name it carries picks the row instead.
 */
#include "sftp/request.h"

#include "sftp/kinds.h"
#include "sftp/protocol.h"
#include "sftp/wire.h"

namespace corvane::sftp {

const Error& ErrUnknownExtendedPacket() {
  static const Error kErr("unknown extended packet");
  return kErr;
}

Error DecodeRequest(uint8_t type, PacketBody body, Request& out) {
  out.type = type;
  const RequestKind* kind = FindKind(type);
  if (kind == nullptr) return Error(std::string("unhandled packet type: ") + PacketTypeName(type));
  out.kind = kind;
  WireReader r(body.bytes);
  // INIT has no id: its body starts with the version.
  if (type != kFxpInit && !r.U32(out.id)) return ErrShortPacket();
  if (type == kFxpExtended) {
    std::string name;
    if (!r.String(name)) return ErrShortPacket();
    kind = FindExtension(name);
    if (kind == nullptr) return Error::Wrap(ErrUnknownExtendedPacket(), "extended request " + name);
    out.extension = kind->extension;
    out.kind = kind;
  }
  return kind->decode(r, body, out) ? Error() : ErrShortPacket();
}

const char* PacketTypeName(uint8_t type) {
  // The kind table names the requests; the switch adds the types only a server sends.
  if (const RequestKind* kind = FindKind(type)) return kind->name;
  switch (type) {
    case kFxpVersion: return "SSH_FXP_VERSION";
    case kFxpStatus: return "SSH_FXP_STATUS";
    case kFxpHandle: return "SSH_FXP_HANDLE";
    case kFxpData: return "SSH_FXP_DATA";
    case kFxpName: return "SSH_FXP_NAME";
    case kFxpAttrs: return "SSH_FXP_ATTRS";
    case kFxpExtendedReply: return "SSH_FXP_EXTENDED_REPLY";
    default: return "unknown";
  }
}

}  // namespace corvane::sftp
