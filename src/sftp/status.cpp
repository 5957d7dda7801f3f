/*
 * Turns the outcome of a request into an SFTP status reply, and reads such a reply back to tell
 * whether a permission or quota rule refused it. The reading side relies on message text, so the
 * wording of errors matters as much as their codes.
 */
#include "sftp/status.h"

#include <cerrno>
#include <cstring>

#include "sftp/protocol.h"
#include "sftp/wire.h"

namespace corvane::sftp {

const char* StatusText(uint32_t code) {
  switch (code) {
    case kFxOk: return "OK";
    case kFxEof: return "EOF";
    case kFxNoSuchFile: return "No Such File";
    case kFxPermissionDenied: return "Permission Denied";
    case kFxBadMessage: return "Bad Message";
    case kFxNoConnection: return "No Connection";
    case kFxConnectionLost: return "Connection Lost";
    case kFxOpUnsupported: return "Operation Unsupported";
    default: return "Failure";
  }
}

const Error& ErrEof() {
  static const Error kErr(StatusText(kFxEof));
  return kErr;
}

// Only the text of errnum is passed on: the Error is built from the finished message, "op old new:
// reason".
Error TwoPathError(std::string_view op, std::string_view oldPath, std::string_view newPath, int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(oldPath).append(" ").append(newPath).append(": ");
  msg.append(Error::FromErrno(errnum).Message());
  return Error(std::move(msg));
}

uint32_t StatusCodeOf(const Error& err) {
  // ErrEof is built from text alone, so it is matched before the errno switch. EACCES, unlike
  // EPERM, falls to kFxFailure.
  if (!err) return kFxOk;
  if (err.Is(ErrEof())) return kFxEof;
  switch (err.Code()) {
    case EPERM: return kFxPermissionDenied;
    case ENOENT: return kFxNoSuchFile;
    default: return kFxFailure;
  }
}

Packet StatusPacket(uint32_t id, uint32_t code, std::string_view message) {
  // The 16 bytes are id, code and the length prefixes of two strings, the second being empty.
  return PacketBuilder(kFxpStatus, 16 + message.size()).U32(id).U32(code).String(message).String("").Finish();
}

Packet StatusFromError(uint32_t id, const Error& err) { return StatusPacket(id, StatusCodeOf(err), err.Message()); }

RuleRefusal RuleRefusalOf(std::span<const uint8_t> reply) {
  std::optional<ReplyHeader> header = ReadReplyHeader(reply);
  if (!header || header->type != kFxpStatus) return RuleRefusal::kNone;
  WireReader r(header->rest);
  uint32_t code;
  std::string message;
  // A truncated reply yields kNone; code is read only once U32 has filled it.
  if (!r.U32(code) || (code != kFxPermissionDenied && code != kFxFailure) || !r.String(message)) return RuleRefusal::kNone;
  // The match is exact and case-sensitive: StatusText's "Permission Denied" does not count.
  if (code == kFxPermissionDenied) return message == "permission denied" ? RuleRefusal::kPermission : RuleRefusal::kNone;
  return message.ends_with(": " + Error::FromErrno(EDQUOT).Message()) ? RuleRefusal::kQuota : RuleRefusal::kNone;
}

}  // namespace corvane::sftp
