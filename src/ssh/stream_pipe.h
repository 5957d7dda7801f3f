#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ssh/channel.h"
#include "ssh/pipe_inbound.h"
#include "ssh/pipe_outbound.h"
#include "ssh/waker.h"

namespace corvane::ssh {

// The ChannelStream between a channel task's thread and the connection thread: an inbound and
// an outbound half, each with a lock of its own, so that the reader, the writers and the
// connection thread meet only where they share a direction.
class StreamPipe final : public ChannelStream {
 public:
  static constexpr size_t kInboundLimit = PipeInbound::kLimit;
  static constexpr size_t kOutboundLimit = PipeOutbound::kLimit;

  explicit StreamPipe(std::shared_ptr<Waker> waker)
      : waker_(std::move(waker)), inbound_(*waker_), outbound_(*waker_) {}

  // Task side.
  Result<size_t> Read(std::span<uint8_t> out) override { return inbound_.Read(out, 1); }
  Result<size_t> ReadAtLeast(std::span<uint8_t> out, size_t least) override { return inbound_.Read(out, least); }
  Error Write(std::vector<uint8_t>&& bytes) override { return outbound_.Write(std::move(bytes)); }
  Result<size_t> ReadAvailable(std::span<uint8_t> out) override { return inbound_.ReadAvailable(out); }
  bool WaitReadable(std::chrono::milliseconds quiet) override { return inbound_.WaitReadable(quiet); }
  Error Close() override;

  // Connection side.
  PipeInbound& In() { return inbound_; }
  PipeOutbound& Out() { return outbound_; }
  // The connection ended: reads and writes fail with err.
  void Fail(const Error& err);

 private:
  std::shared_ptr<Waker> waker_;
  PipeInbound inbound_;
  PipeOutbound outbound_;
};

}  // namespace corvane::ssh
