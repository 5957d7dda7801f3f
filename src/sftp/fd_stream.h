#pragma once

#include <sys/uio.h>

#include <atomic>

#include "sftp/stream.h"

namespace corvane::sftp {

// A Stream over file descriptors: a socket (the same descriptor for both directions) or a pair
// of pipes such as standard input and output. Each packet goes out in one write call unless the
// kernel takes it in parts. The descriptors stay open until the stream is destroyed, and are
// closed then only when the stream owns them.
class FdStream : public Stream {
 public:
  FdStream(int readFd, int writeFd, bool owned);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<size_t> Read(std::span<uint8_t> out) override;
  Error WritePacket(Packet&& packet) override;
  // Several packets go out in one gathering write call, as far as the kernel takes them.
  Error WritePackets(std::span<Packet> packets) override;
  // Marks the stream closed (later reads and writes fail) and shuts sockets down, which also
  // ends a read blocked in another thread and shows the peer the end of the stream.
  Error Close() override;

 private:
  int readFd_, writeFd_;
  bool owned_;
  Error WriteAll(std::span<iovec> parts);

  bool writeSocket_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvane::sftp
