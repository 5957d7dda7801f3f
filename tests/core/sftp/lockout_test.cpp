// The lockout settings of a real server process: IPv6 clients counted by prefix (their
// addresses given by a trusted balancer's PROXY header, as loopback has only ::1), old ledgers
// forgotten, and values that cannot be used refused at the start and at a reload.
#include <signal.h>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "server_process.h"
#include "ssh/ssh_client.h"
#include "support/temp_dir.h"

namespace corvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using ssh::testkit::Client;
using testkit::ConnectFrom;
using testkit::Send;
using testkit::ServerProcess;
using namespace std::chrono_literals;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A libssh client whose connection a balancer at 127.0.0.1 hands on for client.
class ClientAt {
 public:
  ClientAt(int port, const std::string& client) : ssh_(port) {
    system::file::UniqueFd conn = ConnectFrom("127.0.0.1", port);
    Send(conn, "PROXY TCP6 " + client + " ::1 50000 22\r\n");
    socket_t fd = conn.Release();  // the session closes it
    ssh_options_set(ssh_.Session(), SSH_OPTIONS_FD, &fd);
    EXPECT_TRUE(ssh_.Connect()) << client << ": " << ssh_.Error();
  }
  int Password(const std::string& password) { return ssh_.Password(password); }

 private:
  Client ssh_;
};

// 100 wrong passwords from 20 addresses of one /64 lock the prefix: its next address is refused
// even with the right password, while an address of the next /64 logs in.
TEST(Lockout, IPv6ClientsAreCountedAndLockedByPrefix) {
  ServerProcess server;
  server.WriteConfig({{"proxy_from", {"127.0.0.1"}}, {"lockout_ipv6_prefix", 64}});
  server.MakeKey("-t ed25519");
  ASSERT_TRUE(server.Start()) << server.Log();
  for (int i = 1; i <= 20; ++i) {
    ClientAt client(server.Port(), "2001:db8:1:2::" + std::to_string(i));
    for (int attempt = 0; attempt < 5; ++attempt) EXPECT_EQ(client.Password("wrong"), SSH_AUTH_DENIED);
  }
  EXPECT_EQ(ClientAt(server.Port(), "2001:db8:1:2:a:b:c:d").Password("right"), SSH_AUTH_DENIED);
  EXPECT_TRUE(server.WaitForLog("错误次数过多请 15 分钟后再试")) << server.Log();
  EXPECT_EQ(ClientAt(server.Port(), "2001:db8:1:3::1").Password("right"), SSH_AUTH_SUCCESS) << server.Log();
  const fs::path ledger = server.Dir() / "log" / "2001:db8:1:2::-64.log";
  ASSERT_TRUE(fs::exists(ledger));
  EXPECT_GT(std::stoll(ssh::testkit::ReadFile(ledger)), NowNanos());
}

// With lockout_forget_after, ledgers older than the setting that hold no lock in force are
// removed (a pass runs as the server starts); locks in force and newer ledgers stay.
TEST(Lockout, OldLedgersAreForgottenLocksInForceStay) {
  ServerProcess server;
  server.WriteConfig({{"lockout_forget_after", 60}});
  server.MakeKey("-t ed25519");
  const fs::path log = server.Dir() / "log";
  fs::create_directories(log);
  const std::string lock = std::to_string(NowNanos() + int64_t{3600} * 1'000'000'000);
  const struct {
    const char* name;
    std::string content;
    bool old;
  } ledgers[] = {{"192.0.2.1.log", "4", true},
                 {"192.0.2.2.log", std::to_string(NowNanos() - 1'000'000'000), true},
                 {"192.0.2.3.log", lock, true},
                 {"192.0.2.4.log", "4", false}};
  for (const auto& l : ledgers) {
    corvane::testing::WriteFile(log / l.name, l.content);
    if (l.old) fs::last_write_time(log / l.name, fs::file_time_type::clock::now() - 2h);
  }
  ASSERT_TRUE(server.Start()) << server.Log();
  for (int i = 0; i < 100 && fs::exists(log / "192.0.2.1.log"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(log / "192.0.2.1.log")) << server.Log();
  EXPECT_FALSE(fs::exists(log / "192.0.2.2.log"));
  EXPECT_TRUE(fs::exists(log / "192.0.2.3.log"));
  EXPECT_TRUE(fs::exists(log / "192.0.2.4.log"));
  EXPECT_TRUE(server.WaitForLog("lockout: 2 old ledgers forgotten")) << server.Log();
}

// A lockout setting that cannot be used stops the start, and a reload to it keeps the running
// configuration, as a bad proxy_from does.
TEST(Lockout, SettingsThatCannotBeUsedAreRefused) {
  const struct {
    nlohmann::json settings;
    const char* error;
  } cases[] = {
      {{{"lockout_ipv6_prefix", 0}}, "lockout_ipv6_prefix: not a whole number from 1 to 128"},
      {{{"lockout_ipv6_prefix", "64"}}, "lockout_ipv6_prefix: not a whole number from 1 to 128"},
      {{{"lockout_ipv6_prefix", 129}}, "lockout_ipv6_prefix: not a whole number from 1 to 128"},
      {{{"lockout_forget_after", -5}}, "lockout_forget_after: not a whole number of minutes from 1 on"},
      {{{"lockout_forget_after", 2.5}}, "lockout_forget_after: not a whole number of minutes from 1 on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    ServerProcess stopped;
    stopped.WriteConfig(c.settings);
    stopped.MakeKey("-t ed25519");
    EXPECT_FALSE(stopped.Start());
    EXPECT_EQ(stopped.WaitExit(), 1);
    EXPECT_NE(stopped.Log().find(std::string("监听：SFTP 端口失败，错误：") + c.error), std::string::npos)
        << stopped.Log();
  }
  ServerProcess server;
  server.WriteConfig();
  server.MakeKey("-t ed25519");
  ASSERT_TRUE(server.Start()) << server.Log();
  std::map<std::string, int> refusals;  // of each text so far
  for (const auto& c : cases) {
    server.WriteConfig(c.settings);
    kill(server.Pid(), SIGHUP);
    EXPECT_TRUE(server.WaitForLog(
        std::string("reload: the configuration file cannot be used, the running configuration stays: ") + c.error,
        ++refusals[c.error]))
        << server.Log();
  }
  EXPECT_EQ(testkit::Sftp(server.Port(), "alice", "right", "ls\n"), 0) << server.Log();
}

}  // namespace
}  // namespace corvane::core::sftp
