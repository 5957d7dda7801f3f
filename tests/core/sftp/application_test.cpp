// The front end as a process, with the OpenSSH sftp client (through sshpass) and libssh's client.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/sftp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/sftp/listener.h"
#include "server_process.h"
#include "ssh/ssh_client.h"
#include "ssh/test_support.h"

namespace corvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using ssh::testkit::ChannelPtr;
using ssh::testkit::Client;
using ssh::testkit::ReadFile;
using ssh::testkit::RunCommand;
using ssh::testkit::TempDir;
using testkit::ServerProcess;
using testkit::Sftp;

// Tests the server as a separate process, from start to exit, through two kinds of client.
// OpenSSH's sftp runs whole batches, while libssh's client sends single protocol steps such as one
// password attempt or one channel request. The fixture holds one server and a local scratch
// folder, and a test starts that server before it connects. Results are read from the client's
// status, the files on both sides, the server's log and the ledger file that counts failed logins.
// The start failures use processes of their own instead of the fixture's server.
void WriteRandomFile(const fs::path& file, size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  // The size is rounded down to whole 8-byte words, so 4100 would give a file of 4096 bytes. The
  // sizes used below are multiples of 8. A fixed seed gives the same content on each run.
  std::vector<uint64_t> data(size / 8);
  for (auto& word : data) word = gen();
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
}

class ApplicationTest : public ::testing::Test {
 protected:
  // A running server with the default test configuration.
  void StartServer(const nlohmann::json& overrides = nlohmann::json::object()) {
    server_.WriteConfig(overrides);
    server_.MakeKey("-t ed25519");
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }
  std::unique_ptr<Client> LoggedIn() {
    auto client = std::make_unique<Client>(server_.Port());
    // These are EXPECTs because ASSERT cannot be used in a function that returns a value. After a
    // failure the caller still gets a client, though not a logged-in one.
    EXPECT_TRUE(client->Connect()) << client->Error();
    EXPECT_EQ(client->Password("right"), SSH_AUTH_SUCCESS) << client->Error();
    return client;
  }
  // The file is named after the client's address and not the account, so failures under different
  // user names add up in it.
  std::string Ledger() { return ReadFile(server_.Dir() / "log" / "127.0.0.1.log"); }
  bool LedgerExists() { return fs::exists(server_.Dir() / "log" / "127.0.0.1.log"); }

  ServerProcess server_;
  TempDir local_;
};

TEST_F(ApplicationTest, OpenSshClientMovesLargeFilesAndTreesIntactAndStaysInItsRoot) {
  StartServer();
  WriteRandomFile(local_ / "big.bin", 64 << 20, 1);
  fs::create_directories(local_ / "tree");
  for (int d = 0; d < 4; ++d) {
    fs::create_directories(fs::path(local_ / "tree") / ("d" + std::to_string(d)));
    for (int f = 0; f < 25; ++f) {
      // Sizes go from 4096 to 4096 + 24 * 8 = 4288 bytes. The seeds d * 100 + f differ for all 100
      // files, so files that changed places would be noticed.
      WriteRandomFile(fs::path(local_ / "tree") / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), 4096 + f * 8, d * 100 + f);
    }
  }
  std::string l = local_.path();
  std::string batch = "put " + l + "/big.bin big.bin\n" + "get big.bin " + l + "/big.back\n" +
                      "put -r " + l + "/tree tree\n" + "get -r tree " + l + "/tree.back\n";
  std::string output;
  ASSERT_EQ(Sftp(server_.Port(), "alice", "right", batch, &output), 0) << output;
  EXPECT_EQ(RunCommand("cmp -s '" + l + "/big.bin' '" + l + "/big.back'"), 0);
  // Comparing with the server's own copy as well catches damage done on upload and undone on
  // download, which the round trip alone would miss.
  EXPECT_EQ(RunCommand("cmp -s '" + l + "/big.bin' '" + server_.DataDir().string() + "/big.bin'"), 0);
  EXPECT_EQ(RunCommand("diff -r '" + l + "/tree' '" + l + "/tree.back' >/dev/null"), 0);
  EXPECT_EQ(RunCommand("diff -r '" + l + "/tree' '" + server_.DataDir().string() + "/tree' >/dev/null"), 0);

  // Whatever the client tries, nothing above the root is read or written. (A batch stops at
  // its first failed command, so each attempt runs on a connection of its own.)
  std::ofstream(server_.Dir() / "secret.txt") << "outside the root";
  // The exit status of these three runs is not looked at. What counts is that no file appears on
  // either side.
  Sftp(server_.Port(), "alice", "right", "get ../secret.txt " + l + "/stolen.txt\n");
  Sftp(server_.Port(), "alice", "right", "get " + server_.Dir().string() + "/secret.txt " + l + "/stolen2.txt\n");
  Sftp(server_.Port(), "alice", "right", "put " + l + "/big.bin ../escaped.bin\n");
  EXPECT_FALSE(fs::exists(local_ / "stolen.txt"));
  EXPECT_FALSE(fs::exists(local_ / "stolen2.txt"));
  EXPECT_FALSE(fs::exists(server_.Dir() / "escaped.bin"));
  ASSERT_EQ(Sftp(server_.Port(), "alice", "right", "cd ..\npwd\n", &output), 0) << output;
  EXPECT_NE(output.find("Remote working directory: " + server_.DataDir().string() + "\n"), std::string::npos) << output;
  EXPECT_TRUE(server_.WaitForLog("已登录：SFTP 成功，用户名：alice，目录：" + server_.DataDir().string() + "，客户端：127.0.0.1:"));
  EXPECT_NE(server_.Log().find("PID: "), std::string::npos);
}

TEST_F(ApplicationTest, SeveralClientsTransferAtOnce) {
  StartServer();
  constexpr int kClients = 4;
  std::vector<std::thread> clients;
  std::vector<int> status(kClients, -1);
  // The inputs are written before the first thread starts, so that the transfers overlap instead
  // of waiting on file generation.
  for (int i = 0; i < kClients; ++i) WriteRandomFile(local_ / ("in" + std::to_string(i)), 8 << 20, 10 + i);
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    clients.emplace_back([&, i] {
      std::string n = std::to_string(i);
      std::string l = local_.path();
      status[i] = Sftp(server_.Port(), "alice", "right",
                       "put " + l + "/in" + n + " f" + n + "\nget f" + n + " " + l + "/out" + n + "\n");
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(status[i], 0);
    EXPECT_EQ(RunCommand("cmp -s '" + (local_ / ("in" + n)) + "' '" + (local_ / ("out" + n)) + "'"), 0);
  }
}

TEST_F(ApplicationTest, FailedLoginsLogTheirTextAndCountInTheLedger) {
  StartServer();
  struct Case {
    std::string user, password, text;
    int ledger;  // expected count afterwards
  };
  // The rows build on each other through the ledger. A wrong password, an unknown user and a name
  // in the wrong case add one each, giving 1, 2 and 3. The suspended account is refused without
  // being counted, so the number stays at 3.
  for (const auto& c : std::vector<Case>{
           {"alice", "wrong", "登录：SFTP 失败，账号或密码错误：\\\"alice\\\"", 1},
           {"mallory", "right", "登录：SFTP 失败，账号或密码错误：\\\"mallory\\\"", 2},
           {"Alice", "right", "登录：SFTP 失败，账号或密码错误：\\\"Alice\\\"", 3},
           {"carol", "pw", "登录：SFTP 失败，账号已暂停使用：\\\"carol\\\"", 3},
       }) {
    std::string output;
    EXPECT_NE(Sftp(server_.Port(), c.user, c.password, "ls\n", &output), 0) << c.user;
    // The text reaches the log with the handshake error once the client gives up.
    std::string text = c.text;
    // The table writes each quote with a backslash before it, while the log has plain quotes.
    // Removing the backslashes turns \"alice\" into "alice".
    text.erase(std::remove(text.begin(), text.end(), '\\'), text.end());
    EXPECT_TRUE(server_.WaitForLog(text)) << server_.Log();
    EXPECT_EQ(Ledger(), std::to_string(c.ledger)) << c.user;
  }
  EXPECT_EQ(Sftp(server_.Port(), "alice", "right", "ls\n"), 0);
  // A successful login removes the file, so the next failure from this address would start again
  // at 1.
  EXPECT_FALSE(LedgerExists());
}

TEST_F(ApplicationTest, SeventhFailureLocksOutEvenTheRightPassword) {
  StartServer();
  {
    // The block closes this connection before the log is searched, because the text is written
    // only when the handshake ends.
    Client client(server_.Port());
    ASSERT_TRUE(client.Connect());
    for (int i = 1; i <= 7; ++i) {
      ASSERT_EQ(client.Password("wrong"), SSH_AUTH_DENIED);
      if (i <= 6) {
        EXPECT_EQ(Ledger(), std::to_string(i));
      }
    }
    // At the seventh failure the file no longer holds a small count but a number above 10^18, too
    // large for a 32-bit integer, hence stoll.
    EXPECT_GT(std::stoll(Ledger()), 1'000'000'000'000'000'000LL);
    EXPECT_EQ(client.Password("right"), SSH_AUTH_DENIED);
  }
  EXPECT_TRUE(server_.WaitForLog("登录：SFTP 失败，错误次数过多请 15 分钟后再试！")) << server_.Log();
  // The lockout outlives the connection that caused it: a new client with the right password is
  // refused too.
  EXPECT_NE(Sftp(server_.Port(), "alice", "right", "ls\n"), 0);
  EXPECT_EQ(ServerProcess::Count(server_.Log(), "已登录"), 0);
}

TEST_F(ApplicationTest, EmptyAccountListRefusesEveryoneWithoutALedger) {
  StartServer({{"users", nlohmann::json::array()}});
  EXPECT_NE(Sftp(server_.Port(), "alice", "right", "ls\n"), 0);
  EXPECT_TRUE(server_.WaitForLog("登录：SFTP 失败，未设置权限组")) << server_.Log();
  // The ledger's folder is missing altogether, so a refusal for lack of accounts is not counted
  // against the client.
  EXPECT_FALSE(fs::exists(server_.Dir() / "log"));
}

TEST_F(ApplicationTest, AttemptLimitEndsTheConnection) {
  StartServer({{"max_auth_tries", 2}});
  Client client(server_.Port());
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(client.Password("wrong"), SSH_AUTH_DENIED);
  // The result is left unchecked because this attempt reaches the limit, and the client may see a
  // lost connection instead of a denial.
  client.Password("wrong");
  EXPECT_NE(client.Password("right"), SSH_AUTH_SUCCESS);
  EXPECT_TRUE(server_.WaitForLog("too many authentication failures")) << server_.Log();
}

TEST_F(ApplicationTest, SessionRefusesExecAndShellThenServesSftpOnTheSameChannel) {
  StartServer();
  auto client = LoggedIn();
  // A raw pointer, not a ChannelPtr: sftp_free below also frees the channel, and a second owner
  // would free it twice.
  ssh_channel channel = ssh_channel_new(client->Session());
  ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
  EXPECT_EQ(ssh_channel_request_env(channel, "LANG", "C"), SSH_OK);
  // A refused request must leave the channel open, since the sftp subsystem is requested on this
  // same channel afterwards.
  EXPECT_EQ(ssh_channel_request_exec(channel, "id"), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_shell(channel), SSH_ERROR);
  ASSERT_EQ(ssh_channel_request_subsystem(channel, "sftp"), SSH_OK);
  std::ofstream(server_.DataDir() / "hello.txt") << "hello";
  sftp_session sftp = sftp_new_channel(client->Session(), channel);
  ASSERT_NE(sftp, nullptr);
  // This exchanges the protocol versions and has to succeed before any other SFTP request.
  ASSERT_EQ(sftp_init(sftp), SSH_OK) << client->Error();
  // The server shows its real paths; relative ones are taken from the root.
  sftp_attributes attributes = sftp_stat(sftp, (server_.DataDir() / "hello.txt").c_str());
  ASSERT_NE(attributes, nullptr);
  EXPECT_EQ(attributes->size, 5u);
  sftp_attributes_free(attributes);
  attributes = sftp_stat(sftp, "hello.txt");
  ASSERT_NE(attributes, nullptr);
  EXPECT_EQ(attributes->size, 5u);
  sftp_attributes_free(attributes);
  sftp_free(sftp);  // closes the channel
}

TEST_F(ApplicationTest, OtherSubsystemsForwardingAndGlobalRequestsAreRefused) {
  StartServer();
  auto client = LoggedIn();
  ChannelPtr channel(ssh_channel_new(client->Session()));
  ASSERT_EQ(ssh_channel_open_session(channel.get()), SSH_OK);
  // Subsystem names are matched with their case. Unlike a refused exec or shell, a refused
  // subsystem also ends the channel, which the read returning 0 shows.
  EXPECT_EQ(ssh_channel_request_subsystem(channel.get(), "SFTP"), SSH_ERROR);
  char buf[16];
  EXPECT_EQ(ssh_channel_read(channel.get(), buf, sizeof(buf), 0), 0);  // closed by the server
  ChannelPtr forward(ssh_channel_new(client->Session()));
  EXPECT_NE(ssh_channel_open_forward(forward.get(), "127.0.0.1", 22, "127.0.0.1", 4000), SSH_OK);
  int bound = 0;
  // Port 0 asks the server to choose a port. This is a global request, bound to no channel, so it
  // is refused separately from the forwarding channel above.
  EXPECT_NE(ssh_channel_listen_forward(client->Session(), "127.0.0.1", 0, &bound), SSH_OK);
  // The refusals must not harm the connection: a proper sftp channel still opens on it.
  ChannelPtr sftp(client->OpenSubsystem("sftp"));
  EXPECT_TRUE(sftp) << client->Error();
}

TEST_F(ApplicationTest, ExitStatusIsZeroWhenTheClientEndsAndOneWhenTheServerDoes) {
  StartServer();
  auto client = LoggedIn();
  {
    ChannelPtr channel(client->OpenSubsystem("sftp"));
    ASSERT_TRUE(channel);
    // End of file without any SFTP packet is an orderly end, so the status is 0.
    ASSERT_EQ(ssh_channel_send_eof(channel.get()), SSH_OK);
    EXPECT_EQ(ssh_channel_get_exit_status(channel.get()), 0);
    char buf[16];
    EXPECT_EQ(ssh_channel_read(channel.get(), buf, sizeof(buf), 0), 0);
  }
  {
    // A packet without a type byte: the server ends the session on an error.
    ChannelPtr channel(client->OpenSubsystem("sftp"));
    ASSERT_TRUE(channel);
    ASSERT_EQ(ssh_channel_write(channel.get(), "\0\0\0\0", 4), 4);
    EXPECT_EQ(ssh_channel_get_exit_status(channel.get()), 1);
  }
}

TEST_F(ApplicationTest, CleanCloseLogsOutAndDisconnectMessageOnlyCloses) {
  StartServer();
  // The text stops after the address because the client's port is not known in advance.
  std::string logout = "已登出：SFTP 成功，用户名：alice，目录：" + server_.DataDir().string() + "，客户端：127.0.0.1:";
  {
    auto client = LoggedIn();
    // This drops the socket without sending a disconnect message, and the server treats that as a
    // logout.
    ssh_silent_disconnect(client->Session());
  }
  ASSERT_TRUE(server_.WaitForLog(logout)) << server_.Log();
  EXPECT_TRUE(server_.WaitForLog(" onClientLogout\n"));
  {
    auto client = LoggedIn();
    // Here the client does send SSH_MSG_DISCONNECT. The server logs it as an error that closed the
    // connection, and no logout event follows.
    ssh_disconnect(client->Session());
  }
  ASSERT_TRUE(server_.WaitForLog("已关闭：SFTP 服务，错误：Received SSH_MSG_DISCONNECT")) << server_.Log();
  // The server still serves, and the second client fired no logout.
  EXPECT_EQ(Sftp(server_.Port(), "alice", "right", "ls\n"), 0);
  // All three counts use one copy of the log, so they describe the same moment.
  std::string log = server_.Log();
  EXPECT_EQ(ServerProcess::Count(log, logout), 1);
  // The test's event callbacks log the bare event names.
  EXPECT_EQ(ServerProcess::Count(log, " onClientLogout\n"), 1);
  // The three logins are the two libssh clients and the sftp run.
  EXPECT_EQ(ServerProcess::Count(log, " onClientLogin\n"), 3);
}

TEST_F(ApplicationTest, StartFailuresEndTheProcessWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void(ServerProcess&)> prepare;
    std::string text;
  };
  int busyPort = testkit::FreePort();
  // The listener stays in scope until the test ends, which keeps the port taken while the "busy
  // port" case tries to bind it.
  auto busy = Listen("127.0.0.1:" + std::to_string(busyPort));
  ASSERT_TRUE(busy.Ok());
  for (const auto& c : std::vector<Case>{
           {"missing key", [](ServerProcess& s) { s.WriteConfig(); },
            "读取：SFTP 秘钥失败，错误：open "},
           {"text that is no key", [](ServerProcess& s) { s.WriteConfig(); s.WriteKey("not a key\n"); },
            "解析：SFTP 秘钥失败，错误：ssh: no key found"},
           {"encrypted key", [](ServerProcess& s) { s.WriteConfig(); s.MakeKey("-t ed25519 -N secret"); },
            "解析：SFTP 秘钥失败，错误：ssh: this private key is passphrase protected"},
           {"DSA key", [](ServerProcess& s) { s.WriteConfig(); s.MakeKey("-t dsa -m PEM"); },
            "解析：SFTP 秘钥失败，错误：ssh: DSA host keys are not supported"},
           {"busy port", [&](ServerProcess& s) { s.WriteConfig({{"port", busyPort}}); s.MakeKey("-t ed25519"); },
            "监听：SFTP 端口失败，错误：listen tcp 127.0.0.1:" + std::to_string(busyPort) + ": bind: address already in use"},
           {"unbracketed IPv6 host", [](ServerProcess& s) { s.WriteConfig({{"host", "::"}}); s.MakeKey("-t ed25519"); },
            "监听：SFTP 端口失败，错误：listen tcp: address :::"},
       }) {
    ServerProcess process;
    // The preparation leaves out or spoils one thing per case. The texts are searched as parts of
    // the log, so some stop before a path or port that varies: host "::" joined with ":" and the
    // port begins with ":::".
    c.prepare(process);
    EXPECT_FALSE(process.Start()) << c.name;
    EXPECT_EQ(process.WaitExit(), 1) << c.name;
    EXPECT_NE(process.Log().find(c.text), std::string::npos) << c.name << ":\n" << process.Log();
  }
}

}  // namespace
}  // namespace corvane::core::sftp
