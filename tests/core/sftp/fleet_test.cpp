// Several servers as one service: real server processes that share one lockout folder, alone
// and behind a real HAProxy that sends PROXY version 2 headers; and the PROXY rules at the door
// of one server, over raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet_support.h"
#include "server_process.h"
#include "system/file/unique_fd.h"

namespace corvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using ssh::testkit::ReadFile;
using ssh::testkit::TempDir;
using system::file::UniqueFd;
using testkit::Balancer;
using testkit::ClosedByServer;
using testkit::ConnectFrom;
using testkit::LedgerValue;
using testkit::Locked;
using testkit::Nodes;
using testkit::Send;
using testkit::ServerProcess;
using testkit::Sftp;
using namespace std::chrono_literals;

constexpr const char* kLockText = "错误次数过多请 15 分钟后再试";

// Servers that share their lockout folder count every failed login of an address once,
// whichever of them it reached, also when they reach it at the same moment.
TEST(SharedLockouts, FailuresAtOnceOnTwoServersAreAllCounted) {
  Nodes nodes(2, {{"max_auth_error", 100}});
  ASSERT_TRUE(nodes.Start()) << nodes.Logs();
  std::vector<std::thread> attempts;
  for (int i = 0; i < 8; ++i) {
    attempts.emplace_back([&nodes, i] { Sftp(nodes[i % 2].Port(), "alice", "wrong", "ls\n", nullptr, "127.0.0.2"); });
  }
  for (std::thread& t : attempts) t.join();
  EXPECT_EQ(LedgerValue(nodes.Lockouts(), "127.0.0.2"), 8) << nodes.Logs();
}

// Failures taking turns between two servers lock the address at the seventh; both refuse it at
// its next attempt, right password or not, while another address logs in on both.
TEST(SharedLockouts, ALockWrittenByOneServerHoldsOnTheOther) {
  Nodes nodes(2, nlohmann::json::object());
  ASSERT_TRUE(nodes.Start()) << nodes.Logs();
  for (int i = 0; i < 7; ++i) {
    EXPECT_NE(Sftp(nodes[i % 2].Port(), "alice", "wrong", "ls\n", nullptr, "127.0.0.2"), 0);
    if (i < 6) {
      EXPECT_EQ(LedgerValue(nodes.Lockouts(), "127.0.0.2"), i + 1) << i;
    }
  }
  EXPECT_TRUE(Locked(nodes.Lockouts(), "127.0.0.2"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(Sftp(nodes[i].Port(), "alice", "right", "ls\n", nullptr, "127.0.0.2"), 0) << i;
    EXPECT_TRUE(nodes[i].WaitForLog(kLockText)) << nodes[i].Log();
    EXPECT_EQ(Sftp(nodes[i].Port(), "alice", "right", "ls\n", nullptr, "127.0.0.3"), 0) << nodes[i].Log();
  }
}

// Two servers behind HAProxy, trusting it, with one lockout folder: clients are known by
// their own addresses, in the login records and the ledger; seven wrong passwords lock an
// address on both servers while another address still logs in; a header from an address
// that is not trusted is refused.
TEST(Fleet, BehindHAProxyClientsAreKnownAndLockedOutByTheirOwnAddress) {
  if (!testkit::HaveHAProxy()) {
    GTEST_SKIP() << "HAProxy is not installed (scripts/install-deps installs it where the package can be had): "
                    "skipping the test of servers behind a load balancer";
  }
  Nodes nodes(2, {{"proxy_from", {"127.0.0.1"}}});
  ASSERT_TRUE(nodes.Start()) << nodes.Logs();
  Balancer balancer(testkit::FreePort(), {nodes[0].Port(), nodes[1].Port()});
  ASSERT_TRUE(balancer.Start()) << balancer.Log();
  const int port = balancer.Port();

  ASSERT_EQ(Sftp(port, "alice", "right", "ls\n", nullptr, "127.0.0.2"), 0) << nodes.Logs();
  EXPECT_NE(nodes.Logs().find("已登录：SFTP 成功，用户名：alice，目录："), std::string::npos);
  EXPECT_NE(nodes.Logs().find("，客户端：127.0.0.2:"), std::string::npos) << nodes.Logs();

  for (int i = 0; i < 7; ++i) {
    EXPECT_NE(Sftp(port, "alice", "wrong", "ls\n", nullptr, "127.0.0.2"), 0);
    if (i < 6) {
      EXPECT_EQ(LedgerValue(nodes.Lockouts(), "127.0.0.2"), i + 1) << i;
    }
  }
  EXPECT_TRUE(Locked(nodes.Lockouts(), "127.0.0.2"));
  EXPECT_EQ(LedgerValue(nodes.Lockouts(), "127.0.0.1"), -1) << "the balancer's own address is never counted";
  // Round robin: two attempts in a row reach both servers.
  for (int i = 0; i < 2; ++i) EXPECT_NE(Sftp(port, "alice", "right", "ls\n", nullptr, "127.0.0.2"), 0);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(nodes[i].WaitForLog(kLockText)) << i << "\n" << nodes[i].Log();

  EXPECT_EQ(Sftp(port, "alice", "right", "ls\n", nullptr, "127.0.0.3"), 0) << nodes.Logs();
  EXPECT_NE(nodes.Logs().find("，客户端：127.0.0.3:"), std::string::npos) << nodes.Logs();

  UniqueFd forged = ConnectFrom("127.0.0.2", nodes[0].Port());
  Send(forged, "PROXY TCP4 127.0.0.3 127.0.0.1 50000 22\r\n");
  EXPECT_TRUE(ClosedByServer(forged, 5s));
  EXPECT_TRUE(nodes[0].WaitForLog("PROXY header from an address not in proxy_from")) << nodes[0].Log();
  // That was the only refusal: the health checks meanwhile were closed without a word.
  EXPECT_EQ(ServerProcess::Count(nodes.Logs(), "拒绝未登录的连接"), 1) << nodes.Logs();
  EXPECT_EQ(ServerProcess::Count(balancer.Log(), "DOWN"), 0) << balancer.Log();
}

// A rolling restart as operators do it behind a balancer: each server in turn is taken out of
// the balancer's rotation, stopped with a grace (its sessions finish), started again and put
// back, while 8 clients upload and download in a loop through the balancer. No transfer is
// lost: every client run succeeds and every file comes back as it went.
TEST(Fleet, ARollingRestartWithAStopGraceLosesNoTransfer) {
  if (!testkit::HaveHAProxy()) {
    GTEST_SKIP() << "HAProxy is not installed: skipping the rolling restart behind a load balancer";
  }
  Nodes nodes(2, {{"proxy_from", {"127.0.0.1"}}, {"shutdown_grace_time", 30}});
  ASSERT_TRUE(nodes.Start()) << nodes.Logs();
  Balancer balancer(testkit::FreePort(), {nodes[0].Port(), nodes[1].Port()});
  ASSERT_TRUE(balancer.Start()) << balancer.Log();
  ASSERT_TRUE(balancer.Up(0) && balancer.Up(1)) << balancer.Command("show servers state nodes");

  std::atomic<bool> done{false};
  std::atomic<int> runs{0};
  std::vector<std::string> failures(8);
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      TempDir local;
      const std::string name = "c" + std::to_string(c);
      for (int round = 0; !done && failures[c].empty(); ++round) {
        const fs::path sent = fs::path(local.path()) / "sent", back = fs::path(local.path()) / "back";
        std::string bytes(1 << 20, '\0');
        for (size_t i = 0; i < bytes.size(); i += 64) bytes[i] = static_cast<char>(c * 31 + round + i / 64);
        std::ofstream(sent, std::ios::binary) << bytes;
        fs::remove(back);
        std::string output;
        const std::string batch = "put " + sent.string() + " " + name + "\nget " + name + " " + back.string() + "\n";
        if (Sftp(balancer.Port(), "alice", "right", batch, &output) != 0) {
          failures[c] = "round " + std::to_string(round) + ": " + output;
        } else if (ReadFile(back) != bytes) {
          failures[c] = "round " + std::to_string(round) + ": the file came back changed";
        }
        ++runs;
      }
    });
  }
  std::this_thread::sleep_for(2s);
  std::string stopped;  // the logs of the runs that were stopped
  for (size_t i = 0; i < 2; ++i) {
    const std::string server = "nodes/node" + std::to_string(i);
    balancer.Command("disable server " + server);
    EXPECT_EQ(nodes[i].Stop(), 0) << nodes[i].Log();
    stopped += nodes[i].Log();
    ASSERT_TRUE(nodes[i].Start()) << nodes[i].Log();
    balancer.Command("enable server " + server);
    ASSERT_TRUE(balancer.Up(i)) << balancer.Command("show servers state nodes");
    std::this_thread::sleep_for(1s);
  }
  done = true;
  for (std::thread& client : clients) client.join();
  for (int c = 0; c < 8; ++c) EXPECT_EQ(failures[c], "") << "client " << c << "\n" << stopped << nodes.Logs();
  EXPECT_GE(runs.load(), 16) << "the clients hardly ran";
}

// A version 2 header naming client (IPv4, network order) from port 50000 to 127.0.0.1:22.
std::string V2Header(const uint8_t (&client)[4]) {
  std::string h("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  h.append(reinterpret_cast<const char*>(client), 4);
  return h + std::string("\x7f\x00\x00\x01\xc3\x50\x00\x16", 8);
}

// What a server that trusts 127.0.0.1 as its balancer does with the first bytes of a
// connection: a refusal is closed with one log line saying why, a balancer's health check
// (LOCAL) is closed without a word, and a client that is no balancer and sends no header is
// served as ever.
TEST(ProxyDoor, FirstBytesOfAConnection) {
  struct Case {
    const char* name;
    const char* from;
    std::string bytes;
    const char* logged;  // the refusal's reason; nullptr: nothing is logged
  };
  const Case cases[] = {
      {"a balancer without a header", "127.0.0.1", "SSH-2.0-OpenSSH_9.2\r\n",
       "no PROXY header from a balancer in proxy_from"},
      {"a balancer's malformed header", "127.0.0.1", "PROXY TCP4 127.0.0.2 nowhere 1 2\r\n", "malformed PROXY header"},
      {"a balancer's header without a client address", "127.0.0.1", "PROXY UNKNOWN\r\n",
       "PROXY header without a client address"},
      {"a header from an address that is no balancer", "127.0.0.2", V2Header({127, 0, 0, 3}),
       "PROXY header from an address not in proxy_from"},
      {"a balancer's health check", "127.0.0.1", std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.WriteConfig({{"proxy_from", {"127.0.0.1/32", "::1"}}});
    server.MakeKey("-t ed25519");
    ASSERT_TRUE(server.Start()) << server.Log();
    UniqueFd fd = ConnectFrom(c.from, server.Port());
    Send(fd, c.bytes);
    EXPECT_TRUE(ClosedByServer(fd, 5s));
    // A client from elsewhere that sends no header logs in as ever, and the line, if any, is
    // written by then.
    EXPECT_EQ(Sftp(server.Port(), "alice", "right", "ls\n", nullptr, "127.0.0.2"), 0) << server.Log();
    const std::string log = server.Log();
    EXPECT_EQ(ServerProcess::Count(log, "拒绝未登录的连接"), c.logged ? 1 : 0) << log;
    if (c.logged) {
      EXPECT_EQ(ServerProcess::Count(log, c.logged), 1) << log;
    }
    EXPECT_EQ(ServerProcess::Count(log, "PROXY header"), c.logged ? 1 : 0) << log;
  }
}

// The bound on connections waiting to log in from one address counts the client that a
// balancer's header names, and never binds the balancer itself.
TEST(ProxyDoor, PerAddressBoundCountsTheClientNamedInTheHeader) {
  ServerProcess server;
  server.WriteConfig({{"proxy_from", {"127.0.0.0/8"}}, {"max_unauthenticated_per_host", 2}});
  server.MakeKey("-t ed25519");
  ASSERT_TRUE(server.Start()) << server.Log();
  // Three name 192.0.2.7, two 192.0.2.8: whichever of the first three comes last is refused.
  std::vector<UniqueFd> seven, eight;
  for (int i = 0; i < 3; ++i) {
    seven.push_back(ConnectFrom("127.0.0.1", server.Port()));
    Send(seven.back(), V2Header({192, 0, 2, 7}));
  }
  for (int i = 0; i < 2; ++i) {
    eight.push_back(ConnectFrom("127.0.0.1", server.Port()));
    Send(eight.back(), V2Header({192, 0, 2, 8}));
  }
  int closed = 0;
  for (const UniqueFd& fd : seven) closed += ClosedByServer(fd, 2s) ? 1 : 0;
  EXPECT_EQ(closed, 1) << "of three from 192.0.2.7";
  for (const UniqueFd& fd : eight) EXPECT_FALSE(ClosedByServer(fd, 300ms)) << "two from 192.0.2.8 wait";
  EXPECT_TRUE(server.WaitForLog("too many from one address，最近一个来自：192.0.2.7")) << server.Log();
}

// A balancer list that does not say what the operator meant stops the start: serving with
// fewer balancers than listed would refuse their clients, with more would trust strangers.
TEST(ProxyDoor, AnEntryThatIsNoAddressStopsTheStart) {
  ServerProcess server;
  server.WriteConfig({{"proxy_from", {"127.0.0.1", "10.0.0.1/8"}}});
  server.MakeKey("-t ed25519");
  EXPECT_FALSE(server.Start());
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_NE(server.Log().find(R"(proxy_from: "10.0.0.1/8" has bits set beyond its prefix length)"), std::string::npos)
      << server.Log();
}

}  // namespace
}  // namespace corvane::core::sftp
