#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "ssh/byte_ring.h"
#include "ssh/waker.h"

namespace corvane::ssh {

// The inbound half of a StreamPipe: bytes from the peer wait in a bounded ring for the task's
// reader. When it is full the connection thread leaves the rest with libssh, whose channel
// window then stops growing, so a fast client is slowed down rather than buffered without limit.
class PipeInbound {
 public:
  static constexpr size_t kLimit = 256 * 1024;

  explicit PipeInbound(Waker& waker) : waker_(waker) {}

  // Task side: see ChannelStream. Read waits until least bytes (at most out.size() and the
  // ring's limit) are there, or end-of-data or a failure.
  Result<size_t> Read(std::span<uint8_t> out, size_t least);
  Result<size_t> ReadAvailable(std::span<uint8_t> out);
  bool WaitReadable(std::chrono::milliseconds quiet);

  // Connection side. Feed takes as much of data as fits and returns how much; when it could
  // not take everything, the read that makes room wakes the connection thread. The reader is
  // woken by Publish, so that a burst of small socket reads costs it one wake-up.
  size_t Feed(std::span<const uint8_t> data);
  void Publish();
  size_t Space();
  // The peer sent end-of-data: reads return 0 once the ring is empty.
  void End();
  // True when a read would not wait: bytes, end-of-data or a failure.
  bool Readable();
  // Frees the ring's buffer if it is empty, for a task that rests.
  void Shrink();
  // Reads fail with err (or the failure set before).
  void Fail(const Error& err);

 private:
  bool readableLocked() const { return ring_.Size() > 0 || ended_ || error_; }
  bool enoughLocked() const { return ring_.Size() >= wanted_ || ended_ || error_; }
  // Moves bytes to out under lock, which it releases.
  size_t pop(std::unique_lock<std::mutex>& lock, std::span<uint8_t> out);

  Waker& waker_;
  std::mutex mu_;
  std::condition_variable readable_;
  ByteRing ring_{kLimit};
  bool ended_ = false;
  bool starved_ = false;  // the connection left bytes with libssh for want of room
  bool readerWaiting_ = false;
  size_t wanted_ = 1;          // what the waiting reader needs before it is woken
  bool unpublished_ = false;  // fed bytes the waiting reader has not been told about
  Error error_;               // set: reads fail
};

}  // namespace corvane::ssh
