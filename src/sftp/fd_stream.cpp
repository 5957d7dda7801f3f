/*
 * Moves packets over a pair of descriptors, which may be one socket or two pipes. Both write
 * methods describe their packets as iovec parts and leave it to WriteAll to repeat the call until
 * the kernel has taken everything. Close only sets a shared flag and shuts sockets down; the
 * descriptors are closed in the destructor, so their numbers cannot be reused under a thread still
 * reading or writing.
 */
#include "sftp/fd_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace corvane::sftp {
namespace {

Error ErrClosed() { return Error("use of closed stream"); }

// SO_TYPE can be read from any socket and fails on other descriptors.
bool IsSocket(int fd) {
  int type;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

}  // namespace

FdStream::FdStream(int readFd, int writeFd, bool owned)
    : readFd_(readFd), writeFd_(writeFd), owned_(owned), writeSocket_(IsSocket(writeFd)) {}

FdStream::~FdStream() {
  if (!owned_) return;
  close(readFd_);
  // A socket used for both directions must be closed only once.
  if (writeFd_ != readFd_) close(writeFd_);
}

// Returns 0 at the end of the stream. The flag is checked again after each interrupted read, so a
// close in between is noticed.
Result<size_t> FdStream::Read(std::span<uint8_t> out) {
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return ErrClosed();
    ssize_t n = read(readFd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno(errno, "read", "stream");
  }
}

Error FdStream::WritePacket(Packet&& packet) {
  iovec part{packet.data(), packet.size()};
  return WriteAll(std::span(&part, 1));
}

Error FdStream::WritePackets(std::span<Packet> packets) {
  std::vector<iovec> parts;
  parts.reserve(packets.size());
  for (Packet& packet : packets) parts.push_back(iovec{packet.data(), packet.size()});
  // writev takes at most IOV_MAX parts at once.
  for (size_t at = 0; at < parts.size(); at += IOV_MAX) {
    // With an IOV_MAX of 1024, 2500 packets go out as 1024, 1024 and 452.
    if (Error err = WriteAll(std::span(parts).subspan(at, std::min<size_t>(IOV_MAX, parts.size() - at)))) return err;
  }
  return Error();
}

// Changes the parts in place as they are sent, so the caller's array is used up afterwards.
Error FdStream::WriteAll(std::span<iovec> parts) {
  while (!parts.empty()) {
    if (closed_.load(std::memory_order_relaxed)) return ErrClosed();
    // A peer that went away must give an error, not SIGPIPE.
    msghdr msg{};
    msg.msg_iov = parts.data();
    msg.msg_iovlen = parts.size();
    ssize_t n = writeSocket_ ? sendmsg(writeFd_, &msg, MSG_NOSIGNAL)
                             : writev(writeFd_, parts.data(), static_cast<int>(parts.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", "stream");
    }
    // Step past what the kernel took: whole parts, then into the first part left.
    auto left = static_cast<size_t>(n);
    // For parts of 10 and 20 bytes with 15 taken, the first is dropped and the second then starts
    // 5 bytes in, with 15 left.
    while (!parts.empty() && left >= parts.front().iov_len) {
      left -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<uint8_t*>(parts.front().iov_base) + left;
      parts.front().iov_len -= left;
    }
  }
  return Error();
}

Error FdStream::Close() {
  // The exchange lets only the first call go on to the shutdown; later calls succeed without doing
  // anything.
  if (closed_.exchange(true)) return Error();
  // Only sockets can be shut down; for pipes the flag is all there is.
  shutdown(readFd_, SHUT_RDWR);
  if (writeFd_ != readFd_) shutdown(writeFd_, SHUT_RDWR);
  return Error();
}

}  // namespace corvane::sftp
