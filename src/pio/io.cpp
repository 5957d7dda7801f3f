/*
 * Implements the byte sinks and sources over file descriptors, plus a sink that discards. Calls
 * interrupted by a signal are repeated, so callers do not see EINTR.
 */
#include "pio/io.h"

#include <unistd.h>

#include <cerrno>

namespace corvane::pio {
namespace {

class NopWriter final : public Writer {
 public:
  IoResult Write(std::string_view data) override { return {static_cast<int64_t>(data.size()), {}}; }
  bool IsNop() const override { return true; }
};

}  // namespace

FdWriter::~FdWriter() {
  if (owned_) ::close(fd_);
}

IoResult FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part: of 10 bytes with 6 taken, the next pass sends 4 from offset 6.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<int64_t>(done), corvane::Error::FromErrno(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), {}};
}

FdReader::~FdReader() {
  if (owned_) ::close(fd_);
}

// size must not be zero: read would then return 0, which is reported here as ErrEOF.
IoResult FdReader::Read(char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) return {n, {}};
    if (n == 0) return {0, ErrEOF};
    if (errno != EINTR) return {0, corvane::Error::FromErrno(errno)};
  }
}

std::shared_ptr<Writer> Stdout() {
  // Never destroyed: threads may still log while the process exits.
  static auto* out = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO));
  return *out;
}

std::shared_ptr<Writer> NopOutput() { return std::make_shared<NopWriter>(); }

}  // namespace corvane::pio
