#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "sftp/request.h"

namespace corvane::sftp {

// A file as the system knows it, whatever handle or name leads to it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// What an open handle tells the ordering: its file, and whether writes to it land at the end
// wherever the request says (APPEND), which makes every write to it touch the whole file.
struct HandleFile {
  FileId id;
  bool append = false;
};

// What one request may read or change of the files, so that requests that could see each
// other's effects run in the order they came, and the others may run at once. Most requests
// touch one file (or any); a copy-data reads one and writes another, so a footprint has two
// parts, the second unused (kNone) but for such requests.
struct Footprint {
  enum class Access : uint8_t { kNone, kRead, kWrite };
  struct Part {
    Access access = Access::kNone;
    bool anyFile = true;  // the file is not known: it may be any (a path, an unknown handle)
    FileId file;          // when !anyFile
    uint64_t begin = 0, end = std::numeric_limits<uint64_t>::max();  // bytes [begin, end)
  };
  Part first, second;
};

// The file an open handle names; nothing for a handle that is not open.
using HandleLookup = std::function<std::optional<HandleFile>(const std::string& handle)>;

// The footprint of a decoded request, its handle (if any) looked up in handles.
Footprint FootprintOf(const Request& req, const HandleLookup& handles);

// True when a and b must run one after the other: a part of one changes what a part of the
// other reads or changes, on a file they may share, in bytes they may share.
bool Conflict(const Footprint& a, const Footprint& b);

}  // namespace corvane::sftp
