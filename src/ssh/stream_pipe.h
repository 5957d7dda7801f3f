#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/session_budget.h"
#include "ssh/byte_ring.h"
#include "ssh/channel.h"
#include "ssh/waker.h"

namespace corvane::ssh {

// The ChannelStream between a channel task's thread and the connection thread. Inbound bytes
// wait in a bounded ring: when it is full the connection thread leaves the rest with libssh,
// whose channel window then stops growing, so a fast client is slowed down rather than
// buffered without limit. Outbound packets are queued by ownership and written by the
// connection thread; writers wait while too many bytes are queued.
class StreamPipe final : public ChannelStream {
 public:
  static constexpr size_t kInboundLimit = 256 * 1024;
  static constexpr size_t kOutboundLimit = session_budget::kPipeOutbound;

  explicit StreamPipe(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}

  // Task side.
  Result<size_t> Read(std::span<uint8_t> out) override;
  Error Write(std::vector<uint8_t>&& bytes) override;
  Result<size_t> ReadAvailable(std::span<uint8_t> out) override;
  bool WaitReadable(std::chrono::milliseconds quiet) override;
  Error Close() override;

  // Connection side. Feed takes as much of data as fits and returns how much; when it could
  // not take everything, the read that makes room wakes the connection thread. The reader is
  // woken by Publish, so that a burst of small socket reads costs it one wake-up.
  size_t Feed(std::span<const uint8_t> data);
  void Publish();
  size_t InboundSpace();
  // The peer sent end-of-data: reads return 0 once the ring is empty.
  void FeedEnd();
  // True when a read would not wait: bytes, end-of-data or a failure.
  bool Readable();
  // The task rests: frees the inbound buffer if it is empty.
  void Rest();
  // While set, the connection thread itself serves the stream: writes never wait for room and
  // wake nobody.
  void ServeHere(bool here);
  // True when fewer bytes are queued than writes wait at.
  bool HasRoom();
  // True when packets may be queued (a hint read without the lock).
  bool HasOutbound() const { return hasOutbound_.load(std::memory_order_acquire); }
  // Moves the queued packets to the end of into.
  void TakeOutbound(std::deque<std::vector<uint8_t>>& into);
  // bytes of the queued packets went to the transport (or were dropped).
  void Sent(size_t bytes);
  // True when every byte written so far went to the transport.
  bool OutboundDone();
  // The channel can carry no more data: writes fail with err.
  void StopWrites(const Error& err);
  // The connection ended: reads and writes fail with err.
  void Fail(const Error& err);

 private:
  std::shared_ptr<Waker> waker_;
  std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  ByteRing inbound_{kInboundLimit};
  bool inboundEnded_ = false;
  bool starved_ = false;  // the connection left bytes with libssh for want of room
  bool readerWaiting_ = false;
  bool unpublished_ = false;  // fed bytes the waiting reader has not been told about
  bool readableLocked() const { return inbound_.Size() > 0 || inboundEnded_ || readError_; }
  // Moves inbound bytes to out under lock, which it releases.
  size_t pop(std::unique_lock<std::mutex>& lock, std::span<uint8_t> out);
  std::vector<std::vector<uint8_t>> outbound_;
  std::atomic<bool> hasOutbound_ = false;
  size_t queuedBytes_ = 0;  // written and not yet Sent
  int writersWaiting_ = 0;
  bool servingHere_ = false;
  Error readError_;   // set: reads fail
  Error writeError_;  // set: writes fail
};

}  // namespace corvane::ssh
