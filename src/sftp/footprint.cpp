#include "sftp/footprint.h"

#include <algorithm>

#include "sftp/kinds.h"
#include "sftp/protocol.h"

namespace corvane::sftp {

namespace {

using enum Footprint::Access;

// The part of handle's file from offset for length bytes (all of it when the file is opened to
// append and access writes); any file for a handle that is not open, which may be the one that
// an OPEN in progress is making.
Footprint::Part OfHandle(const HandleLookup& handles, const std::string& handle, Footprint::Access access,
                         bool bytes, uint64_t offset, uint64_t length) {
  Footprint::Part part;
  part.access = access;
  std::optional<HandleFile> file = handles(handle);
  if (!file) return part;
  part.anyFile = false;
  part.file = file->id;
  if (bytes && !(file->append && access == kWrite)) {
    part.begin = offset;
    part.end = offset + std::min(length, std::numeric_limits<uint64_t>::max() - offset);
  }
  return part;
}

bool PartsConflict(const Footprint::Part& a, const Footprint::Part& b) {
  if (a.access == kNone || b.access == kNone) return false;
  if (a.access == kRead && b.access == kRead) return false;
  if (!a.anyFile && !b.anyFile && a.file != b.file) return false;
  return a.begin < b.end && b.begin < a.end;
}

}  // namespace

Footprint FootprintOf(const Request& req, const HandleLookup& handles) {
  Footprint fp;
  Footprint::Part& part = fp.first;
  const Touches touches = req.kind->touches;
  switch (touches) {
    case Touches::kNothing: return fp;
    // Only a truncating OPEN changes a file that earlier requests may be using.
    case Touches::kOpens: part.access = (req.pflags & kOpenTrunc) != 0 ? kWrite : kNone; return fp;
    case Touches::kListsFolder: part.access = kRead; return fp;
    case Touches::kCopiesBytes: {
      // A length of 0 copies up to the end of the file read from, whatever its end then is.
      const uint64_t length = req.copyLength == 0 ? std::numeric_limits<uint64_t>::max() : req.copyLength;
      fp.first = OfHandle(handles, req.handle, kRead, true, req.offset, length);
      fp.second = OfHandle(handles, req.handle2, kWrite, true, req.offset2, length);
      return fp;
    }
    case Touches::kReadsFile:
    case Touches::kReadsBytes: part.access = kRead; break;
    case Touches::kChangesFile:
    case Touches::kWritesBytes: part.access = kWrite; break;
  }
  if (req.kind->paths != Paths::kNone) return fp;  // a path may lead to any file
  const bool bytes = touches == Touches::kReadsBytes || touches == Touches::kWritesBytes;
  part = OfHandle(handles, req.handle, part.access, bytes, req.offset, req.length);
  return fp;
}

bool Conflict(const Footprint& a, const Footprint& b) {
  return PartsConflict(a.first, b.first) || PartsConflict(a.first, b.second) || PartsConflict(a.second, b.first) ||
         PartsConflict(a.second, b.second);
}

}  // namespace corvane::sftp
