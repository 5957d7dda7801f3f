// The System V init script for real on this machine, with a stand-in daemon installed under
// a unique name. Skipped where the host is not a System V host run by root. Whatever
// happens, the machine is left as it was found: script, runlevel links, log and process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/sysv_host.h"
#include "support/temp_dir.h"
#include "service/service.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using corvane::testing::PidIn;
using corvane::testing::ReadFile;
using corvane::testing::RunlevelLinks;
using corvane::testing::RunsExecutable;
using corvane::testing::TempDir;

bool Alive(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

class NoCallbacks : public Interface {
 public:
  Error Start(Service&) override { return Error(); }
  Error Stop(Service&) override { return Error(); }
  void Reload(Service&) override {}
};

// Puts back what an install may have left: the daemon, the script, its links and its log.
class Restore {
 public:
  Restore(std::string name, std::string exe) : name_(std::move(name)), exe_(std::move(exe)) {}
  ~Restore() {
    pid_t pid = PidIn(exe_ + ".pid");
    if (RunsExecutable(pid, exe_)) kill(pid, SIGKILL);
    fs::remove("/etc/init.d/" + name_, ec_);
    for (const auto& link : RunlevelLinks(name_)) fs::remove(link, ec_);
    fs::remove("/var/log/" + name_ + ".log", ec_);
  }

 private:
  std::string name_, exe_;
  std::error_code ec_;
};

bool IsSystemVHost() {
  return geteuid() == 0 && fs::is_directory("/etc/init.d") && !fs::exists("/run/systemd/system") &&
         (fs::exists("/usr/sbin/update-rc.d") || fs::exists("/sbin/update-rc.d"));
}

class SystemVForReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsSystemVHost()) GTEST_SKIP() << "needs root on a System V host with update-rc.d";
    fs::copy_file(STAND_IN_DAEMON, exe);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    auto s = New(callbacks, Config{name, "Corvane test", "", exe});
    ASSERT_TRUE(s.Ok()) << s.Error().Message();
    service = std::move(s).Value();
  }

  TempDir dir;
  const std::string name = "corvane-test-" + std::to_string(getpid());
  const std::string exe = dir / "daemon";
  const std::string pidFile = exe + ".pid";
  const std::string script = "/etc/init.d/" + name;
  Restore restore{name, exe};
  NoCallbacks callbacks;
  std::unique_ptr<Service> service;
};

TEST_F(SystemVForReal, InstallStartStatusStopUninstall) {
  EXPECT_EQ(service->Platform(), "unix-systemv");
  EXPECT_TRUE(service->Status().Error().Is(ErrNotInstalled()));

  ASSERT_FALSE(service->Install());
  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto links = RunlevelLinks(name);
  EXPECT_EQ(links.size(), 7u);  // started in runlevels 2 to 5, stopped in 0, 1 and 6
  for (const auto& link : links) EXPECT_TRUE(fs::equivalent(link, script)) << link;
  EXPECT_EQ(service->Status().Value(), State::kStopped);

  ASSERT_FALSE(service->Start());
  pid_t pid = PidIn(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Alive(pid));
  EXPECT_TRUE(RunsExecutable(pid, exe));
  EXPECT_EQ(service->Status().Value(), State::kRunning);
  EXPECT_FALSE(service->Start());  // already running: nothing new is started
  EXPECT_EQ(PidIn(pidFile), pid);

  ASSERT_FALSE(service->Stop());
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(fs::exists(pidFile));
  EXPECT_EQ(service->Status().Value(), State::kStopped);
  EXPECT_FALSE(service->Stop());  // stopping a stopped service is no error

  ASSERT_FALSE(service->Uninstall());
  EXPECT_FALSE(fs::exists(script));
  EXPECT_TRUE(RunlevelLinks(name).empty());
}

// A pid file left behind that names another live process (after a crash or a reboot) is
// neither taken for the service nor signalled.
TEST_F(SystemVForReal, AStalePidFileNamingAnotherProcessIsIgnored) {
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::ofstream(pidFile) << other;
  ASSERT_FALSE(service->Install());
  EXPECT_EQ(service->Status().Value(), State::kStopped);

  ASSERT_FALSE(service->Start());
  pid_t pid = PidIn(pidFile);
  EXPECT_NE(pid, other);
  EXPECT_TRUE(RunsExecutable(pid, exe));
  ASSERT_FALSE(service->Stop());
  EXPECT_FALSE(Alive(pid));
  EXPECT_TRUE(Alive(other));

  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  EXPECT_FALSE(service->Uninstall());
}

// reload sends SIGHUP to the running daemon, which goes on running; without one it fails
// with the LSB status 7 (not running).
TEST_F(SystemVForReal, ReloadSignalsTheRunningDaemon) {
  ASSERT_FALSE(service->Install());
  EXPECT_EQ(WEXITSTATUS(std::system((script + " reload >/dev/null").c_str())), 7);
  ASSERT_FALSE(service->Start());
  pid_t pid = PidIn(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(std::system((script + " reload >/dev/null").c_str()), 0);
  EXPECT_EQ(std::system((script + " reload >/dev/null").c_str()), 0);
  const std::string reloads = pidFile + ".reloads";
  for (int i = 0; i < 500 && ReadFile(reloads) != "reload\nreload\n"; ++i) usleep(10000);
  EXPECT_EQ(ReadFile(reloads), "reload\nreload\n");
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(PidIn(pidFile), pid);
  EXPECT_FALSE(service->Stop());
  EXPECT_FALSE(service->Uninstall());
}

TEST_F(SystemVForReal, RestartReplacesTheProcess) {
  ASSERT_FALSE(service->Install());
  ASSERT_FALSE(service->Restart());  // from stopped: stop is a no-op, then start
  pid_t first = PidIn(pidFile);
  ASSERT_TRUE(Alive(first));
  ASSERT_FALSE(service->Restart());
  pid_t second = PidIn(pidFile);
  EXPECT_NE(first, second);
  EXPECT_FALSE(Alive(first));
  EXPECT_TRUE(Alive(second));
  EXPECT_FALSE(service->Stop());
  EXPECT_FALSE(service->Uninstall());
}

}  // namespace
}  // namespace corvane::service
