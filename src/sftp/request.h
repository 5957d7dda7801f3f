#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::sftp {

// The extended request a kFxpExtended packet carries.
enum class Extension : uint8_t {
  kNone,
  kStatVfs,
  kPosixRename,
  kFstatVfs,
  kHardlink,
  kFsync,
  kLsetstat,
  kLimits,
  kExpandPath,
  kCopyData,
  kHomeDirectory,
  kUsersGroupsById,
};

struct RequestKind;

// One decoded client request. Which fields are set depends on the type:
//   path   Path, Filename, Oldpath or Targetpath      path2  Newpath or Linkpath
//          (expand-path and home-directory: path is what the root check takes, "." for the
//          root, and path2 the user name asked for, or empty for the account's own)
//   handle Handle (copy-data: the one read from)      offset, length  READ and WRITE
//   handle2, offset2, copyLength  copy-data: the handle written to, its offset, the bytes to
//          copy (0: to the end); copied counts the bytes done so far
//   uids, gids  users-groups-by-id
//   pflags OPEN's flags                               attrFlags  OPEN, MKDIR, SETSTAT, FSETSTAT
//   payload/payloadStart/payloadSize  WRITE's data, or SETSTAT's undecoded attribute values;
//          payload may be the whole packet buffer, so only payloadSize bytes from payloadStart count
struct Request {
  uint8_t type = 0;
  Extension extension = Extension::kNone;
  // Set by DecodeRequest: the row of the extension, else of type (so EXTENDED's for an extended
  // request the server does not serve).
  const RequestKind* kind = nullptr;
  uint32_t id = 0;
  uint32_t order = 0;  // position in the session's request sequence, from 1
  std::string path;
  std::string path2;
  std::string handle;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t pflags = 0;
  uint32_t attrFlags = 0;
  std::string handle2;
  uint64_t offset2 = 0;
  uint64_t copyLength = 0;
  uint64_t copied = 0;
  std::vector<uint32_t> uids, gids;
  std::vector<uint8_t> payload;
  size_t payloadStart = 0;
  size_t payloadSize = 0;

  std::span<const uint8_t> Data() const {
    return std::span(payload).subspan(payloadStart, payloadSize);
  }
};

// The body of a received packet: a view of the bytes and, when the reader gave the packet its
// own buffer, that buffer, which WRITE takes over instead of copying its data.
struct PacketBody {
  std::span<const uint8_t> bytes;
  std::vector<uint8_t>* owned = nullptr;  // null, or the buffer that bytes points into
};

// The decoding failure of an extended request with a name the server does not serve.
const Error& ErrUnknownExtendedPacket();

// Decodes a request of the given type. On failure the fields decoded so far stay set (the id
// in particular). Types that are not requests give "unhandled packet type: NAME".
Error DecodeRequest(uint8_t type, PacketBody body, Request& out);

// The draft's name of a packet type ("SSH_FXP_STATUS"), "unknown" when it has none.
const char* PacketTypeName(uint8_t type);

}  // namespace corvane::sftp
