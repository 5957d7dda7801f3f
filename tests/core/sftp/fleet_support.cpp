/*
 * Runs several SFTP server processes as one fleet and puts an HAProxy process in front of them.
 * The servers get the same host key and, unless told otherwise, one shared temporary folder, so a
 * client or a lockout can move between them. Lockout state is read straight from the ledger files
 * on disk. The balancer's configuration is written on construction, its process starts on request,
 * and its admin socket then answers questions about the servers' state.
 */
#include "fleet_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "formatter/util/value.h"
#include "system/file/unique_fd.h"

namespace corvane::core::sftp::testkit {

namespace fs = std::filesystem;
using ssh::testkit::ReadFile;
using system::file::UniqueFd;
using namespace std::chrono_literals;

// An empty path stands for the temporary folder of the servers.
Nodes::Nodes(int count, const nlohmann::json& settings)
    : Nodes(std::vector<fs::path>(static_cast<size_t>(count)), settings) {}

// At least one share is needed, because the first node makes the host key that the others copy.
Nodes::Nodes(const std::vector<fs::path>& shares, const nlohmann::json& settings)
    : shares_(shares), nodes_(shares.size()) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (shares_[i].empty()) shares_[i] = shared_.path();
    nodes_[i].ShareLockoutFolder(Lockouts(i));
    fs::create_directories(Root(i));
    nlohmann::json config = {{"users",
                              {{{"name", "alice"},
                                {"pass", formatter::util::Md5("right")},
                                {"root", Root(i).string()},
                                {"enabled", true}}}}};
    // update() replaces whole top-level keys, so a "users" in settings removes alice rather than
    // adding to her.
    config.update(settings);
    nodes_[i].WriteConfig(config);
  }
  nodes_[0].MakeKey("-t ed25519");
  for (size_t i = 1; i < nodes_.size(); ++i) nodes_[i].WriteKey(ReadFile(nodes_[0].Dir() / "key" / "sftp_rsa"));
}

bool Nodes::Start() {
  for (ServerProcess& node : nodes_) {
    if (!node.Start()) return false;
  }
  return true;
}

std::string Nodes::Logs() {
  std::string all;
  for (ServerProcess& node : nodes_) all += node.Log();
  return all;
}

// Gives -1 when the key has no file. Only the leading number is parsed, and stoll throws if there
// is none.
int64_t LedgerValue(const fs::path& folder, const std::string& key) {
  fs::path file = folder / (key + ".log");
  if (!fs::exists(file)) return -1;
  return std::stoll(ReadFile(file));
}

// The ledger number is compared as nanoseconds since the epoch; a missing file's -1 is never later
// than now, so it counts as unlocked.
bool Locked(const fs::path& folder, const std::string& key) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return LedgerValue(folder, key) > now.count();
}

Balancer::Balancer(int port, const std::vector<int>& servers) : port_(port) {
  std::ofstream config(dir_ / "haproxy.cfg");
  config << "global\n  maxconn 200\n  stats socket " << Socket() << " level admin\n"
         << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
         << "  retries 3\n  option redispatch 1\n"
         << "frontend sftp\n  bind 127.0.0.1:" << port << "\n  default_backend nodes\n"
         << "backend nodes\n  balance roundrobin\n";
  for (size_t i = 0; i < servers.size(); ++i) {
    // Connections and health checks both open with a PROXY v2 header, so the servers must be
    // configured to accept it. Up() relies on the names node0, node1 and so on.
    config << "  server node" << i << " 127.0.0.1:" << servers[i] << " send-proxy-v2 check check-send-proxy inter 200ms\n";
  }
}

Balancer::~Balancer() {
  // kill() with 0 or -1 would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

bool Balancer::Start() {
  const std::string config = dir_ / "haproxy.cfg", log = dir_ / "haproxy.log";
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // -db keeps HAProxy in the foreground, so pid_ stays the process to signal and reap.
    execlp("haproxy", "haproxy", "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Its output ends with no line when it is ready; ask the port instead. The probe it
  // relays reaches a server as a connection that ends before SSH begins.
  for (int i = 0; i < 250; ++i) {
    // An early exit, including the 127 of a failed exec, is reaped here; pid_ becomes -1 so that
    // the destructor leaves it alone.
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
  // After 250 tries 20 ms apart, about 5 seconds, the child still runs and the destructor stops
  // it.
  return false;
}

std::string Balancer::Log() const { return ReadFile(dir_ / "haproxy.log"); }

std::string Balancer::Command(const std::string& command) const {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof(to.sun_path), "%s", Socket().c_str());
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return "no admin socket";
  const std::string line = command + "\n";
  if (write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "not sent";
  std::string answer;
  char buf[4096];
  // HAProxy closes the connection after answering, which ends this loop.
  for (ssize_t n; (n = read(fd.Get(), buf, sizeof(buf))) > 0;) answer.append(buf, static_cast<size_t>(n));
  return answer;
}

// Polls for about 20 seconds. The space after the name keeps node1 from matching node10.
bool Balancer::Up(size_t i) const {
  for (int tries = 0; tries < 100; ++tries) {
    std::string state = Command("show servers state nodes");
    // A row per server: ... node<i> 127.0.0.1 <operational state> ...; 2 is running.
    if (state.find(" node" + std::to_string(i) + " 127.0.0.1 2 ") != std::string::npos) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

bool HaveHAProxy() { return std::system("command -v haproxy >/dev/null 2>&1") == 0; }

}  // namespace corvane::core::sftp::testkit
