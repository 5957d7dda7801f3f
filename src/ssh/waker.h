#pragma once

#include <atomic>
#include <memory>

#include "base/result.h"

namespace corvane::ssh {

// An eventfd that other threads signal to wake the connection thread out of its poll, and
// through which they may ask the connection to end.
class Waker {
 public:
  static Result<std::shared_ptr<Waker>> New();
  explicit Waker(int fd) : fd_(fd) {}
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int Fd() const { return fd_; }
  // Thread-safe; wakes the poll at most once however often it is called before Drain.
  void Wake();
  // Connection thread: resets the descriptor after a wake-up.
  void Drain();

  // Thread-safe: asks the connection to end; it does so at its next wake-up.
  void Stop();
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  int fd_;
  std::atomic<bool> stopped_{false};
};

}  // namespace corvane::ssh
