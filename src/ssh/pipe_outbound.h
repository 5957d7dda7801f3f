#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/session_budget.h"
#include "ssh/waker.h"

namespace corvane::ssh {

// The outbound half of a StreamPipe: packets the task writes are queued by ownership for the
// connection thread, which hands them to the transport; writers wait while too many bytes are
// queued.
class PipeOutbound {
 public:
  static constexpr size_t kLimit = session_budget::kPipeOutbound;

  explicit PipeOutbound(Waker& waker) : waker_(waker) {}

  // Task side: see ChannelStream.
  Error Write(std::vector<uint8_t>&& bytes);

  // Connection side. While ServeHere is set, the connection thread itself serves the stream:
  // writes never wait for room and wake nobody.
  void ServeHere(bool here);
  // True when fewer bytes are queued than writes wait at.
  bool HasRoom();
  // True when packets may be queued (a hint read without the lock).
  bool HasQueued() const { return hasQueued_.load(std::memory_order_acquire); }
  // Moves the queued packets to the end of into.
  void Take(std::deque<std::vector<uint8_t>>& into);
  // bytes of the packets taken went to the transport (or were dropped).
  void Sent(size_t bytes);
  // True when every byte written so far went to the transport.
  bool AllSent();
  // Writes fail with err (or the failure set before).
  void Fail(const Error& err);

 private:
  Waker& waker_;
  std::mutex mu_;
  std::condition_variable writable_;
  std::vector<std::vector<uint8_t>> queue_;
  std::atomic<bool> hasQueued_ = false;
  size_t queuedBytes_ = 0;  // written and not yet Sent
  int writersWaiting_ = 0;
  bool servingHere_ = false;
  Error error_;  // set: writes fail
};

}  // namespace corvane::ssh
