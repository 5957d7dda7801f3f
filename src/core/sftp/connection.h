#pragma once

#include <atomic>
#include <memory>

#include "core/actions/pool.h"
#include "core/events/events.h"
#include "core/metrics/metrics.h"
#include "core/sftp/admission.h"
#include "core/sftp/logins.h"
#include "logging/logger.h"
#include "ssh/signer.h"

namespace corvane::core::sftp {

// What every connection of a server uses; the server owns it and it outlives them all.
struct ConnectionParts {
  const RunningSettings& settings;
  Admission& admission;
  Logins& logins;
  std::shared_ptr<const ssh::Signer> hostKey;
  std::shared_ptr<events::Application> events;
  logging::Logger& logger;
  std::shared_ptr<metrics::Metrics> metrics;  // null without metrics
  // Set when the server stops: a connection that has had a session gets no new channel.
  const std::atomic<bool>& closing;
  actions::Actions& actions;  // called for the connections' events
};

// One accepted socket's whole life: the PROXY header behind balancers, the handshake and login,
// serving its channels, then the logout record when the client closed the connection, or the
// close record for any other end.
class Connection {
 public:
  Connection(Admitted admitted, const ConnectionParts& parts);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the connection's life on the calling thread; returns when it has ended.
  void Serve();
  // Thread-safe: ends the connection at its next wake-up, whatever it is doing.
  void End() { waker_->Stop(); }

 private:
  Admitted admitted_;
  const ConnectionParts& parts_;
  const std::shared_ptr<ssh::Waker> waker_;
};

}  // namespace corvane::core::sftp
