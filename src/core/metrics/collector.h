#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "core/metrics/metrics.h"

namespace corvane::core::metrics {

// The metric families of one scrape: the counters of snapshot, the addresses locked now
// (left out when the lockout folder could not be read) and the build's version.
std::vector<prometheus::MetricFamily> Families(const Snapshot& snapshot, std::optional<size_t> locked,
                                               const std::string& version);

// What the endpoint serves: metrics read at each scrape. A scrape never walks the lockout folder
// ledgerFolder, which an attack can fill with ledgers: the locked addresses are counted there
// by a thread of the collector's own, and a scrape shows the last count that ended. A count
// starts when the collector is made, and again at a scrape once ten times the last count's
// duration (at least a second) has passed since it ended; so counting a large folder takes at
// most a tenth of the time, and the count shown is never older than that plus one count.
class Collector final : public prometheus::Collectable {
 public:
  Collector(std::shared_ptr<const Metrics> metrics, std::string ledgerFolder);
  // Stops a count under way and waits for it.
  ~Collector() override;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  // The last count that ended: nothing before the first, or when the folder could not be read.
  // Starts a count when one is due.
  std::optional<size_t> locked() const;
  void count() const;

  std::shared_ptr<const Metrics> metrics_;
  std::string ledgerFolder_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::optional<size_t> locked_;
  mutable bool counting_ = false;
  mutable std::chrono::steady_clock::time_point nextCount_;
  mutable std::thread counter_;
};

// The version the build information carries: the project's, as --version prints it.
const std::string& Version();

}  // namespace corvane::core::metrics
