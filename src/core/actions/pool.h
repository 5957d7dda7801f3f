#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/actions/event.h"
#include "core/actions/settings.h"
#include "core/metrics/metrics.h"
#include "logging/logger.h"

namespace corvane::core::actions {

struct PoolOptions {
  size_t threads = 4;   // actions run at once
  size_t queue = 1024;  // action runs waiting for a thread; past it, events are dropped
  // The pause before a URL's second try, doubled before each further one up to maxBackoff.
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds maxBackoff{30000};
};

// How long a stop waits for the actions under way before it ends them.
inline constexpr std::chrono::seconds kStopWait{5};

// The actions of a server: the list in force, and the threads that run what events call for.
// Thread-safe. Its threads start with the first action run, so a server without actions has
// none.
class Actions {
 public:
  // metrics, when not null, counts each run by its result and each run dropped.
  Actions(logging::Logger& logger, metrics::Metrics* metrics, PoolOptions options = {});
  // Stops as Stop(kStopWait) does, unless stopped already.
  ~Actions();
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  // The list for the events from now on; runs already queued keep the list they were queued with.
  void Use(ActionList actions);
  // Whether the list in force holds any action.
  bool Any() const;

  // Queues a run of each action that wants event, and returns at once, never waiting for a run
  // or a thread. A run that finds the queue full is dropped and counted, with one warning per
  // burst: from the first drop until the queue has emptied. Ignored once Stop has begun.
  void Fire(const Event& event);

  // Takes no more events, lets the threads go on with the runs under way and queued for up to
  // wait, then kills the commands still running (their process groups), abandons the POSTs and
  // runs left, and joins every thread.
  void Stop(std::chrono::milliseconds wait);

 private:
  struct Run {
    std::shared_ptr<const ActionList> list;
    size_t index;  // of the action in list
    Event event;
  };

  void startThreads();  // under mu_
  void work();
  void run(const Action& action, const Event& event);
  void runCommand(const Action& action, const Event& event);
  void post(const Action& action, const Event& event);
  // Sleeps for pause, or until the stop abandons the runs; false then.
  bool pauseUnlessAbandoned(std::chrono::milliseconds pause);
  void count(metrics::ActionResult result);

  logging::Logger& logger_;
  metrics::Metrics* const metrics_;
  const PoolOptions options_;
  std::atomic<bool> abandon_{false};  // runs under way end at once
  mutable std::mutex mu_;
  std::condition_variable wake_;     // a run queued, or the stop
  std::condition_variable changed_;  // a run ended, or the runs abandoned
  std::shared_ptr<const ActionList> actions_;  // guarded by mu_
  std::deque<Run> queue_;                      // guarded by mu_
  size_t running_ = 0;                         // guarded by mu_
  size_t droppedInBurst_ = 0;                  // guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
  std::vector<std::thread> threads_;           // guarded by mu_ until Stop takes them
};

}  // namespace corvane::core::actions
