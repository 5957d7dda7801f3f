#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace corvane::ssh {

// The data of one channel as a byte stream for a task running on a thread other than the
// connection's. Read is meant for one reading thread; Write may be called from any thread but
// the writes of several threads are only ordered by their calls.
class ChannelStream {
 public:
  virtual ~ChannelStream() = default;

  // Waits for channel data and copies between 1 and out.size() bytes; 0 once the peer sent
  // end-of-data (or closed the channel) and everything before it was read. An error once the
  // stream was closed or the connection ended.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;

  // Read for a reader that needs least bytes (at most out.size()) before it can go on: it may
  // wait until that many have come (or as many as the stream buffers), so that a large message
  // wakes the reader once. The default is Read.
  virtual Result<size_t> ReadAtLeast(std::span<uint8_t> out, size_t least) {
    (void)least;
    return Read(out);
  }

  // Queues bytes for the channel, taking ownership so that they are not copied before the
  // transport encrypts them. Waits while too much is queued already. An error once the stream
  // was closed, the peer closed the channel or the connection ended.
  virtual Error Write(std::vector<uint8_t>&& bytes) = 0;

  // Copies the bytes there are without waiting: 0 when there are none now; an error once
  // end-of-data was reached or the stream failed.
  virtual Result<size_t> ReadAvailable(std::span<uint8_t> out) = 0;

  // Waits up to quiet for something to read (bytes, end-of-data, or a failure); false when
  // nothing came.
  virtual bool WaitReadable(std::chrono::milliseconds quiet) = 0;

  // Ends the stream for its task: a Read waiting in another thread returns an error, as do
  // later reads and writes. Bytes queued before are still sent. The channel stays open.
  virtual Error Close() = 0;
};

class Channel;
struct ChannelOutcome;

// Work done on a thread of its own (see Channel::Spawn).
using ChannelFinish = std::function<void(Channel&)>;
using ChannelWork = std::function<ChannelOutcome(const std::shared_ptr<ChannelStream>&)>;

// What a channel's work leaves when it returns: either the rest of the work, or, once the work
// is through, what is left to do on the connection thread.
//
// The rest of the work waits, on no thread, until the channel has something to read. Then, if
// there is a quick part, the connection thread runs that first, with the stream in a mode where
// nothing waits (reads use ReadAvailable; writes never wait for room and wake nobody, as the
// connection thread sends what they queued right after). The quick part's own outcome says what
// follows; with `now`, the rest of the work goes on at once on a thread of its own, as it does
// without a quick part.
struct ChannelOutcome {
  static ChannelOutcome Ended(ChannelFinish finish) { return {std::move(finish), nullptr, nullptr, false}; }
  static ChannelOutcome Rest(ChannelWork resume, ChannelWork quick = nullptr, bool now = false) {
    return {nullptr, std::move(resume), std::move(quick), now};
  }

  ChannelFinish finish;
  ChannelWork resume;  // set: the work rests
  ChannelWork quick;   // with resume: run first on the connection thread
  bool now = false;    // with resume: go on at once, on a thread
};

// An accepted channel. Its operations belong to the connection thread (the thread running
// ServerConn::Serve, where every handler is called).
class Channel {
 public:
  virtual ~Channel() = default;

  // Sends the "exit-status" request (no reply wanted).
  virtual Error SendExitStatus(uint32_t status) = 0;
  // Sends end-of-data: the peer reads no more from this channel.
  virtual Error CloseWrite() = 0;
  // Closes the channel (end-of-data first when not sent yet). Later requests on it are refused.
  virtual Error Close() = 0;

  // Runs work on a new thread with the channel's byte stream. When it returns with the rest of
  // its work, no thread is kept for it: the rest runs on a new thread once the stream has
  // something to read (or has ended). When the work is through, and once every byte it wrote
  // is handed to the transport (or the peer closed the channel), its finish runs on the
  // connection thread. Channel requests arriving meanwhile are refused. If the connection ends
  // first, the stream fails, the work is waited for (a resting rest runs on the connection
  // thread, where its reads and writes fail at once) and its finish is dropped; work that has not
  // ended 2 s after its stream failed (the system holds it) is let go and ends on its own later,
  // so it must hold what it uses (by value or shared), not the channel or its handler. If no thread can
  // be started for the rest, it runs likewise on a failed stream. Only one task per channel.
  virtual Error Spawn(ChannelWork work) = 0;
};

}  // namespace corvane::ssh
