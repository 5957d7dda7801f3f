#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_process.h"
#include "ssh/test_support.h"

namespace corvane::core::sftp::testkit {

// Servers in folders of their own with the same host key and settings. Each has a shared
// folder: its lockout folder is SHARE/log and the account alice/right has its root in
// SHARE/data. Servers given one folder (or different mounts of one shared file system) thus
// share the lockouts and the files.
class Nodes {
 public:
  // count servers sharing one temporary folder.
  Nodes(int count, const nlohmann::json& settings);
  // A server for each shared folder.
  Nodes(const std::vector<std::filesystem::path>& shares, const nlohmann::json& settings);

  bool Start();
  ServerProcess& operator[](size_t i) { return nodes_[i]; }
  size_t size() const { return nodes_.size(); }
  std::filesystem::path Lockouts(size_t i = 0) const { return shares_[i] / "log"; }
  std::filesystem::path Root(size_t i = 0) const { return shares_[i] / "data"; }
  std::string Logs();

 private:
  ssh::testkit::TempDir shared_;
  std::vector<std::filesystem::path> shares_;
  std::vector<ServerProcess> nodes_;
};

// The ledger's number for key in the lockout folder, or -1 when it has none.
int64_t LedgerValue(const std::filesystem::path& folder, const std::string& key);
// True when the ledger holds a lock for key that has not run out.
bool Locked(const std::filesystem::path& folder, const std::string& key);

// HAProxy as a child process, balancing round robin over the servers with PROXY version 2 and
// checking their health every 200 ms with LOCAL headers.
class Balancer {
 public:
  Balancer(int port, const std::vector<int>& servers);
  ~Balancer();
  // True once it listens.
  bool Start();
  int Port() const { return port_; }
  std::string Log() const;
  // A command on its admin socket ("disable server nodes/node0"); its answer.
  std::string Command(const std::string& command) const;
  // Waits (at most 20 s) until the balancer's checks find node i up.
  bool Up(size_t i) const;

 private:
  std::string Socket() const { return dir_ / "admin.sock"; }

  ssh::testkit::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// True when HAProxy can be run; tests that need it skip otherwise.
bool HaveHAProxy();

}  // namespace corvane::core::sftp::testkit
