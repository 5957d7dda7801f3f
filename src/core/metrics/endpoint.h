#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/metrics/metrics.h"

namespace prometheus {
class Exposer;
class Collectable;
}  // namespace prometheus

namespace corvane::core::metrics {

// Checks a "metrics_listen" value: an IPv4 address, a colon and a port from 1 to 65535, such as
// "127.0.0.1:9102". Host names are not taken: the endpoint binds exactly the address given. Nor
// are IPv6 addresses: Debian builds the HTTP server under prometheus-cpp (civetweb) without
// IPv6.
Error CheckListen(std::string_view address);

// The HTTP endpoint that serves the metrics in Prometheus's text format at /metrics, with
// threads of its own; it stops when destroyed.
class Endpoint {
 public:
  // Listens on address (see CheckListen) and serves metrics, with the locked addresses counted
  // in ledgerFolder in the background (Collector).
  static Result<std::unique_ptr<Endpoint>> Start(std::string_view address, std::shared_ptr<const Metrics> metrics,
                                                 std::string ledgerFolder);
  ~Endpoint();

 private:
  Endpoint() = default;
  std::shared_ptr<prometheus::Collectable> collector_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace corvane::core::metrics
