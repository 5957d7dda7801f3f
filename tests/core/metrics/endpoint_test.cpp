// The metrics endpoint of a real server process: scraped over HTTP after real OpenSSH logins
// and an upload; where it listens, and the settings that stop the start.
#include <curl/curl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ledger/ledger.h"
#include "core/metrics/endpoint.h"
#include "core/sftp/server_process.h"
#include "ssh/test_support.h"
#include "system/file/unique_fd.h"

namespace corvane::core::metrics {
namespace {

using namespace std::chrono_literals;
using sftp::testkit::ClosedByServer;
using sftp::testkit::ConnectFrom;
using sftp::testkit::FreePort;
using sftp::testkit::Send;
using sftp::testkit::ServerProcess;
using sftp::testkit::Sftp;

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The body of GET http://127.0.0.1:port/metrics; empty when the request failed or took longer
// than patience.
std::string Scrape(int port, std::chrono::seconds patience = 10s) {
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(patience.count()));
  long code = 0;
  if (curl_easy_perform(curl) != CURLE_OK) body.clear();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  EXPECT_EQ(code, 200) << url;
  return body;
}

// Each sample of the text: its name with its labels, as written, to its value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// The TCP ports the process listens on: its socket descriptors matched against the kernel's
// tables of listening sockets.
std::set<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode)) ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

class MetricsEndpoint : public ::testing::Test {
 protected:
  void Start(const nlohmann::json& overrides) {
    server_.WriteConfig(overrides);
    server_.MakeKey("-t ed25519");
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }
  ServerProcess server_;
  const int metricsPort_ = FreePort();
};

// A login with an upload and a failed login move the counters by exactly that much; a lock in
// the lockout folder shows as locked once the folder is counted again; the text passes
// promtool's check.
TEST_F(MetricsEndpoint, CountersMoveByWhatHappened) {
  Start({{"metrics_listen", "127.0.0.1:" + std::to_string(metricsPort_)}});
  auto before = Samples(Scrape(metricsPort_));
  ASSERT_FALSE(before.empty());

  // OpenSSH's sftp asks for the limits (limits@openssh.com, an "extended" request) and writes
  // it in one WRITE, as they allow.
  const size_t size = 100000;
  std::ofstream(server_.Dir() / "local.bin") << std::string(size, 'x');
  ASSERT_EQ(Sftp(server_.Port(), "alice", "right", "put " + (server_.Dir() / "local.bin").string() + " up.bin\n"), 0)
      << server_.Log();
  EXPECT_NE(Sftp(server_.Port(), "alice", "wrong", "ls\n"), 0);
  ledger::Ledger::Open(ledger::Folder(server_.Dir().string() + "/"), "192.0.2.9")
      .Value()
      .LockUntil(std::chrono::system_clock::now() + std::chrono::hours(1));

  // The server notices the ends of the connections a moment after the clients have gone, and
  // the lock at its next count of the folder.
  std::string text;
  std::map<std::string, double> after;
  for (int i = 0; i < 300; ++i) {
    text = Scrape(metricsPort_);
    after = Samples(text);
    if (after["corvane_sessions_open"] == 0 && after["corvane_channels_open"] == 0 &&
        after["corvane_addresses_locked"] == 1) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto moved = [&](const std::string& sample) { return after[sample] - before[sample]; };
  const std::map<std::string, double> want = {
      {"corvane_connections_accepted_total", 2},
      {R"(corvane_logins_total{method="password",result="success"})", 1},
      {R"(corvane_logins_total{method="password",result="wrong_secret"})", 1},
      {R"(corvane_sftp_requests_total{kind="init",status="ok"})", 1},
      {R"(corvane_sftp_requests_total{kind="open",status="ok"})", 1},
      {R"(corvane_sftp_requests_total{kind="extended",status="ok"})", 1},
      {R"(corvane_sftp_requests_total{kind="write",status="ok"})", 1},
      {R"(corvane_sftp_requests_total{kind="close",status="ok"})", 1},
      {"corvane_sftp_written_bytes_total", size},
      {R"(corvane_sftp_request_duration_seconds_count{class="data"})", 1},
  };
  for (const auto& [sample, delta] : want) EXPECT_EQ(moved(sample), delta) << sample << "\n" << text;
  // Everything else stayed: no refusal, no other login, nothing read, nothing left open.
  double logins = 0, refused = 0, requests = 0, timed = 0;
  for (const auto& [sample, value] : after) {
    double delta = value - before[sample];
    if (sample.starts_with("corvane_logins_total")) logins += delta;
    if (sample.starts_with("corvane_connections_refused_total")) refused += delta;
    if (sample.starts_with("corvane_sftp_requests_total")) requests += delta;
    if (sample.starts_with("corvane_sftp_request_duration_seconds_count")) timed += delta;
  }
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(timed, requests);
  EXPECT_EQ(after["corvane_sftp_read_bytes_total"], 0);
  EXPECT_EQ(after["corvane_sftp_handles_open"], 0);
  EXPECT_EQ(after["corvane_sessions_open"], 0);
  EXPECT_EQ(after["corvane_channels_open"], 0);
  EXPECT_EQ(after["corvane_addresses_locked"], 1);
  EXPECT_EQ(after["corvane_build_info{version=\"" CORVANE_VERSION "\"}"], 1) << text;

  if (ssh::testkit::RunCommand("command -v promtool >/dev/null") != 0) {
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed: the text's format was not checked";
  }
  std::ofstream(server_.Dir() / "scrape.txt") << text;
  const std::string check = (server_.Dir() / "check.txt").string();
  EXPECT_EQ(ssh::testkit::RunCommand("promtool check metrics < '" + (server_.Dir() / "scrape.txt").string() + "' > '" +
                                     check + "' 2>&1"),
            0)
      << ssh::testkit::ReadFile(check);
}

// Each connection closed before login counts under its reason.
TEST_F(MetricsEndpoint, RefusalsCountedByReason) {
  Start({{"metrics_listen", "127.0.0.1:" + std::to_string(metricsPort_)},
         {"max_unauthenticated_per_host", 1},
         {"max_unauthenticated", 2},
         {"proxy_from", {"127.0.0.9"}}});
  const int port = server_.Port();
  auto forged = ConnectFrom("127.0.0.5", port);
  Send(forged, "PROXY TCP4 127.0.0.3 127.0.0.1 50000 22\r\n");
  EXPECT_TRUE(ClosedByServer(forged, 5s)) << "a PROXY header from an address not in proxy_from";
  // Its place among the connections waiting to log in is given back just after its socket is
  // closed; until then it would count as the oldest waiting one below.
  std::this_thread::sleep_for(500ms);
  auto oldest = ConnectFrom("127.0.0.2", port);
  auto second = ConnectFrom("127.0.0.2", port);
  EXPECT_TRUE(ClosedByServer(second, 5s)) << "a second one waiting from one address";
  auto other = ConnectFrom("127.0.0.3", port);
  auto third = ConnectFrom("127.0.0.4", port);
  EXPECT_TRUE(ClosedByServer(oldest, 5s)) << "the oldest of the two waiting, for a newcomer";

  auto samples = Samples(Scrape(metricsPort_));
  EXPECT_EQ(samples["corvane_connections_accepted_total"], 5);
  for (const auto& [reason, count] : std::map<std::string, double>{
           {"per_host_limit", 1}, {"oldest_closed", 1}, {"descriptors", 0}, {"proxy", 1}}) {
    EXPECT_EQ(samples["corvane_connections_refused_total{reason=\"" + reason + "\"}"], count) << reason;
  }
}

// Connections that send nothing, or a request that never ends, hold none of the HTTP server's
// workers for long: scrapes meanwhile are answered at once, and the server closes those
// connections itself within its time limit, the slow one however it trickles.
TEST_F(MetricsEndpoint, IdleAndSlowConnectionsCannotBlindIt) {
  Start({{"metrics_listen", "127.0.0.1:" + std::to_string(metricsPort_)}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  system::file::UniqueFd slow = ConnectFrom("127.0.0.1", metricsPort_);
  Send(slow, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::vector<system::file::UniqueFd> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(ConnectFrom("127.0.0.1", metricsPort_));
  std::this_thread::sleep_for(200ms);  // the server has taken them up
  for (int i = 0; i < 4; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(Scrape(metricsPort_, 3s).find("corvane_connections_accepted_total"), std::string::npos) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << i;
  }
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(0));
  };
  // One more byte of header every half second: the limit is on the whole request.
  bool slowClosed = false;
  while (!slowClosed && left() > 0ms) {
    [[maybe_unused]] ssize_t sent = send(slow.Get(), "X", 1, MSG_NOSIGNAL);
    slowClosed = ClosedByServer(slow, std::min(left(), std::chrono::milliseconds(500)));
  }
  EXPECT_TRUE(slowClosed);
  for (size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(ClosedByServer(idle[i], left())) << i;
}

// Without the setting the server listens on its SSH port alone; with it, on the endpoint's as
// well, which a reload that changes the setting leaves as it is.
TEST_F(MetricsEndpoint, ListensOnlyWhereConfigured) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "with metrics_listen" : "without");
    ServerProcess server;
    server.WriteConfig(on ? nlohmann::json{{"metrics_listen", "127.0.0.1:" + std::to_string(metricsPort_)}}
                          : nlohmann::json::object());
    server.MakeKey("-t ed25519");
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::set<int> want = on ? std::set<int>{server.Port(), metricsPort_} : std::set<int>{server.Port()};
    EXPECT_EQ(ListeningPorts(server.Pid()), want);
    if (!on) continue;
    server.WriteConfig({{"metrics_listen", "127.0.0.1:" + std::to_string(FreePort())}});
    kill(server.Pid(), SIGHUP);
    ASSERT_TRUE(server.WaitForLog("reload: metrics_listen changed, which takes effect at the next start"))
        << server.Log();
    EXPECT_EQ(ListeningPorts(server.Pid()), want);
    EXPECT_FALSE(Scrape(metricsPort_).empty());
  }
}

// A setting that cannot be served stops the start, as a bad listening address does.
TEST_F(MetricsEndpoint, UnusableSettingStopsTheStart) {
  ServerProcess holder;  // a process that holds the port
  holder.WriteConfig({{"port", metricsPort_}});
  holder.MakeKey("-t ed25519");
  ASSERT_TRUE(holder.Start()) << holder.Log();
  const struct {
    nlohmann::json value;
    const char* said;
  } cases[] = {
      {true, R"(metrics_listen "true": missing port)"},
      {"127.0.0.1:" + std::to_string(metricsPort_), "cannot listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    ServerProcess server;
    server.WriteConfig({{"metrics_listen", c.value}});
    server.MakeKey("-t ed25519");
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_NE(server.Log().find("监听：SFTP 端口失败，错误：metrics_listen"), std::string::npos) << server.Log();
    EXPECT_NE(server.Log().find(c.said), std::string::npos) << server.Log();
  }
}

TEST(CheckListenTest, Addresses) {
  const struct {
    const char* address;
    bool ok;
  } cases[] = {
      {"127.0.0.1:9102", true}, {"0.0.0.0:65535", true},   {"[::1]:9102", false},    {"[::]:1", false},
      {"9102", false},          {"localhost:9102", false}, {"127.0.0.1:0", false},   {"127.0.0.1:65536", false},
      {"127.0.0.1:", false},    {"127.0.0.1:91a", false},  {"::1:9102", false},      {"[::1]9102", false},
      {"", false},              {"1.2.3:9102", false},     {"127.0.0.1:9102s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!CheckListen(c.address), c.ok) << c.address << ": " << CheckListen(c.address).Message();
}

}  // namespace
}  // namespace corvane::core::metrics
