#include "sftp/footprint.h"

#include <algorithm>

#include "sftp/kinds.h"
#include "sftp/protocol.h"

namespace corvane::sftp {

Footprint FootprintOf(const Request& req, const HandleLookup& handles) {
  using enum Footprint::Access;
  Footprint fp;
  const Touches touches = req.kind->touches;
  switch (touches) {
    case Touches::kNothing: return fp;
    // Only a truncating OPEN changes a file that earlier requests may be using.
    case Touches::kOpens: fp.access = (req.pflags & kOpenTrunc) != 0 ? kWrite : kNone; return fp;
    case Touches::kListsFolder: fp.access = kRead; return fp;
    case Touches::kReadsFile:
    case Touches::kReadsBytes: fp.access = kRead; break;
    case Touches::kChangesFile:
    case Touches::kWritesBytes: fp.access = kWrite; break;
  }
  if (req.kind->paths != Paths::kNone) return fp;  // a path may lead to any file
  // A handle that is not open may be the one that an OPEN in progress is making.
  std::optional<HandleFile> file = handles(req.handle);
  if (!file) return fp;
  fp.anyFile = false;
  fp.file = file->id;
  const bool bytes = touches == Touches::kReadsBytes || touches == Touches::kWritesBytes;
  if (bytes && !(file->append && fp.access == kWrite)) {
    fp.begin = req.offset;
    fp.end = req.offset + std::min<uint64_t>(req.length, std::numeric_limits<uint64_t>::max() - req.offset);
  }
  return fp;
}

bool Conflict(const Footprint& a, const Footprint& b) {
  using enum Footprint::Access;
  if (a.access == kNone || b.access == kNone) return false;
  if (a.access == kRead && b.access == kRead) return false;
  if (!a.anyFile && !b.anyFile && a.file != b.file) return false;
  return a.begin < b.end && b.begin < a.end;
}

}  // namespace corvane::sftp
