/*
 * Passes bytes from the connection thread to a reading task through a ring guarded by mu_. Feed
 * adds bytes and Publish wakes the reader once enough have come; in return, a pop that makes room
 * after a short Feed wakes the connection thread. End lets the ring drain first, while a failure
 * is returned at once, even over bytes still waiting.
 */
#include "ssh/pipe_inbound.h"

#include <algorithm>

namespace corvane::ssh {

namespace {
const Error& endedError() {
  static const Error err("ssh: channel stream closed");
  return err;
}
}  // namespace

Result<size_t> PipeInbound::Read(std::span<uint8_t> out, size_t least) {
  if (out.empty()) return size_t{0};
  std::unique_lock lock(mu_);
  // A full ring could never satisfy more than kLimit, so the wait is capped there and at out:
  // least 1000 with a 512-byte out waits for 512, and least 0 for 1.
  wanted_ = std::clamp<size_t>(least, 1, std::min(out.size(), kLimit));
  readerWaiting_ = true;
  readable_.wait(lock, [&] { return enoughLocked(); });
  readerWaiting_ = false;
  // WaitReadable does not set wanted_, so a larger value left here would keep Publish from waking
  // it for a few bytes.
  wanted_ = 1;
  if (error_) return error_;
  return pop(lock, out);
}

Result<size_t> PipeInbound::ReadAvailable(std::span<uint8_t> out) {
  std::unique_lock lock(mu_);
  if (error_) return error_;
  // Here 0 means that nothing has come yet, so end-of-data needs an error of its own, unlike in
  // Read.
  if (ring_.Size() == 0 && ended_) return endedError();
  return pop(lock, out);
}

size_t PipeInbound::pop(std::unique_lock<std::mutex>& lock, std::span<uint8_t> out) {
  const size_t n = ring_.Pop(out);
  // Room was made for the bytes the connection left with libssh: it fetches them when woken.
  const bool wake = n > 0 && starved_;
  if (wake) starved_ = false;
  lock.unlock();
  if (wake) waker_.Wake();
  return n;
}

bool PipeInbound::WaitReadable(std::chrono::milliseconds quiet) {
  std::unique_lock lock(mu_);
  readerWaiting_ = true;
  const bool readable = readable_.wait_for(lock, quiet, [&] { return readableLocked(); });
  readerWaiting_ = false;
  return readable;
}

bool PipeInbound::Readable() {
  std::lock_guard lock(mu_);
  return readableLocked();
}

void PipeInbound::Shrink() {
  std::lock_guard lock(mu_);
  ring_.Shrink();
}

size_t PipeInbound::Feed(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  size_t n = ring_.Push(data);
  if (n < data.size()) starved_ = true;
  if (n > 0) unpublished_ = true;
  return n;
}

void PipeInbound::Publish() {
  std::lock_guard lock(mu_);
  if (!unpublished_) return;
  unpublished_ = false;
  // With too few bytes the reader sleeps on; the next Feed that adds bytes sets unpublished_
  // again, and the ring's total is checked anew.
  if (readerWaiting_ && enoughLocked()) readable_.notify_one();
}

size_t PipeInbound::Space() {
  std::lock_guard lock(mu_);
  return ring_.Space();
}

void PipeInbound::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  readable_.notify_all();
}

void PipeInbound::Fail(const Error& err) {
  std::lock_guard lock(mu_);
  if (!error_) error_ = err;
  readable_.notify_all();
}

}  // namespace corvane::ssh
