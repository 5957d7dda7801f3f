#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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
  kOneStat,     // path, taken from the root; a folder above the root is answered with the root's
                // attributes (clients STAT each folder from "/" down), anything else outside refused
  kTwo,         // path and path2, each taken from the root
  kLinkTarget,  // path2 the link, taken from the root; path its target, from the link's folder
};

// Where a request runs when it is handed off (see RequestPipeline).
enum class Lane : uint8_t {
  kReadWrite,        // on a read/write worker, alongside others
  kCommand,          // on the command worker, one at a time in arrival order
  kCommandAfterAll,  // likewise, once every earlier request has been answered (CLOSE)
};

// What a request does to files' bytes and attributes, which decides the requests it must not
// run alongside (see Footprint).
enum class Touches : uint8_t {
  kNothing,      // nothing another request could see: names, folders, links, the file system
  kReadsFile,    // looks at a whole file: its attributes, or that earlier writes to it are done
  kChangesFile,  // changes a whole file: its size, times or mode
  kListsFolder,  // reads the attributes of the files in a handle's folder: of any file
  kReadsBytes,   // reads the bytes [offset, offset + length) of a handle's file
  kWritesBytes,  // writes them (all of the file when it was opened to append)
  kCopiesBytes,  // reads bytes of a handle's file from offset for copyLength (0: to its end),
                 // and writes as many to handle2's file from offset2
  kOpens,        // OPEN: changes the file when it truncates it, otherwise nothing
};

// The class a request's latency is timed in (see core/metrics).
enum class Latency : uint8_t {
  kData,       // moves file bytes: READ, WRITE
  kDirectory,  // makes, lists or removes folders
  kMetadata,   // any other request
};

// What a transfer log records of a request (see TransferOf). An operation on what the request
// names: its path (Paths::kOne), its path and path2 (kTwo), the link path2 and its target path
// (kLinkTarget), or its handle's file (kNone).
enum class Logged : uint8_t {
  kNotLogged,
  kTransfer,  // CLOSE: the upload or download of its handle's file, which it ends
  kRemove,
  kRmdir,
  kMkdir,
  kRename,
  kSymlink,
  kSetstat,
};

// Everything the server knows about one kind of request. The rows are the requests it serves;
// a packet type without a row ends the session, an extended request without one is answered
// with code 8.
struct RequestKind {
  uint8_t type;
  const char* name;     // the packet type's name ("SSH_FXP_OPEN"), or the extension's
  Extension extension;  // for the rows of extended requests
  // What metrics count the requests under ("open", "posix_rename"); the extended requests not
  // counted apart share the EXTENDED row's "extended".
  const char* label;
  // Reads the fields after the id (INIT: after the type) into out; false when they run short.
  bool (*decode)(WireReader& r, PacketBody& body, Request& out);
  Paths paths;
  Lane lane;
  Touches touches;  // of the request's handle's file, or of any file when it names paths
  Latency latency;
  Logged logged;
  bool closesHandle;  // takes its handle out of the table: afterwards, its file cannot be found
  Packet (*execute)(Files& files, Request& req);
};

// Every row: the packet types', then the extended requests', then EXTENDED's.
std::span<const RequestKind> RequestKinds();
// The position of a row in RequestKinds().
size_t IndexOf(const RequestKind& kind);

// True when the file of a request's handle must be found before the request runs, as it may
// not be found after: a CLOSE takes it out of the table, and with a transfer log (logging) a
// record may name it.
bool NeedsFileFirst(const RequestKind& kind, bool logging);

// The row of a packet type; null for a type that is not a request the server serves. The row
// of EXTENDED stands for every extended request until its name is read.
const RequestKind* FindKind(uint8_t type);

// An extension announced in the VERSION reply, with its version.
struct Announcement {
  const char* name;
  const char* version;
};
std::span<const Announcement> Announcements();

// The row of an extended request by its name; null for one the server does not serve.
const RequestKind* FindExtension(std::string_view name);

}  // namespace corvane::sftp
