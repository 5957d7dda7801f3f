// Two servers on a GlusterFS volume (three bricks, replica 3, one mount per server) behind a
// real HAProxy: real clients in a loop, and the faults a fleet meets — a brick that dies, a
// server that dies, a rolling restart — with every file read back through the other server.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet_support.h"
#include "server_process.h"
#include "support/random_bytes.h"

namespace corvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using ssh::testkit::ReadFile;
using ssh::testkit::RunCommand;
using ssh::testkit::TempDir;
using testkit::Balancer;
using testkit::LedgerValue;
using testkit::Locked;
using testkit::Nodes;
using testkit::ServerProcess;
using testkit::Sftp;
using namespace std::chrono_literals;

// The output of a shell command (its standard output and error).
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

// The volume that scripts/fleet makes: three bricks in one folder, replicated three ways, and
// mounted twice. Brought down (and glusterd with it, if the script started it) at the end.
class GlusterVolume {
 public:
  // Why there can be no volume here; empty when there can.
  static std::string Unavailable() {
    if (geteuid() != 0) return "GlusterFS needs root";
    if (RunCommand("command -v glusterd >/dev/null 2>&1 && command -v glusterfs >/dev/null 2>&1") != 0) {
      return "GlusterFS is not installed (scripts/install-deps installs glusterfs-server where it can be had)";
    }
    if (!fs::exists("/dev/fuse")) return "there is no /dev/fuse to mount GlusterFS with";
    return "";
  }
  // The script's output when the volume cannot be made; empty once it is up.
  std::string Up() {
    std::string out = Output(Script() + " volume up " + dir_.path());
    up_ = Mounted(1) && Mounted(2);
    return up_ ? "" : out;
  }
  ~GlusterVolume() {
    if (up_) RunCommand(Script() + " volume down " + dir_.path() + " >/dev/null 2>&1");
  }
  fs::path Mount(int i) const { return fs::path(dir_.path()) / ("mnt" + std::to_string(i)); }
  fs::path Brick(int i) const { return fs::path(dir_.path()) / ("brick" + std::to_string(i)); }
  std::string Name() const {
    std::string state = ReadFile(fs::path(dir_.path()) / "state");
    size_t at = state.find("volume=");
    return at == std::string::npos ? "" : state.substr(at + 7, state.find('\n', at) - at - 7);
  }
  std::string Gluster(const std::string& args) const { return Output("gluster --mode=script " + args); }
  // The pid of brick i's process, from the volume's status; -1 when it does not run. Read from
  // the XML form: the table wraps a long brick name onto a line of its own.
  pid_t BrickPid(int i) const {
    const std::string status =
        Gluster("volume status " + Name() + " " + HostName() + ":" + Brick(i).string() + " --xml");
    size_t at = status.find("<pid>");
    if (at == std::string::npos) return -1;
    const std::string pid = status.substr(at + 5, status.find('<', at + 5) - at - 5);
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return -1;
    }
    return static_cast<pid_t>(std::stol(pid));
  }
  // True once Gluster's self-heal has nothing left to heal on any brick (at most patience).
  bool Healed(std::chrono::seconds patience) const {
    Gluster("volume heal " + Name());
    for (auto end = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < end;) {
      const std::string info = Gluster("volume heal " + Name() + " info");
      if (ServerProcess::Count(info, "Number of entries: 0") == 3) return true;
      std::this_thread::sleep_for(1s);
    }
    return false;
  }

 private:
  static std::string Script() { return std::string(CORVANE_SOURCE_DIR) + "/scripts/fleet"; }
  static std::string HostName() {
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    return name;
  }
  bool Mounted(int i) const {
    return Output("awk -v m=" + Mount(i).string() + " '$5 == m' /proc/self/mountinfo").find("glusterfs") !=
           std::string::npos;
  }

  TempDir dir_;
  bool up_ = false;
};

// What each client of a load moves in one round.
struct Work {
  int clients = 8;
  int smallFiles = 250;                 // per client: 8 × 250 = 2,000 files of 1 to 8 KiB
  int bigClients = 5;                   // clients that also move one big file each
  size_t bigBytes = size_t{100} << 20;  // 100 MiB
  bool resume = false;                  // an upload that fails is finished with reput
  bool readBackDirect = true;           // read back through the other server, not the balancer
  int rounds = 0;                       // 0: until stopped
};

// Clients in threads of their own, each from its own loopback address 127.0.0.(10 + c), each in
// a loop: upload its files through the balancer, then download them again and compare them
// byte for byte. A download goes to the server that did not take the upload (known from the
// servers' login lines, which name the client's address), straight to its port, or through the
// balancer.
class Load {
 public:
  Load(Nodes& nodes, const Balancer& balancer, Work work)
      : nodes_(nodes),
        balancer_(balancer),
        work_(work),
        failures_(static_cast<size_t>(work.clients)),
        rounds_(static_cast<size_t>(work.clients)) {
    for (int c = 0; c < work_.clients; ++c) {
      threads_.emplace_back([this, c] { Client(c); });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    done_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Waits until every client has finished atLeast rounds (at most patience); false at once
  // when a client has failed.
  bool Rounds(int atLeast, std::chrono::seconds patience) {
    for (auto end = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(mu_);
        if (*std::min_element(rounds_.begin(), rounds_.end()) >= atLeast) return true;
        if (failed_) return false;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  std::string Failures() {
    std::lock_guard lock(mu_);
    std::string all;
    for (size_t c = 0; c < failures_.size(); ++c) {
      if (!failures_[c].empty()) all += "client " + std::to_string(c) + ": " + failures_[c] + "\n";
    }
    return all;
  }
  int Resumed() const { return resumed_; }
  int Finished() const { return finished_; }

 private:
  void Fail(int c, const std::string& why) {
    std::lock_guard lock(mu_);
    failures_[static_cast<size_t>(c)] = why;
    failed_ = true;
  }

  // Logins of address on each server so far.
  std::vector<int> Logins(const std::string& address) {
    std::vector<int> counts;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      counts.push_back(ServerProcess::Count(nodes_[i].Log(), "，客户端：" + address + ":"));
    }
    return counts;
  }

  void Client(int c) {
    const std::string address = "127.0.0." + std::to_string(10 + c), dir = "c" + std::to_string(c);
    TempDir local;
    const fs::path small = fs::path(local.path()) / "small", back = fs::path(local.path()) / "back";
    fs::create_directories(small);
    const bool big = c < work_.bigClients;
    std::string bigBytes = big ? testing::RandomBytes(work_.bigBytes, static_cast<uint32_t>(c)) : "";
    for (int round = 0; !done_ && (work_.rounds == 0 || round < work_.rounds); ++round) {
      // New bytes each round, so that a stale file can never pass for the new one.
      for (int f = 0; f < work_.smallFiles; ++f) {
        const uint32_t seed = static_cast<uint32_t>(c * 100000 + round * 1000 + f);
        std::ofstream(small / ("f" + std::to_string(f)), std::ios::binary)
            << testing::RandomBytes(1024 + seed % 7168, seed);
      }
      if (big) {
        bigBytes[static_cast<size_t>(round) * 4099 % bigBytes.size()] ^= 0x5a;
        std::ofstream(fs::path(local.path()) / "big", std::ios::binary) << bigBytes;
      }
      // A folder of its own each round: put -r into a folder that is there already would put
      // the files one level down.
      const std::string folder = dir + "/r" + std::to_string(round);
      std::string batch = "-mkdir " + dir + "\n";
      if (work_.smallFiles > 0) batch += "put -r " + small.string() + " " + folder + "\n";
      if (big) batch += "put " + (fs::path(local.path()) / "big").string() + " " + dir + "/big\n";

      const std::vector<int> before = Logins(address);
      std::string output;
      if (Sftp(balancer_.Port(), "alice", "right", batch, &output, address) != 0) {
        if (!work_.resume || !big) {
          Fail(c, "round " + std::to_string(round) + ": upload failed: " + output);
          return;
        }
        if (!Resume(c, address, dir, fs::path(local.path()) / "big", round)) return;
      }
      const std::vector<int> after = Logins(address);
      // The server that took the upload, if one alone did: reading back uses the other.
      size_t took = nodes_.size();
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (after[i] > before[i]) took = (took == nodes_.size()) ? i : nodes_.size() + 1;
      }
      int port = balancer_.Port();
      if (work_.readBackDirect) {
        port = nodes_[took < nodes_.size() ? 1 - took : static_cast<size_t>(round % 2)].Port();
      }
      fs::remove_all(back);
      fs::create_directories(back);
      std::string get;
      if (work_.smallFiles > 0) get += "get -r " + folder + " " + (back / "small").string() + "\n";
      if (big) get += "get " + dir + "/big " + (back / "big").string() + "\n";
      if (Sftp(port, "alice", "right", get, &output, address) != 0) {
        Fail(c, "round " + std::to_string(round) + ": download failed: " + output);
        return;
      }
      for (int f = 0; f < work_.smallFiles; ++f) {
        const std::string name = "f" + std::to_string(f);
        if (ReadFile(back / "small" / name) != ReadFile(small / name)) {
          Fail(c, "round " + std::to_string(round) + ": small/" + name + " came back changed");
          return;
        }
      }
      if (big) {
        const std::string got = ReadFile(back / "big");
        if (got != bigBytes) {
          const auto at = std::mismatch(got.begin(), got.end(), bigBytes.begin(), bigBytes.end());
          Fail(c, "round " + std::to_string(round) + ": big came back changed (" + std::to_string(got.size()) +
                      " bytes, the first that differs at " + std::to_string(at.first - got.begin()) + ", read from " +
                      std::to_string(port) + ")");
          return;
        }
      }
      ++finished_;
      std::lock_guard lock(mu_);
      ++rounds_[static_cast<size_t>(c)];
    }
  }

  // Finishes an upload of file that failed with reput through the balancer, trying for 30 s.
  bool Resume(int c, const std::string& address, const std::string& dir, const fs::path& file, int round) {
    ++resumed_;
    std::string output;
    for (int attempt = 0; attempt < 30; ++attempt) {
      std::this_thread::sleep_for(1s);
      // A client cut off before its file was made (or its folder) starts it anew.
      const std::string command = output.find("No such file") != std::string::npos ? "put " : "reput ";
      const std::string batch = "-mkdir " + dir + "\n" + command + file.string() + " " + dir + "/big\n";
      if (Sftp(balancer_.Port(), "alice", "right", batch, &output, address) == 0) {
        return true;
      }
    }
    Fail(c, "round " + std::to_string(round) + ": reput failed: " + output);
    return false;
  }

  Nodes& nodes_;
  const Balancer& balancer_;
  const Work work_;
  std::vector<std::string> failures_;
  std::mutex mu_;  // guards the three below
  std::vector<int> rounds_;
  bool failed_ = false;
  std::atomic<bool> done_{false};
  std::atomic<int> resumed_{0}, finished_{0};
  std::vector<std::thread> threads_;
};

// Each test makes a volume of its own, two servers whose roots and lockout folder are on its
// two mounts, and HAProxy in front of them.
class GlusterFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = GlusterVolume::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!testkit::HaveHAProxy()) GTEST_SKIP() << "HAProxy is not installed";
    const std::string failed = volume_.Up();
    ASSERT_EQ(failed, "") << "scripts/fleet could not make the volume";
  }
  // The servers, with these settings, and the balancer; false with a message when one fails.
  ::testing::AssertionResult StartFleet(nlohmann::json settings) {
    settings["proxy_from"] = {"127.0.0.1"};
    // The load's clients would fill a debug log with a line per request.
    if (!settings.contains("debug")) settings["debug"] = false;
    nodes_ = std::make_unique<Nodes>(std::vector<fs::path>{volume_.Mount(1), volume_.Mount(2)}, settings);
    if (!nodes_->Start()) return ::testing::AssertionFailure() << nodes_->Logs();
    balancer_ = std::make_unique<Balancer>(testkit::FreePort(), std::vector<int>{(*nodes_)[0].Port(), (*nodes_)[1].Port()});
    if (!balancer_->Start()) return ::testing::AssertionFailure() << balancer_->Log();
    if (!balancer_->Up(0) || !balancer_->Up(1)) {
      return ::testing::AssertionFailure() << balancer_->Command("show servers state nodes");
    }
    return ::testing::AssertionSuccess();
  }

  GlusterVolume volume_;
  std::unique_ptr<Nodes> nodes_;
  std::unique_ptr<Balancer> balancer_;
};

// 8 clients move 2,000 small files and five of 100 MiB through the balancer in a loop for a
// bounded time; every file reads back byte for byte through the server that did not take it.
TEST_F(GlusterFleet, EveryFileReadsBackThroughTheOtherServer) {
  ASSERT_TRUE(StartFleet(nlohmann::json::object()));
  Load load(*nodes_, *balancer_, Work{});
  EXPECT_TRUE(load.Rounds(2, 240s)) << load.Failures();
  load.Stop();
  EXPECT_EQ(load.Failures(), "") << nodes_->Logs();
}

// A brick's process killed during the uploads and started again: the replicas left carry on,
// no client sees an error, every file reads back whole, and Gluster's self-heal then brings the
// brick level with the others.
TEST_F(GlusterFleet, ABrickKilledMidUploadCostsNoClientAnything) {
  ASSERT_TRUE(StartFleet(nlohmann::json::object()));
  Load load(*nodes_, *balancer_, Work{.smallFiles = 100, .bigClients = 3, .bigBytes = size_t{64} << 20});
  std::this_thread::sleep_for(4s);
  const pid_t brick = volume_.BrickPid(2);
  ASSERT_GT(brick, 0) << volume_.Gluster("volume status");
  ASSERT_EQ(kill(brick, SIGKILL), 0);
  std::this_thread::sleep_for(6s);
  volume_.Gluster("volume start " + volume_.Name() + " force");
  EXPECT_GT(volume_.BrickPid(2), 0) << volume_.Gluster("volume status");
  EXPECT_TRUE(load.Rounds(2, 240s)) << load.Failures();
  load.Stop();
  EXPECT_EQ(load.Failures(), "") << nodes_->Logs();
  EXPECT_TRUE(volume_.Healed(120s)) << volume_.Gluster("volume heal " + volume_.Name() + " info");
  // Healed: the brick that was down holds every file as the others do.
  for (const auto& entry : fs::recursive_directory_iterator(volume_.Brick(1) / "data")) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), volume_.Brick(1));
    EXPECT_EQ(ReadFile(volume_.Brick(2) / relative), ReadFile(entry.path())) << relative;
  }
}

// A server killed outright in the middle of uploads: its clients fail, reconnect through the
// balancer, which sends them to the other server, and finish their uploads with reput; every
// file then reads back byte for byte.
TEST_F(GlusterFleet, AServerKilledMidUploadItsClientsFinishWithReputThroughTheOther) {
  ASSERT_TRUE(StartFleet(nlohmann::json::object()));
  Load load(*nodes_, *balancer_,
            Work{.smallFiles = 0,
                 .bigClients = 8,
                 .bigBytes = size_t{64} << 20,
                 .resume = true,
                 .readBackDirect = false,
                 .rounds = 1});
  // The kill comes once the uploads are well under way: a file has 8 MiB of its 64 on the volume.
  auto underWay = [this] {
    for (int c = 0; c < 8; ++c) {
      std::error_code ec;
      const auto size = fs::file_size(nodes_->Root(0) / ("c" + std::to_string(c)) / "big", ec);
      if (!ec && size >= (size_t{8} << 20)) return true;
    }
    return false;
  };
  for (int i = 0; i < 600 && !underWay(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(kill((*nodes_)[0].Pid(), SIGKILL), 0);
  (*nodes_)[0].WaitExit();
  EXPECT_TRUE(load.Rounds(1, 240s)) << load.Failures();
  load.Stop();
  EXPECT_EQ(load.Failures(), "") << nodes_->Logs();
  EXPECT_EQ(load.Finished(), 8);
  EXPECT_GT(load.Resumed(), 0) << "no upload was under way on the server that was killed";
}

// A rolling restart of both servers with a stop grace, each taken out of the balancer first,
// while the clients go on: not one client run fails. Uploads appear whole here (a hidden file
// renamed at the end), so the renames on the volume are under test too.
TEST_F(GlusterFleet, ARollingRestartWithAStopGraceLosesNoTransfer) {
  ASSERT_TRUE(StartFleet({{"shutdown_grace_time", 60}, {"atomic_uploads", true}}));
  Load load(*nodes_, *balancer_,
            Work{.smallFiles = 50, .bigClients = 2, .bigBytes = size_t{32} << 20, .readBackDirect = false});
  std::this_thread::sleep_for(5s);
  for (size_t i = 0; i < 2; ++i) {
    const std::string server = "nodes/node" + std::to_string(i);
    balancer_->Command("disable server " + server);
    EXPECT_EQ((*nodes_)[i].Stop(), 0) << (*nodes_)[i].Log();
    ASSERT_TRUE((*nodes_)[i].Start()) << (*nodes_)[i].Log();
    balancer_->Command("enable server " + server);
    ASSERT_TRUE(balancer_->Up(i)) << balancer_->Command("show servers state nodes");
    std::this_thread::sleep_for(3s);
  }
  EXPECT_TRUE(load.Rounds(1, 240s)) << load.Failures();
  load.Stop();
  EXPECT_EQ(load.Failures(), "") << nodes_->Logs();
}

// Wrong passwords from one address through the balancer, which hands them to both servers in
// turn, lock the address on both: the ledger lies on the volume, each server reaching it
// through its own mount.
TEST_F(GlusterFleet, WrongPasswordsOverBothServersLockTheAddressOnBoth) {
  ASSERT_TRUE(StartFleet({{"debug", true}}));
  for (int i = 0; i < 7; ++i) {
    EXPECT_NE(Sftp(balancer_->Port(), "alice", "wrong", "ls\n", nullptr, "127.0.0.2"), 0);
  }
  EXPECT_TRUE(Locked(nodes_->Lockouts(0), "127.0.0.2"));
  EXPECT_TRUE(Locked(nodes_->Lockouts(1), "127.0.0.2")) << "the other mount sees the same ledger";
  for (int i = 0; i < 2; ++i) EXPECT_NE(Sftp(balancer_->Port(), "alice", "right", "ls\n", nullptr, "127.0.0.2"), 0);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE((*nodes_)[i].WaitForLog("错误次数过多请 15 分钟后再试")) << i << "\n" << (*nodes_)[i].Log();
  }
  EXPECT_EQ(Sftp(balancer_->Port(), "alice", "right", "ls\n", nullptr, "127.0.0.3"), 0) << nodes_->Logs();
  EXPECT_EQ(LedgerValue(nodes_->Lockouts(0), "127.0.0.1"), -1) << "the balancer's own address is never counted";
}

}  // namespace
}  // namespace corvane::core::sftp
