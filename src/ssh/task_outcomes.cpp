/*
 * Passes outcomes between threads through one locked list: Post appends, then signals both a
 * blocked WaitFor and the waker; Take empties the list.
 */
#include "ssh/task_outcomes.h"

#include <algorithm>

namespace corvane::ssh {

void TaskOutcomes::Post(const ChannelState* channel, ChannelOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    outcomes_.emplace_back(channel, std::move(outcome));
  }
  posted_.notify_all();
  waker_->Wake();
}

std::vector<std::pair<const ChannelState*, ChannelOutcome>> TaskOutcomes::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(outcomes_, {});
}

bool TaskOutcomes::WaitFor(const ChannelState* channel, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting too, so an outcome posted earlier returns true at once.
  return posted_.wait_for(lock, wait, [&] {
    return std::any_of(outcomes_.begin(), outcomes_.end(), [&](const auto& item) { return item.first == channel; });
  });
}

}  // namespace corvane::ssh
