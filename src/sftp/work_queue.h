#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "system/thread/waiter.h"

namespace corvane::sftp {

// A bounded first-in first-out queue that hands work to up to a fixed number of consumer
// threads, which its owner starts as they are needed (WantsConsumer, AddConsumer). An item
// pushed while a consumer waits goes straight to the consumer that waited last (its cache is the
// warmest), which is woken by a Waiter of its own: at most one system call on each side and no
// lock to win back after waking. Push waits while the queue is full; after Close, Pop drains
// what is left and then reports the end; once every consumer has ended, Reset makes the queue
// ready for new ones. The queue must outlive its consumers' threads.
template <class T>
class WorkQueue {
 public:
  // The slots and the consumers' places are made with the first consumer and freed by Reset,
  // so that a queue without consumers (an idle session's) takes no memory for them.
  WorkQueue(size_t capacity, size_t maxConsumers) : capacity_(capacity), maxConsumers_(maxConsumers) {}

  void Push(T item) {
    std::unique_lock lock(mu_);
    // Consumers wait only while the queue is empty: an item is never queued past one.
    while (idle_.empty() && count_ >= capacity_) notFull_.wait(lock);
    if (idle_.empty()) {
      slots_[(head_ + count_) % slots_.size()] = std::move(item);
      ++count_;
      return;
    }
    Consumer* c = idle_.back();
    idle_.pop_back();
    c->item.emplace(std::move(item));
    c->busy = true;
    ++busy_;
    lock.unlock();
    c->waiter.Wake();
  }

  // The next item for the consumer numbered consumer (as AddConsumer gave it), or nothing once
  // the queue is closed and empty.
  std::optional<T> Pop(size_t consumer) {
    std::unique_lock lock(mu_);
    Consumer& self = consumers_[consumer];
    if (self.busy) {  // done with its last item
      self.busy = false;
      --busy_;
    }
    if (count_ > 0) {
      self.busy = true;
      ++busy_;
      std::optional<T> item(std::move(*slots_[head_]));
      slots_[head_].reset();
      head_ = (head_ + 1) % slots_.size();
      const bool wasFull = count_-- == capacity_;
      lock.unlock();
      if (wasFull) notFull_.notify_one();
      return item;
    }
    if (closed_) return std::nullopt;
    idle_.push_back(&self);
    lock.unlock();
    self.waiter.Wait();
    return std::exchange(self.item, std::nullopt);  // nothing when woken by Close
  }

  // Puts back an item that a consumer has only done a part of, behind the items queued, without
  // waiting for room: each consumer holds one item at most, so the slots beyond the capacity
  // that consumers have suffice.
  void Requeue(T item) {
    std::lock_guard lock(mu_);
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
  }

  // True when items are queued that no consumer has taken.
  bool Waiting() {
    std::lock_guard lock(mu_);
    return count_ > 0;
  }

  // True when fewer consumers than the most allowed are working on an item.
  bool AnyIdle() {
    std::lock_guard lock(mu_);
    return busy_ < maxConsumers_;
  }

  // True when no item is queued and no consumer is working on one.
  bool Quiet() {
    std::lock_guard lock(mu_);
    return busy_ == 0 && count_ == 0;
  }

  // True when no consumer waits for an item and another may be started: a pushed item would
  // otherwise wait for a busy one.
  bool WantsConsumer() {
    std::lock_guard lock(mu_);
    return idle_.empty() && started_ < maxConsumers_;
  }

  // The number the next consumer will have in Pop, with its place made: call it before
  // starting the consumer's thread, and AddConsumer once that thread runs. Only while fewer
  // than the most allowed are started.
  size_t NextConsumer() {
    std::lock_guard lock(mu_);
    if (consumers_.empty()) {
      slots_ = std::vector<std::optional<T>>(capacity_ + maxConsumers_);
      consumers_ = std::vector<Consumer>(maxConsumers_);
    }
    return started_;
  }
  // The number of consumers counted in.
  size_t Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  // Counts in the consumer NextConsumer numbered.
  void AddConsumer() {
    std::lock_guard lock(mu_);
    ++started_;
  }

  void Close() {
    std::vector<Consumer*> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (Consumer* c : idle) c->waiter.Wake();
  }

  // After Close, once every consumer's thread has ended: no consumer, open again.
  void Reset() {
    std::lock_guard lock(mu_);
    std::vector<std::optional<T>>().swap(slots_);
    std::vector<Consumer>().swap(consumers_);
    head_ = count_ = started_ = busy_ = 0;
    closed_ = false;
  }

 private:
  // A consumer's place: the item handed to it while it waited, and its own wake-up word.
  struct Consumer {
    std::optional<T> item;
    bool busy = false;  // working on an item it was given; guarded by mu_
    system::thread::Waiter waiter;
  };

  const size_t capacity_, maxConsumers_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0, count_ = 0;
  std::vector<Consumer> consumers_;
  std::vector<Consumer*> idle_;  // consumers waiting, the latest last
  size_t busy_ = 0;            // consumers working on an item
  size_t started_ = 0;         // consumers counted in
  bool closed_ = false;
};

}  // namespace corvane::sftp
