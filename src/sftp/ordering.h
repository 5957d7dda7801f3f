#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/session_budget.h"
#include "sftp/footprint.h"
#include "sftp/request.h"
#include "sftp/stream.h"
#include "sftp/work_queue.h"

namespace corvane::sftp {

// Writes replies to the stream strictly in request order. A reply that arrives before the
// replies of earlier requests is held back; the thread that hands in the reply the others wait
// for writes it and every held reply that can follow it. The controller thus needs no thread
// of its own, and a reply reaches the stream without another thread hand-off.
//
// Replies handed in and not yet written take memory however slowly the client reads; the
// controller counts their bytes so that whoever produces replies can stop at a bound
// (WaitForRoom) instead of queueing them without end.
class ReplyController {
 public:
  // Bytes of unwritten replies at which WaitForRoom waits, by default: 32 READ replies, enough
  // to keep the stream busy while the client catches up.
  static constexpr size_t kDefaultLimit = session_budget::kReplies;

  explicit ReplyController(Stream& stream, size_t limit = kDefaultLimit) : stream_(stream), limit_(limit) {}

  // Hands in the reply to the request with this order number (every number from 1 up exactly
  // once). Write failures are ignored: the session ends when the next read fails.
  void Deliver(uint32_t order, Packet reply);
  // Hands in several replies at once; those that can be written go out in one batch. Empties
  // replies.
  void DeliverAll(std::vector<std::pair<uint32_t, Packet>>& replies);

  // Writes a reply outside the ordering, for a request that never enters it.
  Error WriteNow(Packet reply);

  // Bytes of the replies handed in and not yet written (or dropped on a failed write).
  size_t Unwritten() const { return unwritten_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }
  // Returns once fewer than Limit() bytes are unwritten. Replies are written without the
  // caller's help, so a caller that has handed in all it produced cannot wait for itself.
  void WaitForRoom();

 private:
  void Hold(uint32_t order, Packet reply);
  // Writes every held reply that is next in order, unless another thread is already at it.
  void Release(std::unique_lock<std::mutex>& lock);

  Stream& stream_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable room_;                   // unwritten_ fell below limit_
  uint32_t next_ = 1;                              // order number of the next reply to write
  std::vector<std::pair<uint32_t, Packet>> held_;  // sorted by order number
  std::atomic<size_t> unwritten_{0};               // bytes held or being written; changed under mu_
  bool releasing_ = false;                         // a thread is writing released replies
  std::mutex writeMu_;                             // one write at a time
};

// Runs a session's requests, in parallel where no client could tell, in order otherwise. Submit
// is the distributor: it runs on the serving loop's thread. Where a request goes is PlaceOf's
// rule (placement.h), which Submit asks and carries out.
//
// The results are as if each request ran alone, in the order received: a request does not start
// while an earlier one that it conflicts with (see Footprint) is still running or queued. So
// READs and WRITEs of one file run at once unless their bytes overlap and one of them writes, and
// a request that looks at or changes a whole file (FSTAT, FSETSTAT, STAT or SETSTAT of a path,
// REMOVE, RENAME, a truncating OPEN) waits for the earlier WRITEs that may be to it, and the later
// READs and WRITEs wait for it in turn. Submit does that waiting, so what a later request may
// depend on is always settled before it is handed on.
//
// A request whose turn has come runs on the submitting thread itself, whatever its kind, when no
// further request is waiting to be read: the thread has nothing else to do until the next one
// arrives, and a hand-off to a sleeping worker costs more than most requests. Its turn has come
// when, for a READ or WRITE, fewer than eight run; for any other request, when no other such
// request is queued or running.
//
// What would hold up the requests waiting behind it is handed off instead: READs and WRITEs to
// up to eight read/write workers, in parallel; every other request to one command worker, one
// at a time in arrival order. Workers are started when first needed, so an idle session has
// none; Finish ends them. When the system cannot start a worker, the request runs on the
// submitting thread instead. A CLOSE waits until every earlier request has been answered, so it
// never closes a file under an earlier request.
//
// A request done in slices (a copy-data: see ExecuteRequest) holds a thread for one slice at a
// time: a worker lets the requests queued for it go first between its slices, and the
// submitting thread runs one slice at most before it hands the rest to a worker. It stays in
// flight, with its footprint, until its last slice is done.
//
// A READ whose bytes are all in the page cache is run by the submitting thread even while
// further requests wait, unless it must wait for an earlier request: it cannot wait for the
// disk, and copying 32 KiB costs less than handing it over. While further requests wait to be
// read, the replies of such reads are held back (up to 256 KiB) and go out together, so that the
// client is woken once for several of them.
//
// Replies that the client does not take stop Submit before it runs or passes on a further
// request, once the unwritten ones (held back here included) reach the controller's limit:
// the serving loop then reads no more requests, and the transport's flow control reaches the
// client. A session's replies thus stay within that limit plus the replies of the requests
// already passed on, which the queues bound.
class RequestPipeline {
 public:
  // Executes one request on a worker thread and returns its reply.
  using Execute = std::function<Packet(Request&)>;
  // Executes a READ only if it cannot wait for the disk; returns nothing otherwise.
  using TryCached = std::function<std::optional<Packet>(Request&)>;
  // What a request may read or change, as it stands when the request is submitted.
  using Locate = std::function<Footprint(const Request&)>;

  RequestPipeline(ReplyController& replies, Execute execute, TryCached tryCached, Locate locate);
  ~RequestPipeline();
  RequestPipeline(const RequestPipeline&) = delete;
  RequestPipeline& operator=(const RequestPipeline&) = delete;

  // Runs a request, its order number set, here or on its worker; waits while the replies not
  // yet written are at the controller's limit, while an earlier request it conflicts with runs
  // or is queued, while that worker's queue is full, and for a CLOSE until all requests before
  // it are answered. moreWaiting: further requests are known
  // to be waiting, so only a cached READ runs on this thread (or any request whose worker cannot
  // be started).
  void Submit(Request req, bool moreWaiting);

  // True when every request submitted has been answered and no reply is held back.
  bool Idle() const { return working_.load(std::memory_order_acquire) == 0 && corked_.empty(); }
  // True when workers have been started since the last Finish.
  bool HasWorkers() const { return !readWrite_.threads.empty() || !commands_.threads.empty(); }
  // Runs a request here, now, whatever its kind: only while Idle. A request done in slices
  // (copy-data) has one slice done here and the rest handed to a read/write worker, so that the
  // thread is held for one slice at most.
  void RunHere(Request& req);

  // Returns once every request submitted has been answered and every worker has ended. Submit
  // may be called again afterwards; workers are started again as they are needed.
  void Finish();

 private:
  // A kind of worker: its queue and the threads started for it.
  struct Worker {
    Worker(size_t capacity, size_t workers) : queue(capacity, workers) {}
    WorkQueue<Request> queue;
    std::vector<std::thread> threads;
  };

  // Hands a request that has done a part of its work to a read/write worker for the rest.
  void HandOn(Request& req);
  // Starts one more worker of this kind; false when the system cannot.
  bool StartWorker(Worker& worker);
  void Work(WorkQueue<Request>& queue, size_t consumer);
  // Hands the replies held back to the controller.
  void Uncork();
  // True when a request handed on and not yet answered conflicts with fp.
  bool Blocked(const Footprint& fp);
  // Returns once the request's turn has come: nothing handed on conflicts with fp (afterAll:
  // nothing handed on is unanswered).
  void WaitForTurn(const Footprint& fp, bool afterAll);
  // Counts a request as handed on, or as answered.
  void Handed(uint32_t order, const Footprint& fp);
  void Answered(uint32_t order);

  static constexpr size_t kReadWriteWorkers = 8;
  static constexpr size_t kQueueCapacity = 8;

  ReplyController& replies_;
  Execute execute_;
  TryCached tryCached_;
  Locate locate_;
  Worker readWrite_{kQueueCapacity, kReadWriteWorkers};
  Worker commands_{kQueueCapacity, 1};
  std::mutex flightMu_;
  std::condition_variable answered_;                 // a request left flight_
  std::vector<std::pair<uint32_t, Footprint>> flight_;  // handed to workers, not yet answered
  std::atomic<uint32_t> working_{0};                 // flight_.size(), read without the lock
  // Replies of READs run on the submitting thread, not yet handed to the controller; only
  // that thread touches them.
  std::vector<std::pair<uint32_t, Packet>> corked_;
  size_t corkedBytes_ = 0;
};

}  // namespace corvane::sftp
