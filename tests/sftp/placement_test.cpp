// Where a request goes, as a table: the kind, whether more requests wait to be read, and what
// is running, against the place.
#include "sftp/placement.h"

#include <string>

#include <gtest/gtest.h>

#include "sftp/kinds.h"
#include "sftp/protocol.h"

namespace corvane::sftp {
namespace {

using enum Where;

const char* Name(Where place) {
  switch (place) {
    case kConnectionThread: return "connection thread";
    case kSessionThread: return "session thread";
    case kCorkedRead: return "corked read";
    case kReadWriteWorker: return "read/write worker";
    case kCommandWorker: return "command worker";
    case kAfterConflicts: return "after conflicts";
    case kAfterAll: return "after all";
    case kNoWorker: return "no worker";
  }
  return "?";
}

// Occupancy fields a row sets, by name; the rest keep their defaults (nothing running).
enum Fact : unsigned {
  kNotIdle = 1 << 0,  // work in progress or replies held back (asked on the connection thread)
  kUnwritten = 1 << 1,
  kConflict = 1 << 2,  // implies kInFlight
  kInFlight = 1 << 3,
  kWaited = 1 << 4,
  kMissed = 1 << 5,
  kReadWriteFull = 1 << 6,
  kCommandBusy = 1 << 7,
  kStartFailed = 1 << 8,
  kStarted = 1 << 9,
};

Occupancy With(unsigned facts) {
  Occupancy o;
  o.pipelineIdle = (facts & kNotIdle) == 0;
  o.repliesUnwritten = (facts & kUnwritten) != 0;
  o.conflictInFlight = (facts & kConflict) != 0;
  o.anyInFlight = (facts & (kInFlight | kConflict)) != 0;
  o.waited = (facts & kWaited) != 0;
  o.cacheMissed = (facts & kMissed) != 0;
  o.readWriteAllBusy = (facts & kReadWriteFull) != 0;
  o.commandWorkerBusy = (facts & kCommandBusy) != 0;
  o.workerStartFailed = (facts & kStartFailed) != 0;
  o.workerStarted = (facts & kStarted) != 0;
  return o;
}

struct Row {
  int type;  // a packet type, or -1 on the connection thread (the request not read yet)
  bool moreWaiting;
  unsigned facts;
  Where place;
};

constexpr int kUnread = -1;

TEST(SftpPlacement, TableOfKindsWaitingAndOccupancy) {
  const Row rows[] = {
      // The connection thread takes a lone request while nothing is in progress.
      {kUnread, false, 0, kConnectionThread},
      {kUnread, true, 0, kSessionThread},
      {kUnread, false, kNotIdle, kSessionThread},
      {kUnread, false, kUnwritten, kSessionThread},

      // A READ tries the page cache first, more waiting or not, unless it must wait.
      {kFxpRead, true, 0, kCorkedRead},
      {kFxpRead, false, kReadWriteFull, kCorkedRead},
      {kFxpRead, true, kInFlight, kCorkedRead},
      {kFxpRead, true, kConflict, kAfterConflicts},
      // After a miss, or once it waited, it goes where a READ goes.
      {kFxpRead, true, kMissed, kReadWriteWorker},
      {kFxpRead, false, kMissed, kSessionThread},
      {kFxpRead, false, kWaited, kSessionThread},
      {kFxpRead, false, kWaited | kReadWriteFull, kReadWriteWorker},
      {kFxpWrite, true, 0, kReadWriteWorker},

      // Only READs try the cache.
      {kFxpWrite, false, 0, kSessionThread},
      {kFxpWrite, false, kInFlight, kSessionThread},
      {kFxpWrite, false, kReadWriteFull, kReadWriteWorker},
      {kFxpWrite, false, kCommandBusy, kSessionThread},
      {kFxpWrite, true, kConflict, kAfterConflicts},
      {kFxpStat, false, 0, kSessionThread},
      {kFxpStat, false, kCommandBusy, kCommandWorker},
      {kFxpStat, false, kReadWriteFull, kSessionThread},
      {kFxpStat, true, 0, kCommandWorker},
      {kFxpFsetstat, false, kConflict, kAfterConflicts},
      {kFxpMkdir, false, kInFlight, kSessionThread},

      // A CLOSE waits for every request in flight, conflicting or not; then it is a command.
      {kFxpClose, false, kInFlight, kAfterAll},
      {kFxpClose, true, kConflict, kAfterAll},
      {kFxpClose, false, kWaited, kSessionThread},
      {kFxpClose, true, kWaited, kCommandWorker},
      {kFxpClose, false, kCommandBusy, kCommandWorker},

      // A worker that would not start: the session thread, unless one of its kind runs.
      {kFxpWrite, true, kStartFailed, kNoWorker},
      {kFxpStat, true, kStartFailed, kNoWorker},
      {kFxpClose, false, kWaited | kCommandBusy | kStartFailed, kNoWorker},
      {kFxpWrite, true, kStartFailed | kStarted, kReadWriteWorker},
      {kFxpStat, false, kStartFailed | kStarted, kCommandWorker},
  };
  bool seen[8] = {};
  for (const Row& row : rows) {
    const RequestKind* kind = row.type == kUnread ? nullptr : FindKind(static_cast<uint8_t>(row.type));
    ASSERT_TRUE(row.type == kUnread || kind != nullptr);
    const Where got = PlaceOf(kind, row.moreWaiting, With(row.facts));
    EXPECT_EQ(got, row.place) << (kind ? kind->name : "unread") << " moreWaiting=" << row.moreWaiting
                              << " facts=" << row.facts << ": got " << Name(got) << ", want " << Name(row.place);
    seen[static_cast<size_t>(row.place)] = true;
  }
  for (size_t place = 0; place < 8; ++place) EXPECT_TRUE(seen[place]) << Name(static_cast<Where>(place));
}

// Extended requests take their place by their own rows: copy-data with the READs and WRITEs,
// the others as commands.
TEST(SftpPlacement, ExtendedRequestsGoByTheirOwnRow) {
  const RequestKind* copy = FindExtension(kExtCopyData);
  const RequestKind* fsync = FindExtension(kExtFsync);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(fsync, nullptr);
  EXPECT_EQ(PlaceOf(copy, true, Occupancy{}), kReadWriteWorker);
  EXPECT_EQ(PlaceOf(copy, false, With(kCommandBusy)), kSessionThread);
  EXPECT_EQ(PlaceOf(fsync, true, Occupancy{}), kCommandWorker);
  EXPECT_EQ(PlaceOf(fsync, false, With(kReadWriteFull)), kSessionThread);
}

}  // namespace
}  // namespace corvane::sftp
