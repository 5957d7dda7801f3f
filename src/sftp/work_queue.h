#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::sftp {

// A bounded first-in first-out queue between threads. Push waits while it is full, Pop while it
// is empty; after Close, Pop drains what is left and then reports the end. Waiters are woken
// only when there is one, after the lock is released, so a busy consumer costs no system call.
template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t capacity) : slots_(capacity) {}

  void Push(T item) {
    std::unique_lock lock(mu_);
    while (count_ == slots_.size()) {
      ++pushWaiters_;
      notFull_.wait(lock);
      --pushWaiters_;
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
    const bool wake = popWaiters_ > 0;
    lock.unlock();
    if (wake) notEmpty_.notify_one();
  }

  // The next item, or nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    while (count_ == 0 && !closed_) {
      ++popWaiters_;
      notEmpty_.wait(lock);
      --popWaiters_;
    }
    if (count_ == 0) return std::nullopt;
    std::optional<T> item(std::move(*slots_[head_]));
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    const bool wake = pushWaiters_ > 0;
    lock.unlock();
    if (wake) notFull_.notify_one();
    return item;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0, count_ = 0;
  int popWaiters_ = 0, pushWaiters_ = 0;
  bool closed_ = false;
};

}  // namespace corvane::sftp
