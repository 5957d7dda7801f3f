#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "core/metrics/metrics.h"

namespace corvane::core::metrics {

// The metric families of one scrape: the counters of snapshot, the addresses locked now
// (left out when the lockout folder could not be read) and the build's version.
std::vector<prometheus::MetricFamily> Families(const Snapshot& snapshot, std::optional<size_t> locked,
                                               const std::string& version);

// What the endpoint serves: metrics read at each scrape, with the locked addresses counted in
// the lockout folder ledgerFolder at that moment.
class Collector final : public prometheus::Collectable {
 public:
  Collector(std::shared_ptr<const Metrics> metrics, std::string ledgerFolder)
      : metrics_(std::move(metrics)), ledgerFolder_(std::move(ledgerFolder)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::shared_ptr<const Metrics> metrics_;
  std::string ledgerFolder_;
};

// The version the build information carries: the project's, as --version prints it.
const std::string& Version();

}  // namespace corvane::core::metrics
