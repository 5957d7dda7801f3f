#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace corvane::ssh {

// A FIFO of bytes in one circular buffer that grows (by doubling) up to a fixed limit, so that
// an idle channel holds only a small buffer. Not thread-safe.
class ByteRing {
 public:
  explicit ByteRing(size_t limit) : limit_(limit) {}

  size_t Size() const { return size_; }
  size_t Space() const { return limit_ - size_; }

  // Appends as much of data as fits; returns how much.
  size_t Push(std::span<const uint8_t> data);
  // Moves up to out.size() bytes out; returns how many.
  size_t Pop(std::span<uint8_t> out);
  // Frees the buffer when it holds nothing; the next Push makes a small one again.
  void Shrink();

 private:
  void grow(size_t needed);

  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_ = 0;
  size_t head_ = 0;  // index of the first byte
  size_t size_ = 0;
  size_t limit_;
};

}  // namespace corvane::ssh
