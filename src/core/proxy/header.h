#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The PROXY protocol header (versions 1 and 2) that a load balancer puts before the bytes of
// the connection it relays, naming the client it relays for. Parsing is pure: the bytes that
// have arrived so far in, a verdict out.
namespace corvane::core::proxy {

// The longest header taken: a version 1 line is at most 107 bytes; a version 2 header is 16
// bytes and the block it announces, which with its optional extensions (TLVs) balancers keep
// far below this.
inline constexpr size_t kMaxHeader = 1024;

struct Header {
  size_t length = 0;  // bytes of the header, the line end included
  // LOCAL (version 2): the balancer made the connection itself, a health check.
  bool local = false;
  // The client's address and port; none for LOCAL, and for a relayed connection whose
  // client has no IP address (version 1 UNKNOWN, version 2 UNSPEC or UNIX).
  std::optional<sockaddr_storage> source;
};

struct Parsed {
  enum class Status {
    kHeader,      // a whole header: header is set
    kIncomplete,  // every byte so far may begin a header; more are needed to tell
    kNotProxy,    // the bytes begin with neither version's signature
    kMalformed,   // a header's signature, then bytes the protocol does not allow: problem says why
  };
  Status status = Status::kIncomplete;
  Header header;
  std::string problem;
};

// The verdict on the first bytes of a connection. When the status is kIncomplete, all of
// bytes belongs to the header being sent, so a reader may consume them and wait for more.
Parsed Parse(std::span<const uint8_t> bytes);

}  // namespace corvane::core::proxy
