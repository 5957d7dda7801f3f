#include "system/thread/waiter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane::system::thread {

namespace {

// FUTEX_WAIT sleeps while the word is expected; FUTEX_WAKE wakes one sleeper.
void Futex(std::atomic<int>& word, int op, int value) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  syscall(SYS_futex, reinterpret_cast<int*>(&word), op, value, nullptr, nullptr, 0);
}

}  // namespace

void Waiter::Wake() {
  if (state_.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) Futex(state_, FUTEX_WAKE_PRIVATE, 1);
}

void Waiter::Wait() {
  int expected = kEmpty;
  if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    // The futex may return early (a signal, or the system call of an earlier Wake that landed
    // after that wait had ended): the word says whether this wait was woken.
    do Futex(state_, FUTEX_WAIT_PRIVATE, kSleeping);
    while (state_.load(std::memory_order_acquire) == kSleeping);
  }
  state_.store(kEmpty, std::memory_order_relaxed);
}

}  // namespace corvane::system::thread
