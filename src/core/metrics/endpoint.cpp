#include "core/metrics/endpoint.h"

#include <arpa/inet.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <prometheus/exposer.h>

#include "core/metrics/collector.h"
#include "formatter/util/format.h"

namespace corvane::core::metrics {

using formatter::util::Sprintf;

namespace {

// Threads that answer HTTP requests: scrapers are few, the rest is room for stray connections.
constexpr int kWorkers = 8;
// The time a request has to arrive whole, and its answer to be written.
constexpr std::chrono::milliseconds kRequestTime(5000);

}  // namespace

Error CheckListen(std::string_view address) {
  auto invalid = [&](const char* why) { return Error(Sprintf("metrics_listen %q: %s", address, why)); };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port, as in 127.0.0.1:9102");
  std::string host(address.substr(0, colon));
  std::string_view port = address.substr(colon + 1);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return invalid("the port is not a number from 1 to 65535");
  }
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return invalid("the host is not an IPv4 address");
  return Error();
}

Endpoint::~Endpoint() = default;

Result<std::unique_ptr<Endpoint>> Endpoint::Start(std::string_view address, std::shared_ptr<const Metrics> metrics,
                                                 std::string ledgerFolder) {
  if (Error err = CheckListen(address)) return err;
  std::unique_ptr<Endpoint> endpoint(new Endpoint());
  endpoint->collector_ = std::make_shared<Collector>(std::move(metrics), std::move(ledgerFolder));
  // civetweb keeps a worker thread on a connection until it has answered it, and by default
  // waits 30 s for the request: a few connections that send nothing would hold every worker
  // while scrapes queued behind them. A request must arrive whole within the time limit, and a
  // connection carries one request (no keep-alive, civetweb's default, spelt out so that no wait
  // between requests can hold a worker either); the other workers answer scrapes meanwhile.
  const std::vector<std::string> options = {
      "listening_ports",    std::string(address),
      "num_threads",        std::to_string(kWorkers),
      "request_timeout_ms", std::to_string(kRequestTime.count()),
      "enable_keep_alive",  "no",
  };
  // The HTTP server reports a port it cannot bind, or an option it does not know, by throwing.
  try {
    endpoint->exposer_ = std::make_unique<prometheus::Exposer>(options);
  } catch (const std::exception& e) {
    return Error(Sprintf("metrics_listen %q: cannot listen: %s", address, e.what()));
  }
  endpoint->exposer_->RegisterCollectable(endpoint->collector_);
  return endpoint;
}

}  // namespace corvane::core::metrics
