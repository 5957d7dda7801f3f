#include "ssh/stream_pipe.h"

namespace corvane::ssh {

namespace {
const Error& closedError() {
  static const Error err("ssh: channel stream closed");
  return err;
}
}  // namespace

Result<size_t> StreamPipe::Read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  std::unique_lock lock(mu_);
  readerWaiting_ = true;
  readable_.wait(lock, [&] { return readableLocked(); });
  readerWaiting_ = false;
  if (readError_) return readError_;
  return pop(lock, out);
}

Result<size_t> StreamPipe::ReadAvailable(std::span<uint8_t> out) {
  std::unique_lock lock(mu_);
  if (readError_) return readError_;
  if (inbound_.Size() == 0 && inboundEnded_) return closedError();
  return pop(lock, out);
}

size_t StreamPipe::pop(std::unique_lock<std::mutex>& lock, std::span<uint8_t> out) {
  const size_t n = inbound_.Pop(out);
  // Room was made for the bytes the connection left with libssh: it fetches them when woken.
  const bool wake = n > 0 && starved_;
  if (wake) starved_ = false;
  lock.unlock();
  if (wake) waker_->Wake();
  return n;
}

Error StreamPipe::Write(std::vector<uint8_t>&& bytes) {
  if (bytes.empty()) return Error();
  bool wake;
  {
    std::unique_lock lock(mu_);
    if (!writeError_ && !servingHere_ && queuedBytes_ >= kOutboundLimit) {
      ++writersWaiting_;
      writable_.wait(lock, [&] { return queuedBytes_ < kOutboundLimit || writeError_; });
      --writersWaiting_;
    }
    if (writeError_) return writeError_;
    wake = outbound_.empty() && !servingHere_;
    queuedBytes_ += bytes.size();
    outbound_.push_back(std::move(bytes));
    hasOutbound_.store(true, std::memory_order_release);
  }
  // The connection thread takes the whole queue at once, so one wake-up per batch suffices.
  if (wake) waker_->Wake();
  return Error();
}

bool StreamPipe::WaitReadable(std::chrono::milliseconds quiet) {
  std::unique_lock lock(mu_);
  readerWaiting_ = true;
  const bool readable = readable_.wait_for(lock, quiet, [&] { return readableLocked(); });
  readerWaiting_ = false;
  return readable;
}

bool StreamPipe::Readable() {
  std::lock_guard lock(mu_);
  return readableLocked();
}

void StreamPipe::ServeHere(bool here) {
  std::lock_guard lock(mu_);
  servingHere_ = here;
}

bool StreamPipe::HasRoom() {
  std::lock_guard lock(mu_);
  return queuedBytes_ < kOutboundLimit;
}

void StreamPipe::Rest() {
  std::lock_guard lock(mu_);
  inbound_.Shrink();
}

Error StreamPipe::Close() {
  std::lock_guard lock(mu_);
  if (!readError_) readError_ = closedError();
  if (!writeError_) writeError_ = closedError();
  readable_.notify_all();
  writable_.notify_all();
  return Error();
}

size_t StreamPipe::Feed(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  size_t n = inbound_.Push(data);
  if (n < data.size()) starved_ = true;
  if (n > 0) unpublished_ = true;
  return n;
}

void StreamPipe::Publish() {
  std::lock_guard lock(mu_);
  if (!unpublished_) return;
  unpublished_ = false;
  if (readerWaiting_) readable_.notify_one();
}

size_t StreamPipe::InboundSpace() {
  std::lock_guard lock(mu_);
  return inbound_.Space();
}

void StreamPipe::FeedEnd() {
  std::lock_guard lock(mu_);
  inboundEnded_ = true;
  readable_.notify_all();
}

void StreamPipe::TakeOutbound(std::deque<std::vector<uint8_t>>& into) {
  std::lock_guard lock(mu_);
  for (auto& packet : outbound_) into.push_back(std::move(packet));
  outbound_.clear();
  hasOutbound_.store(false, std::memory_order_relaxed);
}

void StreamPipe::Sent(size_t bytes) {
  std::lock_guard lock(mu_);
  queuedBytes_ -= bytes;
  if (writersWaiting_ > 0 && queuedBytes_ < kOutboundLimit) writable_.notify_all();
}

bool StreamPipe::OutboundDone() {
  std::lock_guard lock(mu_);
  return queuedBytes_ == 0;
}

void StreamPipe::StopWrites(const Error& err) {
  std::lock_guard lock(mu_);
  if (!writeError_) writeError_ = err;
  writable_.notify_all();
}

void StreamPipe::Fail(const Error& err) {
  std::lock_guard lock(mu_);
  if (!readError_) readError_ = err;
  if (!writeError_) writeError_ = err;
  readable_.notify_all();
  writable_.notify_all();
}

}  // namespace corvane::ssh
