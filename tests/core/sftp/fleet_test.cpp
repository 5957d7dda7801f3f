// Several servers as one service: real server processes that share one lockout folder, alone
// and behind a real HAProxy that sends PROXY version 2 headers; and the PROXY rules at the door
// of one server, over raw sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "system/file/unique_fd.h"

namespace corvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using ssh::testkit::ReadFile;
using ssh::testkit::TempDir;
using system::file::UniqueFd;
using testkit::ClosedByServer;
using testkit::ConnectFrom;
using testkit::Send;
using testkit::ServerProcess;
using testkit::Sftp;
using namespace std::chrono_literals;

constexpr const char* kLockText = "错误次数过多请 15 分钟后再试";

// The ledger of key in folder: its number, or -1 when there is none.
int64_t LedgerValue(const fs::path& folder, const std::string& key) {
  fs::path file = folder / (key + ".log");
  if (!fs::exists(file)) return -1;
  return std::stoll(ReadFile(file));
}

bool Locked(const fs::path& folder, const std::string& key) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return LedgerValue(folder, key) > now.count();
}

// Servers in folders of their own whose log/ is one shared folder, with the same host key and
// settings.
class Nodes {
 public:
  Nodes(int count, const nlohmann::json& settings) : nodes_(count) {
    for (ServerProcess& node : nodes_) {
      node.ShareLockoutFolder(Lockouts());
      node.WriteConfig(settings);
    }
    nodes_[0].MakeKey("-t ed25519");
    for (size_t i = 1; i < nodes_.size(); ++i) nodes_[i].WriteKey(ReadFile(nodes_[0].Dir() / "key" / "sftp_rsa"));
  }
  bool Start() {
    for (ServerProcess& node : nodes_) {
      if (!node.Start()) return false;
    }
    return true;
  }
  fs::path Lockouts() const { return fs::path(shared_.path()) / "log"; }
  ServerProcess& operator[](size_t i) { return nodes_[i]; }
  std::string Logs() {
    std::string all;
    for (ServerProcess& node : nodes_) all += node.Log();
    return all;
  }

 private:
  TempDir shared_;
  std::vector<ServerProcess> nodes_;
};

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

// HAProxy as a child process, balancing round robin over the servers with PROXY version 2 and
// checking their health every 200 ms with LOCAL headers.
class Balancer {
 public:
  Balancer(int port, const std::vector<int>& servers) : port_(port) {
    std::ofstream config(dir_ / "haproxy.cfg");
    config << "global\n  maxconn 200\n  stats socket " << Socket() << " level admin\n"
           << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
           << "  retries 3\n  option redispatch 1\n"
           << "frontend sftp\n  bind 127.0.0.1:" << port << "\n  default_backend nodes\n"
           << "backend nodes\n  balance roundrobin\n";
    for (size_t i = 0; i < servers.size(); ++i) {
      config << "  server node" << i << " 127.0.0.1:" << servers[i]
             << " send-proxy-v2 check check-send-proxy inter 200ms\n";
    }
  }
  ~Balancer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // True once it listens.
  bool Start() {
    const std::string config = dir_ / "haproxy.cfg", log = dir_ / "haproxy.log";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      execlp("haproxy", "haproxy", "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Its output ends with no line when it is ready; ask the port instead. The probe it
    // relays reaches a server as a connection that ends before SSH begins.
    for (int i = 0; i < 250; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      if (connect(probe.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int Port() const { return port_; }
  std::string Log() const { return ReadFile(dir_ / "haproxy.log"); }

  // A command on its admin socket ("disable server nodes/node0"); its answer.
  std::string Command(const std::string& command) const {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof(to.sun_path), "%s", Socket().c_str());
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return "no admin socket";
    const std::string line = command + "\n";
    if (write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "not sent";
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = read(fd.Get(), buf, sizeof(buf))) > 0;) answer.append(buf, static_cast<size_t>(n));
    return answer;
  }
  // Waits (at most 20 s) until the balancer's checks find node i up.
  bool Up(size_t i) const {
    for (int tries = 0; tries < 100; ++tries) {
      std::string state = Command("show servers state nodes");
      // A row per server: ... node<i> 127.0.0.1 <operational state> ...; 2 is running.
      if (state.find(" node" + std::to_string(i) + " 127.0.0.1 2 ") != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

 private:
  std::string Socket() const { return dir_ / "admin.sock"; }

  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// Two servers behind HAProxy, trusting it, with one lockout folder: clients are known by
// their own addresses, in the login records and the ledger; seven wrong passwords lock an
// address on both servers while another address still logs in; a header from an address
// that is not trusted is refused.
TEST(Fleet, BehindHAProxyClientsAreKnownAndLockedOutByTheirOwnAddress) {
  if (std::system("command -v haproxy >/dev/null 2>&1") != 0) {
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
  if (std::system("command -v haproxy >/dev/null 2>&1") != 0) {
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
