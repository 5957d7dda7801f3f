#include "core/sftp/arrival.h"

#include <chrono>

#include "core/proxy/receive.h"

namespace corvane::core::sftp {
namespace {

using Clock = std::chrono::steady_clock;
using Next = Arrival::Next;

// Balancers send the header as soon as they connect; the time only bounds a stalled one.
constexpr auto kHeaderTime = std::chrono::seconds(10);
// Long enough for a header sent with the connection to arrive, short enough not to be felt by
// a client that waits for the server to speak first.
constexpr auto kLookTime = std::chrono::milliseconds(500);

Arrival Refuse(const ssh::PeerAddress& peer, std::string reason) {
  return Arrival{Next::kRefuse, peer, std::move(reason)};
}
Arrival Serve(const ssh::PeerAddress& client) { return Arrival{Next::kServe, client, ""}; }
Arrival Drop(const ssh::PeerAddress& peer) { return Arrival{Next::kDrop, peer, ""}; }

Arrival FromBalancer(int fd, const ssh::PeerAddress& peer, int stopFd) {
  Result<proxy::Header> header = proxy::Receive(fd, Clock::now() + kHeaderTime, stopFd);
  if (!header.Ok()) {
    const Error& err = header.Error();
    if (err.Is(proxy::ErrEnded())) return Drop(peer);
    if (err.Is(proxy::ErrNoHeader())) return Refuse(peer, "no PROXY header from a balancer in proxy_from");
    if (err.Is(proxy::ErrTimedOut())) return Refuse(peer, "no PROXY header in time from a balancer in proxy_from");
    // The parser's problems are texts of its own, none of the peer's bytes.
    return Refuse(peer, "malformed PROXY header: " + err.Message());
  }
  if (header.Value().local) return Drop(peer);
  // Without the client's address the balancer's own would stand for every client it relays.
  if (!header.Value().source) return Refuse(peer, "PROXY header without a client address");
  return Serve(ssh::FormatPeerAddress(*header.Value().source));
}

}  // namespace

Arrival Arrive(int fd, const ssh::PeerAddress& peer, bool fromBalancer, int stopFd) {
  if (fromBalancer) return FromBalancer(fd, peer, stopFd);
  if (proxy::Announced(fd, Clock::now() + kLookTime, stopFd)) {
    return Refuse(peer, "PROXY header from an address not in proxy_from");
  }
  return Serve(peer);
}

}  // namespace corvane::core::sftp
