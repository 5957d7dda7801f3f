/*
 * Queues whole packets for the connection thread and holds writers back by the bytes on their way.
 * Write raises queuedBytes_, Take moves packets out without lowering it, and Sent lowers it and
 * wakes writers, so bytes taken but not yet sent still count against the limit.
 */
#include "ssh/pipe_outbound.h"

namespace corvane::ssh {

Error PipeOutbound::Write(std::vector<uint8_t>&& bytes) {
  if (bytes.empty()) return Error();
  bool wake;
  {
    std::unique_lock lock(mu_);
    // The limit is checked before the packet is added, so a queue one byte below kLimit still
    // takes a whole packet and ends above it.
    if (!error_ && !servingHere_ && queuedBytes_ >= kLimit) {
      ++writersWaiting_;
      writable_.wait(lock, [&] { return queuedBytes_ < kLimit || error_; });
      --writersWaiting_;
    }
    if (error_) return error_;
    // Must be read before the push, after which the queue is never empty.
    wake = queue_.empty() && !servingHere_;
    queuedBytes_ += bytes.size();
    queue_.push_back(std::move(bytes));
    hasQueued_.store(true, std::memory_order_release);
  }
  // The connection thread takes the whole queue at once, so one wake-up per batch suffices.
  if (wake) waker_.Wake();
  return Error();
}

void PipeOutbound::ServeHere(bool here) {
  std::lock_guard lock(mu_);
  servingHere_ = here;
}

bool PipeOutbound::HasRoom() {
  std::lock_guard lock(mu_);
  return queuedBytes_ < kLimit;
}

void PipeOutbound::Take(std::deque<std::vector<uint8_t>>& into) {
  std::lock_guard lock(mu_);
  for (auto& packet : queue_) into.push_back(std::move(packet));
  queue_.clear();
  hasQueued_.store(false, std::memory_order_relaxed);
}

void PipeOutbound::Sent(size_t bytes) {
  std::lock_guard lock(mu_);
  // The count is unsigned, so the caller must not report more bytes than it took.
  queuedBytes_ -= bytes;
  if (writersWaiting_ > 0 && queuedBytes_ < kLimit) writable_.notify_all();
}

bool PipeOutbound::AllSent() {
  std::lock_guard lock(mu_);
  return queuedBytes_ == 0;
}

void PipeOutbound::Fail(const Error& err) {
  std::lock_guard lock(mu_);
  if (!error_) error_ = err;
  writable_.notify_all();
}

}  // namespace corvane::ssh
