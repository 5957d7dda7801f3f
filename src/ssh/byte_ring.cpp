/*
 * A byte queue in a circular buffer that is allocated on the first Push, grows by doubling up to
 * limit_ and is freed by Shrink once empty. Push and Pop may move fewer bytes than asked and
 * return the count.
 */
#include "ssh/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace corvane::ssh {

namespace {
constexpr size_t kInitialCapacity = 4096;
}

void ByteRing::grow(size_t needed) {
  size_t capacity = std::max(capacity_, kInitialCapacity);
  while (capacity < needed) capacity *= 2;
  // Doubling can overshoot: needing 9000 under a limit of 10000 reaches 16384, cut to 10000.
  capacity = std::min(capacity, limit_);
  auto buf = std::make_unique<uint8_t[]>(capacity);
  // Pop reads through the old buffer, capacity and head, so it must run before they are replaced.
  size_t size = Pop(std::span(buf.get(), size_));
  buf_ = std::move(buf);
  capacity_ = capacity;
  head_ = 0;
  size_ = size;
}

size_t ByteRing::Push(std::span<const uint8_t> data) {
  size_t n = std::min(data.size(), Space());
  if (n == 0) return 0;
  if (size_ + n > capacity_) grow(size_ + n);
  size_t tail = (head_ + size_) % capacity_;
  size_t first = std::min(n, capacity_ - tail);
  std::memcpy(buf_.get() + tail, data.data(), first);
  std::memcpy(buf_.get(), data.data() + first, n - first);
  size_ += n;
  return n;
}

size_t ByteRing::Pop(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  size_t first = std::min(n, capacity_ - head_);
  std::memcpy(out.data(), buf_.get() + head_, first);
  std::memcpy(out.data() + first, buf_.get(), n - first);
  head_ = (head_ + n) % capacity_;
  size_ -= n;
  return n;
}

void ByteRing::Shrink() {
  if (size_ != 0) return;
  buf_.reset();
  capacity_ = head_ = 0;
}

}  // namespace corvane::ssh
