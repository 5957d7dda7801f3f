#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ssh/channel.h"
#include "ssh/waker.h"

namespace corvane::ssh {

class ChannelState;

// Where channel tasks leave their outcomes for the connection thread, which takes them after
// being woken. The tasks' threads share it with the connection, so that a task that outlives
// its connection (one held in the kernel when the connection ended, and let go on its own) still
// has a place to leave its outcome, which then goes unread.
class TaskOutcomes {
 public:
  explicit TaskOutcomes(std::shared_ptr<Waker> waker) : waker_(std::move(waker)) {}

  // From a task's thread, as it ends.
  void Post(const ChannelState* channel, ChannelOutcome outcome);
  // The outcomes posted since the last call.
  std::vector<std::pair<const ChannelState*, ChannelOutcome>> Take();
  // Waits until channel's task has posted (and its outcome is not yet taken), at most for wait;
  // true when it has.
  bool WaitFor(const ChannelState* channel, std::chrono::milliseconds wait);

 private:
  std::shared_ptr<Waker> waker_;
  std::mutex mu_;
  std::condition_variable posted_;
  std::vector<std::pair<const ChannelState*, ChannelOutcome>> outcomes_;
};

}  // namespace corvane::ssh
