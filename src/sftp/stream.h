#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace corvane::sftp {

// One whole packet as it goes on the wire, length prefix included.
using Packet = std::vector<uint8_t>;

// The duplex byte stream that one SFTP session runs over: a pipe pair, a socket, or an SSH
// channel whose connection is owned by another thread. Read is called by one thread only (the
// serving loop). WritePacket and WritePackets are called by the server's writers one at a
// time, in reply order.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads between 1 and out.size() bytes; 0 means the peer ended the stream.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;

  // Read for a caller that needs least bytes (at most out.size()) before it can go on, such as
  // the rest of a large packet: a transport may wait until that many have come, so that the
  // reader is woken once rather than per arrival. It may still return fewer (its buffer holds
  // less, the peer ended the stream); the default is Read.
  virtual Result<size_t> ReadAtLeast(std::span<uint8_t> out, size_t least) {
    (void)least;
    return Read(out);
  }

  // Writes one whole packet. It takes ownership so that a transport can queue the bytes for the
  // thread that owns the connection instead of copying them.
  virtual Error WritePacket(Packet&& packet) = 0;
  // Writes whole packets in this order, stopping at the first failure. A transport that can
  // hand several packets over in one call overrides it; the packets may be left emptied.
  virtual Error WritePackets(std::span<Packet> packets) {
    for (Packet& packet : packets) {
      if (Error err = WritePacket(std::move(packet))) return err;
    }
    return Error();
  }

  // Copies what can be read without waiting: 0 bytes when nothing is there now. An error once
  // the stream ended or failed, or when the stream cannot read without waiting (the default).
  virtual Result<size_t> ReadAvailable(std::span<uint8_t> out) {
    (void)out;
    return Error("stream: cannot read without waiting");
  }

  // Waits up to quiet for something to read (bytes, the peer's end, or a failure) and says
  // whether it came. A stream that cannot wait this way says yes at once: its session then never
  // rests.
  virtual bool WaitReadable(std::chrono::milliseconds quiet) {
    (void)quiet;
    return true;
  }

  // Ends the stream; a Read blocked in another thread returns.
  virtual Error Close() = 0;
};

}  // namespace corvane::sftp
