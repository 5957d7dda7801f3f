// corvane with no argument: the port probe, the blocks it prints, the service's start and
// stop with the pid file, its end on SIGTERM or SIGINT, and its reload on SIGHUP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
  // Starts OpenSSH's sftp as alice with the password "secret", reading its commands from the
  // pipe whose writing end goes to commands and writing to client.txt; returns its pid once
  // its session runs.
  pid_t OpenSftpSession(int& commands) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    pid_t client = fork();
    if (client == 0) {
      dup2(pipeFds[0], 0);
      int out = open((f / "client.txt").c_str(), O_WRONLY | O_CREAT, 0600);
      dup2(out, 1);
      dup2(out, 2);
      close(pipeFds[1]);
      std::string port_ = std::to_string(port);
      execlp("sshpass", "sshpass", "-p", "secret", "sftp", "-P", port_.c_str(), "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "alice@127.0.0.1", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeFds[0]);
    commands = pipeFds[1];
    // sftp says so once its session runs.
    EXPECT_TRUE(Eventually([&] { return ReadFile(f / "client.txt").find("Connected to") != std::string::npos; }));
    return client;
  }
  // A host key, the account alice ("secret") rooted in data/, and the service started.
  pid_t ServeAlice() {
    f.MakeHostKey();
    std::filesystem::create_directories(f / "data");
    EXPECT_EQ(f.Run({"users", "add", "alice", "secret", f / "data"}).status, 0);
    return StartServing();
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
    for (const char* line :
         {"Corvane is starting...", "Corvane is started!", "Corvane is stoping...", "Corvane is stoped!"}) {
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

// The processes below pid (children, grandchildren, ...), found through /proc.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> found{pid};
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadFile("/proc/" + name + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == found[i]) {
        found.push_back(std::stoi(name));
      }
    }
  }
  return found;
}

// A password login through the OpenSSH client fires the login callback; the client's end
// without a disconnect message (its processes killed, so the kernel closes the connection)
// fires the logout callback.
TEST_F(ServiceRun, LoginAndLogoutAreLogged) {
  if (std::system("command -v sshpass >/dev/null && command -v sftp >/dev/null") != 0) GTEST_SKIP() << "needs sshpass";
  pid_t pid = ServeAlice();

  int commands;
  pid_t client = OpenSftpSession(commands);
  // The deepest first: ssh must not live to see its parents go, or it says goodbye.
  auto family = Descendants(client);
  for (auto it = family.rbegin(); it != family.rend(); ++it) kill(*it, SIGKILL);
  waitpid(client, nullptr, 0);
  close(commands);
  EXPECT_TRUE(Eventually([&] { return Parse(0, f.OutputSoFar()).Logged("INFO", "onClientLogout"); }));

  kill(pid, SIGTERM);
  Outcome o = f.Finish(pid);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.Logged("INFO", "onClientLogin")) << o.out << ReadFile(f / "client.txt");
  EXPECT_TRUE(o.Logged("INFO", "onClientLogout")) << o.out;
}

// With a stop grace the service waits on SIGTERM for its session: the client goes on working,
// and the service stops as usual once the client has left.
TEST_F(ServiceRun, WithAStopGraceASessionOutlivesTheTerminationSignal) {
  if (std::system("command -v sshpass >/dev/null && command -v sftp >/dev/null") != 0) GTEST_SKIP() << "needs sshpass";
  f.Configure("\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"shutdown_grace_time\":30");
  pid_t pid = ServeAlice();
  int commands;
  pid_t client = OpenSftpSession(commands);

  kill(pid, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return f.OutputSoFar().find("stop: 1 connections may go on") != std::string::npos; }))
      << f.OutputSoFar();
  EXPECT_FALSE(Accepts(port)) << "the listener is closed during the grace";
  const std::string mkdir = "mkdir during-the-grace\n";
  ASSERT_EQ(write(commands, mkdir.data(), mkdir.size()), static_cast<ssize_t>(mkdir.size()));
  EXPECT_TRUE(Eventually([&] { return std::filesystem::is_directory(f / "data/during-the-grace"); }));
  close(commands);
  waitpid(client, nullptr, 0);

  Outcome o = f.Finish(pid);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.Logged("INFO", "Corvane is stoped!")) << o.out;
}

// Logs in through OpenSSH's sftp with a password, from the loopback address from, and runs
// batch; its exit status.
int SftpAs(int port, const std::string& user, const std::string& password, const std::string& batch,
           const std::string& from = "127.0.0.1") {
  corvane::testing::TempDir dir;
  WriteFile(dir / "batch", batch);
  std::string cmd = "SSHPASS='" + password + "' timeout 120 sshpass -e sftp -q -F none -o BatchMode=no " +
                    "-o BindAddress=" + from + " " +
                    "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no " +
                    "-o NumberOfPasswordPrompts=1 -P " + std::to_string(port) + " -b '" + dir / "batch" + "' '" +
                    user + "@127.0.0.1' >/dev/null 2>&1";
  return WEXITSTATUS(std::system(cmd.c_str()));
}

// Logs in through OpenSSH's sftp with the private key in keyFile only and runs batch; its exit
// status.
int SftpWithKey(int port, const std::string& user, const std::string& keyFile, const std::string& batch) {
  corvane::testing::TempDir dir;
  WriteFile(dir / "batch", batch);
  std::string cmd = "timeout 120 sftp -q -F none -o BatchMode=yes -o StrictHostKeyChecking=no "
                    "-o UserKnownHostsFile=/dev/null -o PreferredAuthentications=publickey -o IdentitiesOnly=yes -i '" +
                    keyFile + "' -P " + std::to_string(port) + " -b '" + dir / "batch" + "' '" + user +
                    "@127.0.0.1' >/dev/null 2>&1";
  return WEXITSTATUS(std::system(cmd.c_str()));
}

class Reload : public ServiceRun {
 protected:
  void SetUp() override {
    if (std::system("command -v sshpass >/dev/null && command -v sftp >/dev/null") != 0) {
      GTEST_SKIP() << "needs sshpass and sftp";
    }
    ServiceRun::SetUp();
    f.MakeHostKey();
    for (const char* d : {"data", "data2"}) std::filesystem::create_directories(f / d);
    ASSERT_EQ(f.Run({"users", "add", "alice", "secret", f / "data"}).status, 0);
  }
  // corvane reload, which must succeed; then waits until the service has read the file.
  void ReloadAndWait(pid_t service) {
    Outcome o = f.Run({"reload"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.Messages("ERRO").empty()) << o.out;
    EXPECT_TRUE(o.Logged("INFO", "Corvane (PID " + std::to_string(service) + ") is reloading its configuration"))
        << o.out;
    ++reloads;
    EXPECT_TRUE(Eventually([&] { return Count(f.OutputSoFar(), "reload: ") >= reloads; })) << f.OutputSoFar();
  }
  void EditConfig(const std::function<void(nlohmann::json&)>& edit) {
    auto config = nlohmann::json::parse(ReadFile(f / "corvane.json"));
    edit(config);
    WriteFile(f / "corvane.json", config.dump());
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  int reloads = 0;
};

// An account and a key added with the command line log in after corvane reload, without a
// restart; a file that cannot be read keeps the running accounts, and says why.
TEST_F(Reload, AnAddedAccountAndKeyLogInAndABrokenFileKeepsTheRunningOnes) {
  corvane::testing::TempDir keys;
  const std::string key = keys / "id_ed25519";
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C bob@test -f '" + key + "'").c_str()), 0);
  pid_t pid = StartServing();
  EXPECT_NE(SftpAs(port, "bob", "pw2", "ls\n"), 0);
  ASSERT_EQ(f.Run({"users", "add", "bob", "pw2", f / "data2"}).status, 0);
  std::string line = ReadFile(key + ".pub");
  line.erase(line.find_last_not_of('\n') + 1);
  ASSERT_EQ(f.Run({"users", "key", "add", "alice", line}).status, 0);
  EXPECT_NE(SftpWithKey(port, "alice", key, "ls\n"), 0);
  ReloadAndWait(pid);
  EXPECT_EQ(SftpAs(port, "bob", "pw2", "mkdir from-bob\n"), 0) << f.OutputSoFar();
  EXPECT_TRUE(FileExists(f / "data2/from-bob"));
  EXPECT_EQ(SftpAs(port, "alice", "secret", "ls\n"), 0);
  EXPECT_EQ(SftpWithKey(port, "alice", key, "mkdir from-alice-key\n"), 0) << f.OutputSoFar();
  EXPECT_TRUE(FileExists(f / "data/from-alice-key"));

  WriteFile(f / "corvane.json", "{\"users\": [");
  ReloadAndWait(pid);
  EXPECT_THAT(f.OutputSoFar(),
              HasSubstr("reload: the configuration file cannot be used, the running configuration stays"));
  EXPECT_EQ(SftpAs(port, "bob", "pw2", "ls\n"), 0) << f.OutputSoFar();
  EXPECT_EQ(SftpAs(port, "alice", "secret", "ls\n"), 0);

  kill(pid, SIGTERM);
  Outcome o = f.Finish(pid);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.Logged("INFO", "reload: the configuration file is read again: 2 accounts")) << o.out;
}

// Addresses set with users allow hold from corvane reload on: alice then logs in from those
// only, and a login from elsewhere fails as a wrong password would, with a log line that says
// why; users allow any lets her in from everywhere again at the next reload.
TEST_F(Reload, AllowFromSetByTheCommandLineHoldsFromTheReload) {
  pid_t pid = StartServing();
  Outcome allow = f.Run({"users", "allow", "alice", "127.0.0.2", "127.0.0.64/26"});
  EXPECT_THAT(allow.Messages("INFO"),
              ::testing::ElementsAre("set allow_from [127.0.0.2 127.0.0.64/26] for [alice] success!"));
  EXPECT_EQ(SftpAs(port, "alice", "secret", "ls\n"), 0) << "the running server keeps its accounts until the reload";
  ReloadAndWait(pid);
  EXPECT_NE(SftpAs(port, "alice", "secret", "ls\n"), 0);
  EXPECT_EQ(ReadFile(f / "log/127.0.0.1.log"), "1");
  EXPECT_THAT(f.OutputSoFar(),
              HasSubstr("login refused: account \"alice\" does not log in from 127.0.0.1 (allow_from)"));
  EXPECT_EQ(SftpAs(port, "alice", "secret", "mkdir from-two\n", "127.0.0.2"), 0) << f.OutputSoFar();
  EXPECT_TRUE(FileExists(f / "data/from-two"));
  EXPECT_EQ(SftpAs(port, "alice", "secret", "ls\n", "127.0.0.100"), 0) << f.OutputSoFar();

  ASSERT_EQ(f.Run({"users", "allow", "alice", "any"}).status, 0);
  ReloadAndWait(pid);
  EXPECT_EQ(SftpAs(port, "alice", "secret", "ls\n"), 0) << f.OutputSoFar();
  kill(pid, SIGTERM);
  EXPECT_EQ(f.Finish(pid).status, 0);
}

// A session open across a reload that moves its account's root keeps the root it began with;
// the next login gets the new one. The lockout threshold applies from the next attempt; a
// changed port and a new host key are logged as waiting for a restart, and the old port still
// serves.
TEST_F(Reload, OpenSessionsKeepTheirRootAndWhatIsBoundAtStartWaits) {
  pid_t pid = StartServing();
  int commands;
  pid_t client = OpenSftpSession(commands);

  EditConfig([&](nlohmann::json& c) {
    c["users"][0]["root"] = f / "data2";
    c["max_auth_error"] = 1;
    c["port"] = port + 1;
  });
  for (const char* file : {"key/sftp_rsa", "key/sftp_rsa.pub"}) std::filesystem::remove(f / file);
  f.MakeHostKey();
  ReloadAndWait(pid);
  const std::string batch = "mkdir kept\nbye\n";
  ASSERT_EQ(write(commands, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  close(commands);
  int status = 0;
  waitpid(client, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(f / "client.txt");
  EXPECT_TRUE(FileExists(f / "data/kept")) << ReadFile(f / "client.txt");
  EXPECT_FALSE(FileExists(f / "data2/kept"));

  EXPECT_EQ(SftpAs(port, "alice", "secret", "mkdir moved\n"), 0) << f.OutputSoFar();
  EXPECT_TRUE(FileExists(f / "data2/moved"));
  EXPECT_THAT(f.OutputSoFar(), HasSubstr("reload: port changed, which takes effect at the next start"));
  EXPECT_THAT(f.OutputSoFar(), HasSubstr("reload: the host key file changed, which takes effect at the next start"));
  // With a threshold of 1 the third failure locks (with the 5 of before it would take seven),
  // and the password is refused after it.
  for (int i = 0; i < 3; ++i) EXPECT_NE(SftpAs(port, "alice", "wrong", "ls\n"), 0);
  EXPECT_NE(SftpAs(port, "alice", "secret", "ls\n"), 0);

  kill(pid, SIGTERM);
  EXPECT_EQ(f.Finish(pid).status, 0);
}

// corvane reload signals only a live process that runs this very executable: not one that a
// stale pid file names, and nothing without a pid file.
TEST_F(ServiceRun, ReloadSignalsOnlyTheRunningService) {
  Outcome none = f.Run({"reload"});
  EXPECT_EQ(none.status, 0);
  ASSERT_EQ(none.Messages("ERRO").size(), 1u) << none.out;
  EXPECT_THAT(none.Messages("ERRO")[0], StartsWith("Args:reload,Error:check PID failed:进程文件不存在："));

  pid_t other = fork();
  if (other == 0) {
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  WriteFile(f.exe() + ".pid", std::to_string(other));
  EXPECT_TRUE(Eventually([&] { return ReadFile("/proc/" + std::to_string(other) + "/comm") == "sleep\n"; }));
  Outcome stale = f.Run({"reload"});
  const std::string pid = std::to_string(other);
  EXPECT_EQ(stale.Messages("ERRO"),
            std::vector<std::string>{"Args:reload,Error:process " + pid + " does not run this executable"});
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "SIGHUP would have ended it";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  Outcome gone = f.Run({"reload"});
  EXPECT_EQ(gone.Messages("ERRO"),
            std::vector<std::string>{"Args:reload,Error:process " + pid + " is not running"});
}

}  // namespace
}  // namespace corvane::main::testing
