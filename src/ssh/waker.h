#pragma once

#include <memory>

#include "base/result.h"

namespace corvane::ssh {

// An eventfd that other threads signal to wake the connection thread out of its poll.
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

 private:
  int fd_;
};

}  // namespace corvane::ssh
