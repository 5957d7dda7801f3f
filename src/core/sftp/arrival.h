#pragma once

#include <string>

#include "ssh/peer_address.h"

namespace corvane::core::sftp {

// What the first bytes of a new connection decide while the PROXY protocol is on (proxy_from
// is set): who the client is, and whether the connection goes on to SSH.
struct Arrival {
  enum class Next {
    kServe,   // on to the SSH handshake, with client as the client
    kRefuse,  // close it, counting reason in the refusals' line
    kDrop,    // close it without a word: a balancer's health check (LOCAL), or it ended
  };
  Next next = Next::kServe;
  ssh::PeerAddress client;
  std::string reason;  // kRefuse: why, for the refusals' line (never text from the peer)
};

// peer: the socket's peer; fromBalancer: whether proxy_from holds it. A balancer's connection
// must begin with a header (within 10 seconds), whose client then stands for the peer; any
// other connection must not begin with one (it gets half a second to show that it does not;
// SSH clients speak at once). stopFd ends the wait early when it becomes readable.
Arrival Arrive(int fd, const ssh::PeerAddress& peer, bool fromBalancer, int stopFd);

}  // namespace corvane::core::sftp
