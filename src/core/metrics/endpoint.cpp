#include "core/metrics/endpoint.h"

#include <arpa/inet.h>

#include <charconv>
#include <exception>

#include <prometheus/exposer.h>

#include "core/metrics/collector.h"
#include "formatter/util/format.h"

namespace corvane::core::metrics {

using formatter::util::Sprintf;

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
  // The HTTP server reports a port it cannot bind by throwing.
  try {
    endpoint->exposer_ = std::make_unique<prometheus::Exposer>(std::string(address), 2);
  } catch (const std::exception& e) {
    return Error(Sprintf("metrics_listen %q: cannot listen: %s", address, e.what()));
  }
  endpoint->exposer_->RegisterCollectable(endpoint->collector_);
  return endpoint;
}

}  // namespace corvane::core::metrics
