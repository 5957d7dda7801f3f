#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/metrics/metrics.h"
#include "logging/logger.h"
#include "ssh/waker.h"

namespace corvane::core::sftp {

// Bounds the connections that have not logged in yet, so that strangers can neither take the
// descriptors and threads that logged-in users need nor keep them out with a flood: at most
// perHost of them from one client address (a further one is refused), and at most total in
// all (the oldest is stopped to make room for a newcomer, so a flood cannot turn everyone
// away). Connections that have logged in do not count. Refusals are logged as one line per
// burst, not one per connection. A connection from a trusted load balancer counts under the
// client that its PROXY header names, never under the balancer's own address.
class PreLoginLimits {
 public:
  struct Limits {
    size_t perHost = 20;
    size_t total = 256;
  };

  // A connection's place among those that have not logged in: held until the connection has
  // logged in or ended. Thread-safe.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    friend class PreLoginLimits;
    struct Entry {
      std::string host;
      std::shared_ptr<ssh::Waker> stop;
      bool evicted = false;  // moved to evicted_ to make room for a newer connection
      bool perHost = true;   // counted in perHost_ under host
    };
    Place(PreLoginLimits& limits, std::list<Entry>::iterator entry) : limits_(limits), entry_(entry) {}
    PreLoginLimits& limits_;
    std::list<Entry>::iterator entry_;
  };

  // Each refusal is also counted in metrics, when there are any.
  PreLoginLimits(Limits limits, logging::Logger& logger, metrics::Metrics* metrics = nullptr)
      : limits_(limits), logger_(logger), metrics_(metrics) {}

  // A place for a connection from host, whose handshake ends when stop is stopped; nothing when
  // host has perHost connections waiting already (the caller closes the new one).
  std::unique_ptr<Place> Admit(const std::string& host, std::shared_ptr<ssh::Waker> stop);
  // A place for a connection from a trusted balancer at host, counted in the total only until
  // Identify names its client.
  std::unique_ptr<Place> AdmitBalancer(const std::string& host, std::shared_ptr<ssh::Waker> stop);
  // Counts place under client, the address a balancer's PROXY header gave; false (a refusal,
  // and the caller closes the connection) when client has perHost connections waiting already.
  bool Identify(Place& place, const std::string& client);
  // Counts a connection that was closed at once for another reason into the burst line.
  void NoteRefused(const std::string& host, metrics::Refusal kind, std::string reason);

  // Connections waiting to log in now.
  size_t Waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<Place> admit(const std::string& host, std::shared_ptr<ssh::Waker> stop, bool perHost);
  void release(std::list<Place::Entry>::iterator entry);
  // Under mu_: whether host has room for one more waiting connection; counts a refusal when not.
  bool roomLocked(const std::string& host);
  void uncountLocked(const Place::Entry& entry);
  // Under mu_: counts one refusal and logs the burst's line when one is due.
  void noteLocked(const std::string& host, metrics::Refusal kind, std::string reason);
  void flushLocked(Clock::time_point now);

  const Limits limits_;
  logging::Logger& logger_;
  metrics::Metrics* const metrics_;
  mutable std::mutex mu_;
  std::list<Place::Entry> waiting_;  // oldest first
  std::list<Place::Entry> evicted_;  // stopped, until their places are given back
  std::unordered_map<std::string, size_t> perHost_;
  // The burst being counted: refusals since the last line, and when that line was written.
  size_t refused_ = 0;
  std::string lastHost_;
  std::string lastReason_;
  Clock::time_point lastLine_{};
};

}  // namespace corvane::core::sftp
