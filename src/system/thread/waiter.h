#pragma once

#include <atomic>

namespace corvane::system::thread {

// A wake-up word for one thread that sleeps until another wakes it. Each Wait ends at the first
// Wake after the previous Wait ended, also one that came before it began: a wake is never lost.
// The waker makes a system call only when the sleeper is asleep, and the sleeper sleeps at once
// on a futex: std::atomic's wait would first spin through sched_yield calls, which cost more
// than the sleep on a busy machine.
class Waiter {
 public:
  // Ends the current or next Wait. A Wake with no Wait to end makes the next Wait return at once.
  void Wake();
  // Returns once woken.
  void Wait();

 private:
  static constexpr int kEmpty = 0, kWoken = 1, kSleeping = 2;
  std::atomic<int> state_{kEmpty};
};

}  // namespace corvane::system::thread
