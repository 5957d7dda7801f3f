#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane::testing {

// A condition that steps of a test wait for, on other threads. Waits are bounded (10 s) so that
// code that never opens it fails the test instead of hanging it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace corvane::testing
