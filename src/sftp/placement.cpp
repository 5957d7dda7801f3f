#include "sftp/placement.h"

#include "sftp/protocol.h"

namespace corvane::sftp {

namespace {

// Whether a request of this kind may be answered from the page cache on the session thread: a
// READ cannot wait for the disk there, and copying 32 KiB costs less than handing it over.
bool TriesCache(const RequestKind& kind) { return kind.type == kFxpRead; }

}  // namespace

Where PlaceOf(const RequestKind* kind, bool moreWaiting, const Occupancy& o) {
  // The connection's thread serves a client that sends one request at a time, with nothing
  // else in progress. Requests that come several at once (a pipelined transfer) go on the
  // session's thread, where workers can take them in parallel, as do those of a session with
  // work in progress or replies the client has not taken: that thread may wait.
  if (kind == nullptr) {
    return !moreWaiting && o.pipelineIdle && !o.repliesUnwritten ? Where::kConnectionThread : Where::kSessionThread;
  }
  const bool readWrite = kind->lane == Lane::kReadWrite;
  // A READ that need not wait for an earlier request tries the page cache first, even with more
  // requests waiting; once only, and not after it has waited.
  if (TriesCache(*kind) && !o.conflictInFlight && !o.waited && !o.cacheMissed) return Where::kCorkedRead;
  // Nothing is handed on or run while an earlier request it depends on is unanswered.
  if (kind->lane == Lane::kCommandAfterAll && o.anyInFlight) return Where::kAfterAll;
  if (o.conflictInFlight) return Where::kAfterConflicts;
  // Its turn has come. Without a worker of its kind nothing of its kind is queued or running,
  // so it may run on the session thread.
  if (o.workerStartFailed && !o.workerStarted) return Where::kNoWorker;
  // With no further request to read, the session thread has nothing else to do, and a hand-off
  // to a sleeping worker costs more than most requests: it runs the request, unless as many
  // READs and WRITEs as there may be workers run already, or, for a command, the command
  // worker runs or holds one (commands go one at a time in order). A worker is started only
  // after this thread declined the request.
  if (!moreWaiting && !o.workerStartFailed && !(readWrite ? o.readWriteAllBusy : o.commandWorkerBusy)) {
    return Where::kSessionThread;
  }
  return readWrite ? Where::kReadWriteWorker : Where::kCommandWorker;
}

}  // namespace corvane::sftp
