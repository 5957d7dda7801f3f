#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/sftp/connection.h"

namespace corvane::core::sftp {

// Every connection of a server, each served on a thread owned here, and the stop of them all.
// The thread of a connection that has ended is joined at once by a reaper thread of the set, so
// that none is left unjoined whenever the process ends. Thread-safe. Its destructor ends every
// connection and joins every thread.
class ConnectionSet {
 public:
  ConnectionSet() = default;
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Serves connection on a thread of its own until it ends. Fails when the system has no thread
  // to give; the connection is then dropped, its socket closed.
  Error Start(std::unique_ptr<Connection> connection);

  // Begins the stop: from now on a connection that has had a session gets no new channel. Those
  // that are logging in go on: their clients came before the stop.
  void Close();
  // Set by Close; what ConnectionParts::closing refers to.
  const std::atomic<bool>& Closing() const { return closing_; }

  // Waits until no connection is left, but not past deadline; true when none is left.
  bool WaitUntilEmpty(std::chrono::steady_clock::time_point deadline);
  // Ends every connection and joins every thread.
  void EndAll();
  // The connections being served.
  size_t Size() const;

 private:
  struct Entry {
    std::unique_ptr<Connection> connection;
    std::thread thread;
  };
  // On a connection's own thread once it has ended: hands the thread over to be joined.
  void finished(std::list<Entry>::iterator entry);
  void startReaperLocked();
  // The reaper's loop: joins the threads handed over, until the set goes.
  void reap();
  // Under mu_ (held by lock, let go meanwhile): joins the threads handed over so far.
  void joinFinishedLocked(std::unique_lock<std::mutex>& lock);

  std::atomic<bool> closing_{false};
  mutable std::mutex mu_;
  std::condition_variable changed_;  // live_, finished_ or joining_ changed, or stopping_ set
  std::list<Entry> live_;               // guarded by mu_
  std::vector<std::thread> finished_;  // ended, to be joined; guarded by mu_
  size_t joining_ = 0;                 // being joined outside the lock; guarded by mu_
  bool stopping_ = false;              // the reaper ends; guarded by mu_
  std::thread reaper_;                 // started with the first connection
};

}  // namespace corvane::core::sftp
