// Public-key logins of the front end as a process, with the OpenSSH sftp client offering keys
// made by ssh-keygen.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/ledger/ledger.h"
#include "formatter/util/value.h"
#include "server_process.h"
#include "ssh/test_support.h"

namespace corvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using ssh::testkit::MakeKey;
using ssh::testkit::PublicKeyLine;
using ssh::testkit::ReadFile;
using ssh::testkit::RunCommand;
using ssh::testkit::TempDir;
using testkit::ServerProcess;
using testkit::Sftp;
using testkit::SftpWithKeys;

class KeyLoginTest : public ::testing::Test {
 protected:
  // A private key made by ssh-keygen in the client's folder; its file.
  std::string Key(const std::string& name, const std::string& keygenArgs) {
    MakeKey(keys_, name, keygenArgs);
    return keys_ / name;
  }
  std::string Line(const std::string& name) { return PublicKeyLine(keys_, name); }

  static nlohmann::json Account(const std::string& name, bool enabled, const std::vector<std::string>& keys,
                                const std::string& root) {
    nlohmann::json account = {
        {"name", name}, {"pass", formatter::util::Md5("right")}, {"root", root}, {"enabled", enabled}};
    if (!keys.empty()) account["keys"] = keys;
    return account;
  }
  void StartServer(const std::vector<nlohmann::json>& users, const nlohmann::json& more = nlohmann::json::object()) {
    nlohmann::json overrides = more;
    overrides["users"] = users;
    server_.WriteConfig(overrides);
    server_.MakeKey("-t ed25519");
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }
  fs::path Ledger() { return server_.Dir() / "log" / "127.0.0.1.log"; }
  int Logins() { return ServerProcess::Count(server_.Log(), "已登录：SFTP 成功"); }

  ServerProcess server_;
  TempDir keys_;
  TempDir local_;
};

// Every kind of key logs in and moves a file both ways, with the password login's effects: the
// "PID:" line, the login event and record; no ledger is left.
TEST_F(KeyLoginTest, EachKindOfKeyLogsInAndTransfers) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"ed25519", "-t ed25519"}, {"p256", "-t ecdsa -b 256"}, {"p384", "-t ecdsa -b 384"},
      {"p521", "-t ecdsa -b 521"}, {"rsa", "-t rsa -b 2048"}};
  std::vector<std::string> lines;
  for (const auto& [name, args] : kinds) {
    Key(name, args);
    lines.push_back(Line(name));
  }
  StartServer({Account("alice", true, lines, server_.DataDir())});
  std::ofstream(local_ / "up.txt") << "carried by a key";
  int logins = 0;
  for (const auto& [name, args] : kinds) {
    std::string output;
    std::string batch = "put " + (local_ / "up.txt") + " " + name + ".txt\nget " + name + ".txt " +
                        (local_ / (name + ".back")) + "\n";
    ASSERT_EQ(SftpWithKeys(server_.Port(), "alice", {keys_ / name}, batch, &output), 0) << name << ": " << output;
    EXPECT_EQ(ReadFile(server_.DataDir() / (name + ".txt")), "carried by a key") << name;
    EXPECT_EQ(ReadFile(local_ / (name + ".back")), "carried by a key") << name;
    ++logins;
    EXPECT_TRUE(server_.WaitForLog("已登录：SFTP 成功，用户名：alice，目录：" + server_.DataDir().string() + "，客户端：127.0.0.1:",
                                   logins))
        << name;
  }
  std::string log = server_.Log();
  EXPECT_EQ(ServerProcess::Count(log, "PID: "), logins);
  EXPECT_EQ(ServerProcess::Count(log, "onClientLogin\n"), logins);
  EXPECT_FALSE(fs::exists(Ledger()));
}

// Keys the account does not hold are offered first and passed over: they neither count towards
// the attempt limit nor reach the ledger, and a ledger of earlier failures goes with the login.
TEST_F(KeyLoginTest, KeysOfferedBeforeTheRightOneAreNoFailures) {
  std::vector<std::string> offered;
  for (const char* name : {"stranger1", "stranger2", "stranger3"}) offered.push_back(Key(name, "-t ed25519"));
  offered.push_back(Key("alice", "-t ed25519"));
  StartServer({Account("alice", true, {Line("alice")}, server_.DataDir())}, {{"max_auth_tries", 2}});
  std::string output;
  ASSERT_EQ(SftpWithKeys(server_.Port(), "alice", offered, "ls\n", &output), 0) << output;
  EXPECT_FALSE(fs::exists(Ledger()));

  fs::create_directories(Ledger().parent_path());
  std::ofstream(Ledger()) << "3";
  ASSERT_EQ(SftpWithKeys(server_.Port(), "alice", offered, "ls\n", &output), 0) << output;
  EXPECT_FALSE(fs::exists(Ledger()));
  EXPECT_TRUE(server_.WaitForLog("已登录：SFTP 成功，用户名：alice", 2));
}

TEST_F(KeyLoginTest, RefusedKeysAndAccounts) {
  std::string alice = Key("alice", "-t ed25519");
  std::string bob = Key("bob", "-t ecdsa -b 256");
  std::string carol = Key("carol", "-t ed25519");
  StartServer({Account("alice", true, {Line("alice")}, server_.DataDir()),
               Account("bob", true, {Line("bob")}, server_.DataDir()),
               Account("carol", false, {Line("carol")}, server_.DataDir()),
               Account("dave", true, {}, server_.DataDir())});
  const int64_t lockedUntil = ledger::UnixNanos(std::chrono::system_clock::now() + std::chrono::minutes(10));
  struct Case {
    std::string name, user, key;
    std::string ledger;  // written before the attempt, expected after it ("" for none)
    std::string logged;  // the failure text that the server logs, if any
  };
  const Case cases[] = {
      {"another account's key", "alice", bob, "", ""},
      {"a key of nobody's", "mallory", alice, "", ""},
      {"an account without keys", "dave", alice, "", ""},
      {"a disabled account", "carol", carol, "", "登录：SFTP 失败，账号已暂停使用：\"carol\""},
      {"a locked address", "alice", alice, std::to_string(lockedUntil), "登录：SFTP 失败，错误次数过多请 15 分钟后再试！"},
  };
  for (const auto& c : cases) {
    fs::remove_all(server_.Dir() / "log");
    if (!c.ledger.empty()) {
      fs::create_directories(Ledger().parent_path());
      std::ofstream(Ledger()) << c.ledger;
    }
    std::string output;
    EXPECT_NE(SftpWithKeys(server_.Port(), c.user, {c.key}, "ls\n", &output), 0) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(server_.WaitForLog(c.logged)) << c.name << ": " << server_.Log();
    }
    EXPECT_EQ(fs::exists(Ledger()) ? ReadFile(Ledger()) : "", c.ledger) << c.name;
  }
  EXPECT_EQ(Logins(), 0);

  // The same accounts still log in: by key, and by password.
  fs::remove_all(server_.Dir() / "log");
  EXPECT_EQ(SftpWithKeys(server_.Port(), "alice", {alice}, "ls\n"), 0);
  EXPECT_EQ(Sftp(server_.Port(), "alice", "right", "ls\n"), 0);
  EXPECT_EQ(Sftp(server_.Port(), "dave", "right", "ls\n"), 0);
  EXPECT_TRUE(server_.WaitForLog("已登录：SFTP 成功", 3));
}

// Lines that cannot log in are said once as the server starts, which it does; the usable lines
// of the same account still log in.
TEST_F(KeyLoginTest, UnusableKeyLinesAreLoggedOnceAndLeftOut) {
  std::string alice = Key("alice", "-t ed25519");
  Key("old", "-t rsa -b 1024");
  StartServer({Account("alice", true, {"from=\"192.0.2.0/24\" " + Line("alice"), "junk", Line("old"), Line("alice")},
                       server_.DataDir())});
  std::string output;
  ASSERT_EQ(SftpWithKeys(server_.Port(), "alice", {alice}, "ls\n", &output), 0) << output;
  ASSERT_TRUE(server_.WaitForLog("已登录：SFTP 成功"));
  std::string log = server_.Log();
  for (const std::string& line :
       {std::string("key 1 of account \"alice\" cannot log in, left out: authorized_keys options are not accepted"),
        std::string("key 2 of account \"alice\" cannot log in, left out: unknown key type \"junk\""),
        std::string("key 3 of account \"alice\" cannot log in, left out: RSA key of 1024 bits: at least 2048 are needed")}) {
    EXPECT_EQ(ServerProcess::Count(log, line), 1) << line << "\n" << log;
  }
  EXPECT_EQ(ServerProcess::Count(log, "[ERRO]"), 3) << log;
}

// Requests that the OpenSSH client does not make: a signature by another key than the one
// offered, and an RSA signature with SHA-1. Neither logs in; the SSH library drops both before
// the server sees them, so neither reaches the ledger.
TEST_F(KeyLoginTest, ForgedAndSha1SignaturesDoNotLogIn) {
  if (RunCommand("/usr/bin/python3 -c 'import paramiko' 2>/dev/null") != 0) GTEST_SKIP() << "no python3-paramiko";
  std::string alice = Key("alice", "-t ed25519");
  std::string rsa = Key("rsa", "-t rsa -b 2048");
  std::string forger = Key("forger", "-t ed25519");
  StartServer({Account("alice", true, {Line("alice"), Line("rsa")}, server_.DataDir())});
  const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/core/sftp/clients/key_signature.py";
  for (const std::string& args : {"forged '" + alice + "' '" + forger + "'", "sha1 '" + rsa + "'"}) {
    std::string out = local_ / "out";
    RunCommand("PYTHONWARNINGS=ignore timeout 60 /usr/bin/python3 '" + script + "' " + std::to_string(server_.Port()) +
               " alice " + args + " > '" + out + "' 2>&1");
    EXPECT_EQ(ReadFile(out), "refused\n") << args;
  }
  EXPECT_EQ(Logins(), 0);
  EXPECT_FALSE(fs::exists(Ledger()));
}

// Public-key requests with keys that do not log in are bounded per connection, whether offered
// or signed, and whatever their signature (libssh would check every one): 64 leave the
// connection open and the ledger untouched, the next one ends it and counts one failed login.
TEST_F(KeyLoginTest, KeyRequestsPastTheBoundEndTheConnectionAndCountOnce) {
  if (RunCommand("/usr/bin/python3 -c 'import paramiko' 2>/dev/null") != 0) GTEST_SKIP() << "no python3-paramiko";
  StartServer({Account("alice", true, {Line(Key("alice", "-t ed25519"))}, server_.DataDir())});
  const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/core/sftp/clients/key_flood.py";
  auto flood = [&](const std::string& mode, int count) {
    std::string out = local_ / "out";
    RunCommand("PYTHONWARNINGS=ignore timeout 60 /usr/bin/python3 '" + script + "' " + std::to_string(server_.Port()) +
               " alice " + mode + " " + std::to_string(count) + " > '" + out + "' 2>/dev/null");
    return ReadFile(out);
  };
  EXPECT_EQ(flood("offer", 64), "open\n");
  EXPECT_FALSE(fs::exists(Ledger()));
  struct Case {
    std::string mode;
    std::string ledgerAfter;
  };
  for (const Case& c : {Case{"offer", "1"}, Case{"forged", "2"}, Case{"big-rsa", "3"}}) {
    EXPECT_EQ(flood(c.mode, 500), "closed\n") << c.mode;
    EXPECT_EQ(ReadFile(Ledger()), c.ledgerAfter) << c.mode;
  }
  EXPECT_TRUE(server_.WaitForLog("ssh: too many public keys tried", 3)) << server_.Log();
  EXPECT_EQ(Logins(), 0);
}

}  // namespace
}  // namespace corvane::core::sftp
