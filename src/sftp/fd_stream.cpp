#include "sftp/fd_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::sftp {
namespace {

Error ErrClosed() { return Error("use of closed stream"); }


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
  if (writeFd_ != readFd_) close(writeFd_);
}

Result<size_t> FdStream::Read(std::span<uint8_t> out) {
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return ErrClosed();
    ssize_t n = read(readFd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno(errno, "read", "stream");
  }
}

Error FdStream::WritePacket(Packet&& packet) {
  size_t done = 0;
  while (done < packet.size()) {
    if (closed_.load(std::memory_order_relaxed)) return ErrClosed();
    // A peer that went away must give an error, not SIGPIPE.
    ssize_t n = writeSocket_ ? send(writeFd_, packet.data() + done, packet.size() - done, MSG_NOSIGNAL)
                             : write(writeFd_, packet.data() + done, packet.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", "stream");
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error FdStream::Close() {
  if (closed_.exchange(true)) return Error();
  // Only sockets can be shut down; for pipes the flag is all there is.
  shutdown(readFd_, SHUT_RDWR);
  if (writeFd_ != readFd_) shutdown(writeFd_, SHUT_RDWR);
  return Error();
}

}  // namespace corvane::sftp
