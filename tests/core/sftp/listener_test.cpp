/*
 * Checks address splitting and TCP listening against real loopback sockets. Table cases compare
 * the parsed parts or the exact error text. The listening tests bind port 0, so the kernel picks a
 * free port, read that port back from the listener's own address, and then connect to it. IPv6
 * expectations run only where the IPv6 loopback can be bound. The last test closes a listener
 * while another thread waits in accept.
 */
#include "core/sftp/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace corvane::core::sftp {
namespace {

TEST(SplitHostPort, TakesTheUsualForms) {
  struct Case {
    std::string address, host, port, error;
  };
  // An empty error marks an address that must parse. Brackets are stripped from the host, so
  // "[::]:2022" gives "::" and "2022"; without them "::1:2022" is refused, as its colons are
  // ambiguous. An empty host is accepted.
  for (const auto& c : std::vector<Case>{
           {"0.0.0.0:2022", "0.0.0.0", "2022", ""},
           {"localhost:22", "localhost", "22", ""},
           {"[::]:2022", "::", "2022", ""},
           {"[2001:db8::1]:0", "2001:db8::1", "0", ""},
           {":2022", "", "2022", ""},
           {"::::2022", "", "", "listen tcp: address ::::2022: too many colons in address"},
           {"::1:2022", "", "", "listen tcp: address ::1:2022: too many colons in address"},
           {"host", "", "", "listen tcp: address host: missing port in address"},
           {"[::1:2022", "", "", "listen tcp: address [::1:2022: missing ']' in address"},
           {"[::1]x:2022", "", "", "listen tcp: address [::1]x:2022: missing port in address"},
       }) {
    auto parts = SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(parts.Ok()) << c.address << ": " << parts.Error().Message();
      EXPECT_EQ(parts.Value().host, c.host) << c.address;
      EXPECT_EQ(parts.Value().port, c.port) << c.address;
    } else {
      ASSERT_FALSE(parts.Ok()) << c.address;
      EXPECT_EQ(parts.Error().Message(), c.error);
    }
  }
}

// Connects to port on the loopback address of family; true when the listener accepts it.
bool Reaches(Listener& listener, int family, uint16_t port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t length;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    length = sizeof(in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(port);
    length = sizeof(in6);
  }
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  close(fd);
  // Accept would block here, as no connection is queued.
  if (!connected) return false;
  auto accepted = listener.Accept();
  // The accepted descriptor belongs to the caller.
  if (accepted.Ok()) close(accepted.Value());
  return accepted.Ok();
}

uint16_t PortOf(const Listener& listener) {
  std::string addr = listener.Addr();
  // Searches from the right because an IPv6 address has colons of its own: "[::1]:4021" gives
  // 4021.
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

bool HasIpv6() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  // Creating the socket can succeed on a host without ::1, so only a bind proves the address
  // usable. Port 0 avoids a clash.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof(in6)) == 0;
  close(fd);
  return ok;
}

TEST(Listen, WildcardIpv4HostTakesBothFamilies) {
  auto listener = Listen("0.0.0.0:0");
  ASSERT_TRUE(listener.Ok()) << listener.Error().Message();
  uint16_t port = PortOf(*listener.Value());
  EXPECT_TRUE(Reaches(*listener.Value(), AF_INET, port));
  if (HasIpv6()) {
    EXPECT_TRUE(Reaches(*listener.Value(), AF_INET6, port));
  }
}

TEST(Listen, LiteralsAndNamesListenOnTheirAddressOnly) {
  auto v4 = Listen("127.0.0.1:0");
  ASSERT_TRUE(v4.Ok()) << v4.Error().Message();
  // rfind from position 0 matches only at the start, a prefix test that leaves the chosen port
  // open.
  EXPECT_EQ(v4.Value()->Addr().rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(Reaches(*v4.Value(), AF_INET, PortOf(*v4.Value())));

  auto named = Listen("localhost:0");
  ASSERT_TRUE(named.Ok()) << named.Error().Message();
  EXPECT_EQ(named.Value()->Addr().rfind("127.0.0.1:", 0), 0u) << named.Value()->Addr();

  if (HasIpv6()) {
    auto v6 = Listen("[::1]:0");
    ASSERT_TRUE(v6.Ok()) << v6.Error().Message();
    EXPECT_EQ(v6.Value()->Addr().rfind("[::1]:", 0), 0u);
    EXPECT_TRUE(Reaches(*v6.Value(), AF_INET6, PortOf(*v6.Value())));
  }
}

TEST(Listen, ReportsWhyItCannotListen) {
  auto first = Listen("127.0.0.1:0");
  ASSERT_TRUE(first.Ok());
  std::string busy = first.Value()->Addr();
  struct Case {
    std::string address, error;
  };
  for (const auto& c : std::vector<Case>{
           {busy, "listen tcp " + busy + ": bind: address already in use"},
           {"::::2022", "listen tcp: address ::::2022: too many colons in address"},
           {"127.0.0.1:65536", "listen tcp: address 127.0.0.1:65536: invalid port"},
           {"127.0.0.1:-1", "listen tcp: address 127.0.0.1:-1: invalid port"},
           {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
       }) {
    auto listener = Listen(c.address);
    ASSERT_FALSE(listener.Ok()) << c.address;
    EXPECT_EQ(listener.Error().Message(), c.error);
  }
}

TEST(Listen, CloseEndsAWaitingAccept) {
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.Ok());
  Error acceptError;
  std::thread waiter([&] { acceptError = listener.Value()->Accept().Error(); });
  // Gives the waiter time to block inside Accept before Close.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(listener.Value()->Close());
  // Joining first makes acceptError safe to read; it would hang if Close did not wake Accept.
  waiter.join();
  EXPECT_TRUE(acceptError);
  // An Error is true when it holds a failure: the first Close succeeds, a repeated one reports an
  // error.
  EXPECT_TRUE(listener.Value()->Close());
}

}  // namespace
}  // namespace corvane::core::sftp
