#pragma once

#include <cstdint>

#include "sftp/kinds.h"

namespace corvane::sftp {

// Where a request runs, or what it waits for before it runs anywhere (see RequestPipeline).
enum class Where : uint8_t {
  kConnectionThread,  // on the thread that owns the connection, which must not wait
  kSessionThread,     // on the thread that read it (for the connection thread: leave it to that one)
  kCorkedRead,        // a READ answered from the page cache on the session thread, its reply held
                      // back to go out with the next ones
  kReadWriteWorker,   // on one of the read/write workers, alongside others
  kCommandWorker,     // on the command worker, one at a time in arrival order
  kAfterConflicts,    // nowhere yet: it waits until no request it conflicts with is in flight
  kAfterAll,          // nowhere yet: a CLOSE waits until every earlier request is answered
  kNoWorker,          // on the session thread, as no worker of its kind could be started
};

// What is running, and what has been tried for the request, as far as its place depends on it.
// Requests "in flight" are those handed to workers and not yet answered.
struct Occupancy {
  // Asked by the connection's thread before it reads the request: of the session as a whole.
  bool pipelineIdle = true;       // nothing in flight and no reply held back
  bool repliesUnwritten = false;  // replies handed to the controller and not yet written

  // Asked by the session thread for the request it has read.
  bool conflictInFlight = false;   // a request in flight conflicts with it (see Footprint)
  bool anyInFlight = false;        // any request is in flight
  bool waited = false;             // it has waited for its turn (kAfterConflicts, kAfterAll)
  bool cacheMissed = false;        // tried against the page cache (kCorkedRead): not all there
  bool readWriteAllBusy = false;   // every read/write worker there may be is running a request
  bool commandWorkerBusy = false;  // the command worker runs a request or has some queued
  bool workerStartFailed = false;  // a worker of its kind was needed and could not be started
  bool workerStarted = false;      // a worker of its kind runs
};

// The place of a request of this kind. kind: null on the connection's thread, which decides
// before reading the request whether to read it at all. moreWaiting: further requests are known
// to be waiting to be read (on the connection's thread: one has been served already). Submit asks
// again after each wait and after each place it could not carry out (a cache miss, a worker that
// would not start), with what it learned set in occupancy.
Where PlaceOf(const RequestKind* kind, bool moreWaiting, const Occupancy& occupancy);

}  // namespace corvane::sftp
