// corvane with no argument: the port probe, the blocks it prints, the service's start and
// stop with the pid file, and its end on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/corvane_folder.h"

namespace corvane::main::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Typed here independently of the program: tabs, the blank at the end of the uninstall
// line, and the line break after the block.
const std::string kUsage =
    "\nUsage:\n\tcorvane [command]\n\nAvailable Commands:\n"
    "\tinstall \tInstall setups up the given service in the OS service manager.\n"
    "\tuninstall \tUninstall removes the given service from the OS service manager. \n"
    "\tstart \t\tStart signals to the OS service manager the given service should start.\n"
    "\tstop \t\tStop signals to the OS service manager the given service should stop.\n"
    "\trestart\t\tRestart signals to the OS service manager the given service should stop then start.\n"
    "\tusers\t\tView user list.\n"
    "\nUsers Commands:\n"
    "\tadd\t\t\tAdd user to configuration.\n"
    "\t\t\t\tformat: users add username password directory\n"
    "\tdel\t\t\tDelete user to configuration.\n"
    "\t\t\t\tformat: users del username password\n";

class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreePort();
    f.Configure("\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port));
  }
  // Launches the service and waits until its port accepts.
  pid_t StartServing() {
    pid_t pid = f.Launch();
    EXPECT_TRUE(Eventually([&] { return Accepts(port); })) << f.OutputSoFar();
    return pid;
  }

  CorvaneFolder f;
  int port = 0;
};

TEST_F(ServiceRun, PrintsAboutBannerAndUsageThenEndsOnAMissingHostKey) {
  Outcome o = f.Finish(f.Launch());
  EXPECT_EQ(o.status, 1);  // the fatal record ends the process
  size_t about = o.out.find("\nAbout me\n");
  size_t banner = o.out.find("\nWelcome to Corvane 1.0.0\n");
  size_t usage = o.out.find(kUsage);
  ASSERT_NE(about, std::string::npos) << o.out;
  ASSERT_NE(banner, std::string::npos);
  ASSERT_NE(usage, std::string::npos);
  EXPECT_LT(about, banner);
  EXPECT_LT(banner, usage);
  EXPECT_EQ(o.out.find("Usage:"), o.out.rfind("Usage:"));  // once
  EXPECT_TRUE(o.Logged("INFO", "Corvane is starting..."));
  bool fatal = false;
  for (const auto& l : o.logs) fatal |= l.title == "FTAL" && l.message.rfind("读取：SFTP 秘钥失败，错误：", 0) == 0;
  EXPECT_TRUE(fatal) << o.out;
}

TEST_F(ServiceRun, ABusyPortEndsAtOnceWithoutPrinting) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  Outcome o = f.Finish(f.Launch());
  close(fd);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.Logged("ERRO", "Corvane is running..."));
  EXPECT_THAT(o.out, Not(HasSubstr("Usage:")));
  EXPECT_THAT(o.out, Not(HasSubstr("About me")));
  EXPECT_FALSE(FileExists(f.exe() + ".pid"));
}

TEST_F(ServiceRun, ServesUntilATerminationSignalWithThePidFileMeanwhile) {
  f.MakeHostKey();
  for (int sig : {SIGTERM, SIGINT}) {
    pid_t pid = StartServing();
    EXPECT_EQ(ReadFile(f.exe() + ".pid"), std::to_string(pid));
    kill(pid, sig);
    Outcome o = f.Finish(pid);
    EXPECT_EQ(o.status, 0) << sig;
    EXPECT_FALSE(FileExists(f.exe() + ".pid"));
    EXPECT_FALSE(Accepts(port));
    for (const char* line : {"Corvane is starting...", "Corvane is started!", "Corvane is stoping...", "Corvane is stoped!"}) {
      EXPECT_TRUE(o.Logged("INFO", line)) << line << "\n" << o.out;
    }
    EXPECT_TRUE(o.Logged("DBUG", "Create:Corvane,PID:" + std::to_string(pid)));
    EXPECT_TRUE(o.Logged("DBUG", "Delete:Corvane,PID:" + std::to_string(pid)));
  }
}

TEST_F(ServiceRun, AStalePidFileIsKeptUntilStop) {
  f.MakeHostKey();
  WriteFile(f.exe() + ".pid", "12345");
  pid_t pid = StartServing();
  EXPECT_EQ(ReadFile(f.exe() + ".pid"), "12345");
  kill(pid, SIGTERM);
  Outcome o = f.Finish(pid);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.Logged("DBUG", "Create:Corvane,PID:12345"));
  EXPECT_TRUE(o.Logged("DBUG", "Delete:Corvane,PID:12345"));
  EXPECT_FALSE(FileExists(f.exe() + ".pid"));
}

TEST_F(ServiceRun, APidFileRemovedMeanwhileFailsTheStop) {
  f.MakeHostKey();
  pid_t pid = StartServing();
  std::filesystem::remove(f.exe() + ".pid");
  kill(pid, SIGTERM);
  Outcome o = f.Finish(pid);
  EXPECT_EQ(o.status, 0);
  std::string error;
  for (const auto& l : o.logs) {
    if (l.title == "ERRO" && l.message.rfind("Run:", 0) == 0) error = l.message;
  }
  EXPECT_THAT(error, StartsWith("Run:Corvane,Error:check PID failed:进程文件不存在："));
  EXPECT_FALSE(o.Logged("INFO", "Corvane is stoped!"));
}

// A password login through the OpenSSH client fires the login and logout callbacks.
TEST_F(ServiceRun, LoginAndLogoutAreLogged) {
  if (std::system("command -v sshpass >/dev/null && command -v sftp >/dev/null") != 0) GTEST_SKIP() << "needs sshpass";
  f.MakeHostKey();
  std::filesystem::create_directories(f / "data");
  ASSERT_EQ(f.Run({"users", "add", "alice", "secret", f / "data"}).status, 0);
  pid_t pid = StartServing();
  std::string cmd = "echo ls | sshpass -p secret sftp -b - -P " + std::to_string(port) +
                    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
                    " alice@127.0.0.1 >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return f.OutputSoFar().find("onClientLogout") != std::string::npos; }));
  kill(pid, SIGTERM);
  Outcome o = f.Finish(pid);
  EXPECT_TRUE(o.Logged("INFO", "onClientLogin")) << o.out;
  EXPECT_TRUE(o.Logged("INFO", "onClientLogout"));
}

}  // namespace
}  // namespace corvane::main::testing
