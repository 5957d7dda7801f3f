/*
 * Checks how a socket address becomes a bare host and a text with the port, from addresses built
 * out of literals.
 */
#include "ssh/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace corvane::ssh {
namespace {

sockaddr_storage Address(const std::string& host, uint16_t port) {
  sockaddr_storage address{};
  if (host.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &in.sin_addr);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr);
  }
  return address;
}

TEST(PeerAddress, HostHasNoBracketsOrPortAndMappedAddressesAreIpv4) {
  struct Case {
    std::string address, host, text;
  };
  // The mapped row must read like the first one although it arrives as IPv6; the last must come
  // back in lower case with its zeros compressed.
  for (const auto& c : std::vector<Case>{
           {"192.0.2.7", "192.0.2.7", "192.0.2.7:50000"},
           {"2001:db8::1", "2001:db8::1", "[2001:db8::1]:50000"},
           {"::1", "::1", "[::1]:50000"},
           {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.7:50000"},
           {"2001:DB8:0:0:0:0:0:2", "2001:db8::2", "[2001:db8::2]:50000"},
       }) {
    PeerAddress peer = FormatPeerAddress(Address(c.address, 50000));
    EXPECT_EQ(peer.host, c.host) << c.address;
    EXPECT_EQ(peer.text, c.text) << c.address;
  }
}

TEST(PeerAddress, ZoneAppearsInTheTextOnly) {
  sockaddr_storage address = Address("fe80::1", 22);
  reinterpret_cast<sockaddr_in6&>(address).sin6_scope_id = 1;  // the loopback interface
  PeerAddress peer = FormatPeerAddress(address);
  EXPECT_EQ(peer.host, "fe80::1");
  // Scope id 1 is shown by interface name, so this text needs interface 1 to be called lo.
  EXPECT_EQ(peer.text, "[fe80::1%lo]:22");
}

}  // namespace
}  // namespace corvane::ssh
