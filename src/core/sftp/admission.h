#pragma once

#include <memory>
#include <optional>

#include "core/metrics/metrics.h"
#include "core/sftp/prelogin.h"
#include "core/sftp/settings.h"
#include "logging/logger.h"
#include "ssh/peer_address.h"
#include "ssh/waker.h"
#include "system/file/unique_fd.h"

namespace corvane::core::sftp {

// A connection let in, with what its life needs from its arrival on.
struct Admitted {
  system::file::UniqueFd socket;
  ssh::PeerAddress peer;
  bool fromBalancer = false;  // proxy_from holds peer
  std::shared_ptr<ssh::Waker> waker;  // stopping it ends the connection
  std::unique_ptr<PreLoginLimits::Place> place;  // held until it has logged in or ended
  std::shared_ptr<const Settings> settings;  // in force when it arrived
};

// Who gets in before login: every accepted socket passes here first, so that strangers can take
// neither the descriptors nor the threads that logged-in users need. Thread-safe.
class Admission {
 public:
  // The bounds of config on waiting connections, kept well below what descriptors allow: each
  // waiting connection holds two descriptors and a thread.
  static PreLoginLimits::Limits LimitsOf(const Config& config, size_t descriptors);

  Admission(PreLoginLimits::Limits limits, logging::Logger& logger, metrics::Metrics* metrics);

  // Takes an accepted socket: its place among the connections waiting to log in, or nothing (the
  // socket closed at once) when descriptors run short or its address has too many waiting. A
  // trusted balancer's connection counts under the client its PROXY header names, once Arrive
  // has read it.
  std::optional<Admitted> Admit(int fd, std::shared_ptr<const Settings> settings);

  // Behind balancers (proxy_from set): the client that the connection's first bytes name, or
  // nothing when it is to be closed.
  std::optional<ssh::PeerAddress> Arrive(Admitted& admitted);

 private:
  metrics::Metrics* const metrics_;
  PreLoginLimits preLogin_;
};

}  // namespace corvane::core::sftp
