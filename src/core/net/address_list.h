#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::core::net {

// A list of IP addresses ("192.0.2.10", "2001:db8::5") and ranges in CIDR notation
// ("10.0.0.0/8", "2001:db8::/48"): the balancers whose PROXY headers are believed
// ("proxy_from"), the addresses an account may log in from ("allow_from").
class AddressList {
 public:
  // Fails on the first entry that is neither, on a range with bits set beyond its prefix
  // ("10.0.0.1/8" is more likely a typing error than the range meant), and on an
  // IPv4-mapped IPv6 entry (clients are compared in IPv4 form: write the IPv4 address). The
  // message names the entry; the caller adds the setting it came from.
  static Result<AddressList> Parse(const std::vector<std::string>& entries);

  bool Empty() const { return ranges_.empty(); }
  // host: an IPv4 or IPv6 address literal, as ssh::PeerAddress::host gives it.
  bool Contains(std::string_view host) const;

 private:
  struct Range {
    bool v6;
    std::array<uint8_t, 16> network;
    unsigned prefix;
  };
  std::vector<Range> ranges_;
};

}  // namespace corvane::core::net
