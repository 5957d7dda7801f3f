// The service commands for real on a System V host: install, start, status, stop, restart
// and uninstall of the built executable under the name "corvane". Skipped elsewhere, and
// when a corvane service is installed already. Whatever happens, the machine is left as it
// was found. These tests hold a lock of their own, so no two touch the machine at once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/corvane_folder.h"
#include "support/sysv_host.h"

namespace corvane::main::testing {
namespace {

namespace fs = std::filesystem;
using corvane::testing::PidIn;
using corvane::testing::RunlevelLinks;
using corvane::testing::RunsExecutable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kScript = "/etc/init.d/corvane";
const std::string kLog = "/var/log/corvane.log";

std::set<std::string> LinksToCorvane() { return RunlevelLinks("corvane"); }

bool Installed() { return fs::exists(kScript) || !LinksToCorvane().empty(); }

// Puts back what the test may have left: the running service, the script, its links and
// the log file's earlier content.
class Restore {
 public:
  explicit Restore(std::string exe) : exe_(std::move(exe)) {
    if (fs::exists(kLog)) log_ = ReadFile(kLog);
  }
  ~Restore() {
    pid_t pid = PidIn(exe_ + ".pid");
    if (RunsExecutable(pid, exe_)) kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove(kScript, ec);
    for (const auto& link : LinksToCorvane()) fs::remove(link, ec);
    if (log_) {
      WriteFile(kLog, *log_);
    } else {
      fs::remove(kLog, ec);
    }
  }

 private:
  std::string exe_;
  std::optional<std::string> log_;
};

class SystemService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Installed()) GTEST_SKIP() << "a corvane service is installed on this machine";
  }
  CorvaneFolder f;
};

TEST_F(SystemService, StatusOfAServiceNotInstalled) {
  Outcome o = f.Run({"status"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.plain, ElementsAre("uninstalled"));
  EXPECT_THAT(o.Messages("ERRO"), ElementsAre("Args:status,Error:the service is not installed"));
  for (const char* word : {"start", "stop", "restart", "uninstall"}) {
    Outcome c = f.Run({word});
    EXPECT_EQ(c.status, 0);
    EXPECT_THAT(c.Messages("ERRO"), ElementsAre(std::string("Args:") + word + ",Error:the service is not installed"));
  }
}

TEST_F(SystemService, SystemVInstallStartStatusStopUninstall) {
  if (geteuid() != 0 || fs::exists("/run/systemd/system") || !fs::is_directory("/etc/init.d") ||
      f.Run({"platform"}).plain != std::vector<std::string>{"unix-systemv"}) {
    GTEST_SKIP() << "needs root on a System V host";
  }
  Restore restore(f.exe());
  int port = FreePort();
  f.Configure("\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port));
  f.MakeHostKey();
  const std::string pidFile = f.exe() + ".pid";

  Outcome install = f.Run({"install"});
  EXPECT_EQ(install.status, 0);
  ASSERT_THAT(install.Messages("ERRO"), IsEmpty());
  struct stat st {};
  ASSERT_EQ(stat(kScript.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_NE(ReadFile(kScript).find("\ncmd='" + f.exe() + "'\n"), std::string::npos);
  EXPECT_EQ(LinksToCorvane(),
            (std::set<std::string>{"/etc/rc0.d/K01corvane", "/etc/rc1.d/K01corvane", "/etc/rc2.d/S01corvane",
                                   "/etc/rc3.d/S01corvane", "/etc/rc4.d/S01corvane", "/etc/rc5.d/S01corvane",
                                   "/etc/rc6.d/K01corvane"}));
  EXPECT_THAT(f.Run({"install"}).Messages("ERRO"), ElementsAre("Args:install,Error:Init already exists: " + kScript));

  Outcome status = f.Run({"status"});
  EXPECT_THAT(status.plain, ElementsAre("installed"));
  EXPECT_THAT(status.Messages("ERRO"), IsEmpty());

  Outcome start = f.Run({"start"});
  EXPECT_EQ(start.status, 0);
  EXPECT_THAT(start.Messages("ERRO"), IsEmpty());
  EXPECT_TRUE(Eventually([&] { return Accepts(port); }));
  pid_t pid = PidIn(pidFile);
  EXPECT_TRUE(RunsExecutable(pid, f.exe())) << pid;

  Outcome stop = f.Run({"stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_THAT(stop.Messages("ERRO"), IsEmpty());
  EXPECT_FALSE(fs::exists(pidFile));
  EXPECT_FALSE(Accepts(port));
  EXPECT_FALSE(RunsExecutable(pid, f.exe()));

  // From stopped, restart starts it; from running, it replaces the process.
  EXPECT_THAT(f.Run({"restart"}).Messages("ERRO"), IsEmpty());
  pid_t first = PidIn(pidFile);
  EXPECT_TRUE(RunsExecutable(first, f.exe()));
  EXPECT_THAT(f.Run({"restart"}).Messages("ERRO"), IsEmpty());
  pid_t second = PidIn(pidFile);
  EXPECT_TRUE(RunsExecutable(second, f.exe()));
  EXPECT_NE(first, second);
  EXPECT_TRUE(Eventually([&] { return Accepts(port); }));
  EXPECT_THAT(f.Run({"stop"}).Messages("ERRO"), IsEmpty());
  EXPECT_FALSE(fs::exists(pidFile));

  Outcome uninstall = f.Run({"uninstall"});
  EXPECT_EQ(uninstall.status, 0);
  EXPECT_THAT(uninstall.Messages("ERRO"), IsEmpty());
  EXPECT_FALSE(fs::exists(kScript));
  EXPECT_THAT(LinksToCorvane(), IsEmpty());
  EXPECT_THAT(f.Run({"status"}).plain, ElementsAre("uninstalled"));
}

}  // namespace
}  // namespace corvane::main::testing
