#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace corvane::pio {

// The count of bytes an operation moved (or produced; -1 for a failed print) and its error.
struct IoResult {
  int64_t n = 0;
  corvane::Error err;
};

// End of input: what a Reader reports once it has nothing more to give.
inline const corvane::Error ErrEOF{"EOF"};

// Where printed bytes go. A write that stores fewer bytes than given reports an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::string_view data) = 0;
  // The operating-system file descriptor behind the writer, -1 when there is none.
  virtual int Fd() const { return -1; }
  // True only for writers that discard everything (see NopOutput).
  virtual bool IsNop() const { return false; }
};

// A source of bytes. Read fills up to size bytes; it reports ErrEOF with n == 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(char* buffer, size_t size) = 0;
};

// A writer over a file descriptor: every write goes out with write(2) until all bytes are
// written, so nothing is held back in a buffer. The descriptor is closed on destruction only
// when the writer owns it.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  IoResult Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// A reader over a file descriptor (read(2)); the descriptor is closed on destruction only
// when the reader owns it.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  IoResult Read(char* buffer, size_t size) override;

 private:
  int fd_;
  bool owned_;
};

// The process's standard output (descriptor 1), shared.
std::shared_ptr<Writer> Stdout();

// A writer that accepts every write, reports the full length and stores nothing.
std::shared_ptr<Writer> NopOutput();

}  // namespace corvane::pio
