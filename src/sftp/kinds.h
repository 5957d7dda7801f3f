#pragma once

#include <cstdint>
#include <string_view>

#include "sftp/request.h"
#include "sftp/stream.h"

namespace corvane::sftp {

struct Files;
class WireReader;

// The paths a request names, and how the root check treats them.
enum class Paths : uint8_t {
  kNone,        // none: the request names handles only
  kOne,         // path, taken from the root; outside it, the request is refused
  kOneAnswered, // path, taken from the root; outside it, answered with the root (a NAME)
  kTwo,         // path and path2, each taken from the root
  kLinkTarget,  // path2 the link, taken from the root; path its target, from the link's folder
};

// Where a request runs when it is handed off (see RequestPipeline).
enum class Lane : uint8_t {
  kReadWrite,        // on a read/write worker, alongside others
  kCommand,          // on the command worker, one at a time in arrival order
  kCommandAfterAll,  // likewise, once every earlier request has been answered (CLOSE)
};

// Everything the server knows about one kind of request. The rows are the requests it serves;
// a packet type without a row ends the session, an extended request without one is answered
// with code 8.
struct RequestKind {
  uint8_t type;
  const char* name;     // the packet type's name ("SSH_FXP_OPEN"), or the extension's
  Extension extension;  // for the rows of extended requests
  // Reads the fields after the id (INIT: after the type) into out; false when they run short.
  bool (*decode)(WireReader& r, PacketBody& body, Request& out);
  Paths paths;
  Lane lane;
  Packet (*execute)(Files& files, Request& req);
};

// The row of a packet type; null for a type that is not a request the server serves. The row
// of EXTENDED stands for every extended request until its name is read.
const RequestKind* FindKind(uint8_t type);

// The row of an extended request by its name; null for one the server does not serve.
const RequestKind* FindExtension(std::string_view name);

}  // namespace corvane::sftp
