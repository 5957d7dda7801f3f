#include "sftp/ordering.h"

#include <algorithm>

#include "sftp/kinds.h"
#include "sftp/placement.h"
#include "sftp/protocol.h"
#include "system/thread/thread.h"

namespace corvane::sftp {

void ReplyController::Deliver(uint32_t order, Packet reply) {
  std::unique_lock lock(mu_);
  Hold(order, std::move(reply));
  Release(lock);
}

void ReplyController::DeliverAll(std::vector<std::pair<uint32_t, Packet>>& replies) {
  std::unique_lock lock(mu_);
  for (auto& [order, reply] : replies) Hold(order, std::move(reply));
  replies.clear();
  Release(lock);
}

void ReplyController::Hold(uint32_t order, Packet reply) {
  auto at = std::upper_bound(held_.begin(), held_.end(), order,
                             [](uint32_t o, const std::pair<uint32_t, Packet>& item) { return o < item.first; });
  unwritten_.store(unwritten_.load(std::memory_order_relaxed) + reply.size(), std::memory_order_relaxed);
  held_.emplace(at, order, std::move(reply));
}

void ReplyController::WaitForRoom() {
  std::unique_lock lock(mu_);
  room_.wait(lock, [this] { return unwritten_.load(std::memory_order_relaxed) < limit_; });
}

void ReplyController::Release(std::unique_lock<std::mutex>& lock) {
  if (releasing_) return;  // the releasing thread picks them up
  releasing_ = true;
  std::vector<Packet> batch;
  for (;;) {
    size_t n = 0, bytes = 0;
    while (n < held_.size() && held_[n].first == next_) {
      bytes += held_[n].second.size();
      batch.push_back(std::move(held_[n].second));
      ++n;
      ++next_;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(n));
    if (batch.empty()) {
      releasing_ = false;
      return;
    }
    lock.unlock();
    {
      std::lock_guard write(writeMu_);
      (void)stream_.WritePackets(batch);
    }
    batch.clear();
    lock.lock();
    const size_t before = unwritten_.load(std::memory_order_relaxed);
    unwritten_.store(before - bytes, std::memory_order_relaxed);
    if (before >= limit_ && before - bytes < limit_) room_.notify_all();
  }
}

Error ReplyController::WriteNow(Packet reply) {
  std::lock_guard lock(writeMu_);
  return stream_.WritePacket(std::move(reply));
}

RequestPipeline::RequestPipeline(ReplyController& replies, Execute execute, TryCached tryCached, Locate locate)
    : replies_(replies), execute_(std::move(execute)), tryCached_(std::move(tryCached)), locate_(std::move(locate)) {}

RequestPipeline::~RequestPipeline() { Finish(); }

void RequestPipeline::Submit(Request req, bool moreWaiting) {
  if (corkedBytes_ + replies_.Unwritten() >= replies_.Limit()) {
    Uncork();
    replies_.WaitForRoom();
  }
  const Footprint fp = locate_(req);
  const bool readWrite = req.kind->lane == Lane::kReadWrite;
  Worker& worker = readWrite ? readWrite_ : commands_;
  Occupancy now;
  now.anyInFlight = working_.load(std::memory_order_acquire) != 0;
  now.conflictInFlight = now.anyInFlight && Blocked(fp);
  // The workers are looked at once the request's turn has come, and only when this thread could
  // run it: a READ answered from the cache needs nothing of them, one that waited sees them as
  // they are after the wait, and a request with more behind it goes to a worker anyway.
  bool workersSeen = false;
  for (;;) {
    const Where place = PlaceOf(req.kind, moreWaiting, now);
    if (place == Where::kCorkedRead) {
      if (std::optional<Packet> reply = tryCached_(req)) {
        corkedBytes_ += reply->size();
        corked_.emplace_back(req.order, std::move(*reply));
        if (!moreWaiting || corkedBytes_ >= session_budget::kCork) Uncork();
        return;
      }
      now.cacheMissed = true;
      continue;
    }
    // Nothing is held back while this thread may wait or run a request.
    Uncork();
    if (place == Where::kAfterConflicts || place == Where::kAfterAll) {
      WaitForTurn(fp, place == Where::kAfterAll);
      now.waited = true;
      now.conflictInFlight = false;
      now.anyInFlight = working_.load(std::memory_order_acquire) != 0;
      continue;
    }
    if (!workersSeen && !moreWaiting) {
      workersSeen = true;
      if (readWrite) {
        now.readWriteAllBusy = !worker.queue.AnyIdle();
      } else {
        now.commandWorkerBusy = !worker.queue.Quiet();
      }
      continue;
    }
    if (place == Where::kReadWriteWorker || place == Where::kCommandWorker) {
      if (!now.workerStartFailed && worker.queue.WantsConsumer() && !StartWorker(worker)) {
        now.workerStartFailed = true;
        now.workerStarted = worker.queue.Started() > 0;
        continue;
      }
      Handed(req.order, fp);
      worker.queue.Push(std::move(req));
      return;
    }
    // kSessionThread or kNoWorker (kConnectionThread is never the place of a request read).
    RunHere(req);
    return;
  }
}

bool RequestPipeline::Blocked(const Footprint& fp) {
  if (working_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(flightMu_);
  return std::any_of(flight_.begin(), flight_.end(), [&](const auto& item) { return Conflict(fp, item.second); });
}

void RequestPipeline::WaitForTurn(const Footprint& fp, bool afterAll) {
  if (working_.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(flightMu_);
  answered_.wait(lock, [&] {
    if (afterAll) return flight_.empty();
    return std::none_of(flight_.begin(), flight_.end(), [&](const auto& item) { return Conflict(fp, item.second); });
  });
}

void RequestPipeline::Handed(uint32_t order, const Footprint& fp) {
  std::lock_guard lock(flightMu_);
  flight_.emplace_back(order, fp);
  working_.store(static_cast<uint32_t>(flight_.size()), std::memory_order_release);
}

void RequestPipeline::Answered(uint32_t order) {
  {
    std::lock_guard lock(flightMu_);
    auto it = std::find_if(flight_.begin(), flight_.end(), [&](const auto& item) { return item.first == order; });
    if (it != flight_.end()) flight_.erase(it);
    working_.store(static_cast<uint32_t>(flight_.size()), std::memory_order_release);
  }
  answered_.notify_all();
}

void RequestPipeline::RunHere(Request& req) {
  const uint32_t order = req.order;
  Packet reply = execute_(req);
  if (reply.empty()) {
    HandOn(req);
    return;
  }
  replies_.Deliver(order, std::move(reply));
}

void RequestPipeline::HandOn(Request& req) {
  Worker& worker = readWrite_;
  if (worker.queue.WantsConsumer() && !StartWorker(worker) && worker.queue.Started() == 0) {
    // No worker can take it: it goes on here to its end.
    Packet reply;
    while (reply.empty()) reply = execute_(req);
    replies_.Deliver(req.order, std::move(reply));
    return;
  }
  Handed(req.order, locate_(req));
  worker.queue.Push(std::move(req));
}

bool RequestPipeline::StartWorker(Worker& worker) {
  const size_t consumer = worker.queue.NextConsumer();
  Result<std::thread> t =
      system::thread::Start("sftp worker", [this, &queue = worker.queue, consumer] { Work(queue, consumer); });
  if (!t.Ok()) return false;
  worker.queue.AddConsumer();
  worker.threads.push_back(std::move(t).Value());
  return true;
}

void RequestPipeline::Uncork() {
  if (corked_.empty()) return;
  replies_.DeliverAll(corked_);
  corkedBytes_ = 0;
}

void RequestPipeline::Finish() {
  Uncork();
  for (Worker* worker : {&readWrite_, &commands_}) {
    worker->queue.Close();
    for (std::thread& t : worker->threads) t.join();
    worker->threads.clear();
    worker->queue.Reset();
  }
}

void RequestPipeline::Work(WorkQueue<Request>& queue, size_t consumer) {
  while (std::optional<Request> req = queue.Pop(consumer)) {
    const uint32_t order = req->order;
    Packet reply = execute_(*req);
    // A request done in slices lets the requests queued behind it go first between slices.
    while (reply.empty() && !queue.Waiting()) reply = execute_(*req);
    if (reply.empty()) {
      queue.Requeue(std::move(*req));
      continue;
    }
    req.reset();  // free a WRITE's data before a possibly long write of the reply
    // Counted as answered once executed: a later request then no longer waits for the write of
    // this reply, which the client may already have seen when it sent that request.
    Answered(order);
    replies_.Deliver(order, std::move(reply));
  }
}

}  // namespace corvane::sftp
