// Clients that try to take the server down before or after logging in: a real server process
// on loopback, raw sockets from several loopback addresses, libssh's and OpenSSH's clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "server_process.h"
#include "ssh/ssh_client.h"
#include "system/file/unique_fd.h"

namespace corvane::core::sftp {
namespace {

using ssh::testkit::ChannelPtr;
using ssh::testkit::Client;
using system::file::UniqueFd;
using testkit::ClosedByServer;
using testkit::ConnectFrom;
using testkit::Send;
using testkit::ServerProcess;
using testkit::Sftp;
using namespace std::chrono_literals;

class HostileTest : public ::testing::Test {
 protected:
  void StartServer(const nlohmann::json& overrides = nlohmann::json::object()) {
    server_.WriteConfig(overrides);
    server_.MakeKey("-t ed25519");
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }
  bool LegitimateLogin() { return Sftp(server_.Port(), "alice", "right", "ls\n") == 0; }

  ServerProcess server_;
};

TEST_F(HostileTest, ConnectionsThatDoNotLogInInTimeAreClosed) {
  StartServer({{"login_grace_time", 1}});
  UniqueFd silent = ConnectFrom("127.0.0.1", server_.Port());
  UniqueFd stalled = ConnectFrom("127.0.0.1", server_.Port());
  Send(stalled, "SSH-2.0-stalled\r\n");  // then nothing: key exchange never ends
  Client noLogin(server_.Port());
  ASSERT_TRUE(noLogin.Connect()) << noLogin.Error();

  EXPECT_TRUE(ClosedByServer(silent, 5s));
  EXPECT_TRUE(ClosedByServer(stalled, 5s));
  EXPECT_TRUE(server_.WaitForLog("ssh: no login within the time limit", 3)) << server_.Log();
  EXPECT_NE(noLogin.Password("right"), SSH_AUTH_SUCCESS);
  EXPECT_TRUE(LegitimateLogin()) << server_.Log();  // a client that logs in is not cut off
}

TEST_F(HostileTest, AFloodBeforeLoginIsBoundedAndTheLegitimateClientStillLogsIn) {
  StartServer({{"max_unauthenticated", 30}});
  std::vector<UniqueFd> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(ConnectFrom("127.0.0.2", server_.Port()));
  UniqueFd twentyFirst = ConnectFrom("127.0.0.2", server_.Port());
  EXPECT_TRUE(ClosedByServer(twentyFirst, 5s)) << "the 21st connection from one address";
  for (int i = 0; i < 10; ++i) flood.push_back(ConnectFrom("127.0.0.3", server_.Port()));
  // 30 wait now; one more from elsewhere makes room by closing the oldest.
  UniqueFd thirtyFirst = ConnectFrom("127.0.0.4", server_.Port());
  EXPECT_TRUE(ClosedByServer(flood.front(), 5s)) << "the oldest waiting connection";
  EXPECT_TRUE(LegitimateLogin()) << server_.Log();
  for (size_t i = 2; i < flood.size(); ++i) EXPECT_FALSE(ClosedByServer(flood[i], 0ms)) << i;
  EXPECT_FALSE(ClosedByServer(thirtyFirst, 0ms));
  // The refusals of one burst make one line, not one per connection.
  EXPECT_EQ(ServerProcess::Count(server_.Log(), "拒绝未登录的连接"), 1) << server_.Log();
  EXPECT_EQ(ServerProcess::Count(server_.Log(), "make room"), 0) << server_.Log();
}

TEST_F(HostileTest, EndlessWrongPasswordsKeepOnlyTheLatestTexts) {
  StartServer({{"max_auth_tries", 40}, {"max_auth_error", 1000}});
  Client client(server_.Port(), "mallory");
  ASSERT_TRUE(client.Connect()) << client.Error();
  for (int i = 0; i < 40 && client.Password("wrong") == SSH_AUTH_DENIED; ++i) {
  }
  ASSERT_TRUE(server_.WaitForLog("ssh: too many authentication failures")) << server_.Log();
  std::string log = server_.Log();
  EXPECT_NE(log.find("(failed logins: 40 in all, the last 5: "), std::string::npos) << log;
  EXPECT_EQ(ServerProcess::Count(log, "账号或密码错误：\"mallory\""), 5) << log;
}

// A cleartext disconnect message, sent right after the version line: its description is the
// peer's own text, which reaches the log.
std::string DisconnectPacket(const std::string& description) {
  std::string payload;
  auto u32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((v >> shift) & 0xff);
  };
  payload += '\x01';  // SSH_MSG_DISCONNECT
  u32(11);
  u32(static_cast<uint32_t>(description.size()));
  payload += description;
  u32(0);  // language tag
  size_t padding = 8 - (5 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  std::string packet;
  uint32_t length = static_cast<uint32_t>(1 + payload.size() + padding);
  for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>((length >> shift) & 0xff);
  packet += static_cast<char>(padding);
  packet += payload;
  packet.append(padding, '\0');
  return packet;
}

// Nothing in a disconnect text reaches the log as itself but printable characters: not a line
// feed that starts a forged line, nor C1 controls that steer a terminal, bytes that are not
// UTF-8, or a bidirectional override that turns a name around.
TEST_F(HostileTest, TextFromThePeerCannotForgeALogLine) {
  StartServer();
  const struct {
    std::string sent, logged;
  } cases[] = {
      {"bye\n\x1b[36m[INFO]\x1b[0m 2026/12/15 09:00 已登录：SFTP 成功，用户名：root",
       "bye\\n\\x1b[36m[INFO]\\x1b[0m 2026/12/15 09:00 已登录：SFTP 成功，用户名：root"},
      {"csi \xc2\x9b" "31m red", "csi \\u009b31m red"},
      {"osc \xc2\x9d" "0;title\x1b\\ end", "osc \\u009d0;title\\x1b\\\\ end"},
      {"raw \xff\xfe\xc3 end", "raw \\xff\\xfe\\xc3 end"},
      {"file \xe2\x80\xae" "txt.exe", "file \\u202etxt.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    UniqueFd fd = ConnectFrom("127.0.0.1", server_.Port());
    Send(fd, "SSH-2.0-forger\r\n");
    char banner[8];
    ASSERT_EQ(recv(fd.Get(), banner, sizeof(banner), MSG_WAITALL), 8);  // the server's "SSH-2.0-"
    Send(fd, DisconnectPacket(c.sent));
    EXPECT_TRUE(ClosedByServer(fd, 5s));
    ASSERT_TRUE(server_.WaitForLog("Received SSH_MSG_DISCONNECT: 11:" + c.logged)) << server_.Log();
    EXPECT_EQ(server_.Log().find(c.sent), std::string::npos) << server_.Log();
  }
}

// A client's text is cut in the log at 1 KiB, with a mark after it, so that a huge user name
// cannot make a huge line.
TEST_F(HostileTest, AHugeUserNameIsCutInTheLog) {
  StartServer({{"max_auth_tries", 1}});
  const std::string name(100000, 'm');
  Client client(server_.Port(), name);
  ASSERT_TRUE(client.Connect()) << client.Error();
  EXPECT_NE(client.Password("wrong"), SSH_AUTH_SUCCESS);
  ASSERT_TRUE(server_.WaitForLog("ssh: too many authentication failures")) << server_.Log().substr(0, 4096);
  const std::string log = server_.Log();
  EXPECT_NE(log.find("账号或密码错误：\"" + name.substr(0, 1024) + "\"[cut:100000])"), std::string::npos)
      << log.substr(0, 4096);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 16384u) << line.substr(0, 200);
}

TEST_F(HostileTest, AThreadThatCannotStartFailsOnlyItsOwnWork) {
  for (const char* fault : {"connection:1", "ssh channel:1"}) {
    SCOPED_TRACE(fault);
    setenv("CORVANE_SERVE_THREAD_FAULT", fault, 1);
    ServerProcess server;
    server.WriteConfig();
    server.MakeKey("-t ed25519");
    ASSERT_TRUE(server.Start()) << server.Log();
    unsetenv("CORVANE_SERVE_THREAD_FAULT");
    EXPECT_NE(Sftp(server.Port(), "alice", "right", "ls\n"), 0);  // the first one fails
    EXPECT_EQ(Sftp(server.Port(), "alice", "right", "ls\n"), 0) << server.Log();
    EXPECT_NE(server.Log().find("cannot start a thread"), std::string::npos) << server.Log();
    EXPECT_EQ(server.Stop(), 0);  // it was still running
  }
}

TEST_F(HostileTest, SessionChannelsPerConnectionAreCapped) {
  StartServer({{"max_sessions", 3}});
  Client client(server_.Port());
  ASSERT_TRUE(client.Connect());
  ASSERT_EQ(client.Password("right"), SSH_AUTH_SUCCESS);
  std::vector<ChannelPtr> open;
  for (int i = 0; i < 3; ++i) {
    open.emplace_back(client.OpenSubsystem("sftp"));
    ASSERT_TRUE(open.back()) << i << ": " << client.Error();
  }
  EXPECT_FALSE(ChannelPtr(client.OpenSubsystem("sftp")));
  open.pop_back();  // closed: its place is free again
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ChannelPtr(client.OpenSubsystem("sftp"))) << client.Error();
}

TEST_F(HostileTest, SessionsHoldingManyFilesLeaveDescriptorsForLogins) {
  server_.LimitDescriptors(160);
  StartServer();

  Client client(server_.Port());
  ASSERT_TRUE(client.Connect());
  ASSERT_EQ(client.Password("right"), SSH_AUTH_SUCCESS);
  sftp_session sftp = sftp_new(client.Session());
  ASSERT_EQ(sftp_init(sftp), SSH_OK);
  std::vector<sftp_file> files;
  for (int i = 0; i < 200; ++i) {
    sftp_file f = sftp_open(sftp, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    if (f == nullptr) break;
    files.push_back(f);
  }
  // Opening stopped short of the limit, with the system's reason.
  EXPECT_GT(files.size(), 100u);
  EXPECT_LT(files.size(), 150u);
  EXPECT_EQ(sftp_get_error(sftp), SSH_FX_FAILURE);
  // Logins still get through, and a failed one is still counted in its ledger.
  EXPECT_TRUE(LegitimateLogin()) << server_.Log();
  Client wrong(server_.Port());
  ASSERT_TRUE(wrong.Connect());
  EXPECT_EQ(wrong.Password("wrong"), SSH_AUTH_DENIED);
  EXPECT_EQ(ssh::testkit::ReadFile(server_.Dir() / "log" / "127.0.0.1.log"), "1");
  for (sftp_file f : files) sftp_close(f);
  sftp_free(sftp);
}

// A FIFO placed in a root holds nothing: clients that open it are refused at once, and once 30
// of them have left, the server has the threads and descriptors it had before them.
TEST_F(HostileTest, AFifoInARootHoldsNoThreadOrDescriptor) {
  StartServer();
  ASSERT_EQ(mkfifo((server_.DataDir() / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(LegitimateLogin()) << server_.Log();
  const size_t threads = server_.SettledThreads(), descriptors = server_.SettledDescriptors();
  std::atomic<int> refused{0};
  for (int wave = 0; wave < 3; ++wave) {  // ten at a time: within the bound on logins per address
    std::vector<std::thread> clients;
    for (int i = 0; i < 10; ++i) {
      clients.emplace_back([&, i] {
        Client client(server_.Port());
        if (!client.Connect() || client.Password("right") != SSH_AUTH_SUCCESS) return;
        sftp_session sftp = sftp_new(client.Session());
        if (sftp_init(sftp) == SSH_OK) {
          const int flags = i % 2 ? O_WRONLY : O_RDONLY;
          sftp_file f = sftp_open(sftp, "fifo", flags, 0);
          if (f == nullptr && sftp_get_error(sftp) == SSH_FX_FAILURE) ++refused;
          if (f != nullptr) sftp_close(f);
        }
        sftp_free(sftp);
      });
    }
    for (std::thread& t : clients) t.join();
  }
  EXPECT_EQ(refused, 30);
  EXPECT_EQ(server_.SettledThreads(), threads);
  EXPECT_EQ(server_.SettledDescriptors(), descriptors);
  EXPECT_TRUE(LegitimateLogin()) << server_.Log();
}

}  // namespace
}  // namespace corvane::core::sftp
