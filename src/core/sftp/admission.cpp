// Who gets in before login: descriptors, bounds on waiting connections, the PROXY header.
#include "core/sftp/admission.h"

#include <algorithm>

#include "core/sftp/arrival.h"
#include "system/file/descriptors.h"

namespace corvane::core::sftp {

// The total is at most an eighth of the descriptors: with 1024, no more than 128 may wait whatever
// config asks. Settings below 1 count as 1. std::clamp needs its bounds in order, so descriptors
// must be 8 or more.
PreLoginLimits::Limits Admission::LimitsOf(const Config& config, size_t descriptors) {
  PreLoginLimits::Limits limits;
  limits.perHost = static_cast<size_t>(std::max<int64_t>(config.MaxUnauthenticatedPerHost, 1));
  limits.total =
      static_cast<size_t>(std::clamp<int64_t>(config.MaxUnauthenticated, 1, static_cast<int64_t>(descriptors / 8)));
  return limits;
}

Admission::Admission(PreLoginLimits::Limits limits, logging::Logger& logger, metrics::Metrics* metrics)
    : metrics_(metrics), preLogin_(limits, logger, metrics) {}

std::optional<Admitted> Admission::Admit(int fd, std::shared_ptr<const Settings> settings) {
  Admitted admitted;
  // Owned from the first step, so that each early return below closes the socket.
  admitted.socket.Reset(fd);
  if (metrics_) metrics_->Accepted();
  Result<ssh::PeerAddress> peer = ssh::PeerAddressOf(fd);
  if (!peer.Ok()) return std::nullopt;
  admitted.peer = std::move(peer).Value();
  // Comes after the peer lookup, because the refusal is noted under its host, and before the waker
  // is made.
  if (system::file::InDescriptorReserve(fd, system::file::Claim::kConnection)) {
    preLogin_.NoteRefused(admitted.peer.host, metrics::Refusal::kDescriptors, "few descriptors left");
    return std::nullopt;
  }
  Result<std::shared_ptr<ssh::Waker>> waker = ssh::Waker::New();
  if (!waker.Ok()) return std::nullopt;
  admitted.waker = std::move(waker).Value();
  admitted.fromBalancer = settings->trusted.Contains(admitted.peer.host);
  admitted.place = admitted.fromBalancer ? preLogin_.AdmitBalancer(admitted.peer.host, admitted.waker)
                                         : preLogin_.Admit(admitted.peer.host, admitted.waker);
  if (!admitted.place) return std::nullopt;
  admitted.settings = std::move(settings);
  return admitted;
}

std::optional<ssh::PeerAddress> Admission::Arrive(Admitted& admitted) {
  // Qualified because the plain name would find this method instead of the free function.
  Arrival arrival = core::sftp::Arrive(admitted.socket.Get(), admitted.peer, admitted.fromBalancer, admitted.waker->Fd());
  if (arrival.next == Arrival::Next::kRefuse) {
    preLogin_.NoteRefused(admitted.peer.host, metrics::Refusal::kProxy, arrival.reason);
    return std::nullopt;
  }
  // A dropped connection ends without being noted as a refusal.
  if (arrival.next == Arrival::Next::kDrop) return std::nullopt;
  // The place was taken under the balancer's address; it now has to be accepted under the
  // client's.
  if (admitted.fromBalancer && !preLogin_.Identify(*admitted.place, arrival.client.host)) return std::nullopt;
  return arrival.client;
}

}  // namespace corvane::core::sftp
