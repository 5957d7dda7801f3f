// Password logins against MD5 and argon2id entries, the rewrite of MD5 entries that
// "password_hash": "argon2id" asks for, and the memory a flood of wrong passwords costs: the
// front end as a process, with the OpenSSH client and libssh clients.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sftp/password.h"
#include "formatter/util/value.h"
#include "server_process.h"
#include "ssh/ssh_client.h"
#include "ssh/test_support.h"

namespace corvane::core::sftp {
namespace {

using ssh::testkit::Client;
using ssh::testkit::ReadFile;
using testkit::ServerProcess;

constexpr char kRewritten[] = "login: the password entry of account \"bob\" is rewritten as argon2id";

class PasswordLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.MakeKey("-t ed25519"); }

  // alice with an argon2id entry of "right", bob with the MD5 of "pw", and these settings.
  void Start(const nlohmann::json& settings) {
    Result<std::string> alice = MakeDigest(DigestKind::kArgon2id, "right");
    ASSERT_TRUE(alice.Ok()) << alice.Error().Message();
    nlohmann::json overrides = settings;
    overrides["users"] = {Account("alice", alice.Value()), Account("bob", formatter::util::Md5("pw"))};
    server_.WriteConfig(overrides);
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }

  nlohmann::json Account(const std::string& name, const std::string& pass) const {
    return {{"name", name}, {"pass", pass}, {"root", server_.DataDir().string()}, {"enabled", true}};
  }

  // The "pass" of the account in the file.
  std::string Entry(const std::string& name) const {
    const nlohmann::json file = nlohmann::json::parse(ReadFile(server_.Dir() / "corvane.json"));
    for (const auto& user : file["users"]) {
      if (user["name"] == name) return user["pass"];
    }
    return "";
  }

  bool LogsIn(const std::string& user, const std::string& password) {
    return testkit::Sftp(server_.Port(), user, password, "pwd") == 0;
  }

  ServerProcess server_;
};

TEST_F(PasswordLoginTest, EitherEntryLogsInAndAnMd5OneIsRewrittenAsArgon2id) {
  Start({{"password_hash", "argon2id"}});
  const std::string alice = Entry("alice");
  struct Case {
    const char* user;
    const char* password;
    bool in;
  } before[] = {{"alice", "right", true}, {"alice", "wrong", false}, {"bob", "wrong", false}, {"nobody", "right", false}};
  for (const Case& c : before) EXPECT_EQ(LogsIn(c.user, c.password), c.in) << c.user << " " << c.password;
  EXPECT_EQ(Entry("bob"), formatter::util::Md5("pw")) << "no login of bob yet";

  ASSERT_TRUE(LogsIn("bob", "pw")) << server_.Log();
  ASSERT_TRUE(server_.WaitForLog(kRewritten)) << server_.Log();
  const std::string bob = Entry("bob");
  EXPECT_TRUE(IsArgon2id(bob)) << bob;
  Result<bool> verified = VerifyPassword(bob, "pw");
  ASSERT_TRUE(verified.Ok()) << verified.Error().Message();
  EXPECT_TRUE(verified.Value());
  EXPECT_EQ(Entry("alice"), alice);

  // The running server checks the new entry: no second rewrite.
  EXPECT_TRUE(LogsIn("bob", "pw")) << server_.Log();
  EXPECT_FALSE(LogsIn("bob", "wrong"));
  EXPECT_TRUE(LogsIn("alice", "right"));
  EXPECT_EQ(ServerProcess::Count(server_.Log(), kRewritten), 1) << server_.Log();
  EXPECT_EQ(Entry("bob"), bob);
}

// Without the setting an MD5 entry stays, and an argon2id one logs in all the same.
TEST_F(PasswordLoginTest, WithoutTheSettingEntriesStayAsTheyAre) {
  Start(nlohmann::json::object());
  const std::string file = ReadFile(server_.Dir() / "corvane.json");
  EXPECT_TRUE(LogsIn("bob", "pw")) << server_.Log();
  EXPECT_TRUE(LogsIn("alice", "right")) << server_.Log();
  EXPECT_FALSE(LogsIn("alice", "pw"));
  EXPECT_FALSE(LogsIn("bob", "right"));
  // The rewrite would have been asked for before the first login's client ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ReadFile(server_.Dir() / "corvane.json"), file);
  EXPECT_EQ(ServerProcess::Count(server_.Log(), "rewritten"), 0) << server_.Log();
}

TEST_F(PasswordLoginTest, AnUnknownKindStopsTheStartAndIsRefusedAtAReload) {
  for (const nlohmann::json& kind : {nlohmann::json("sha256"), nlohmann::json(""), nlohmann::json(5)}) {
    ServerProcess process;
    process.MakeKey("-t ed25519");
    process.WriteConfig({{"password_hash", kind}});
    EXPECT_FALSE(process.Start()) << kind;
    EXPECT_EQ(process.WaitExit(), 1) << kind;
    EXPECT_EQ(ServerProcess::Count(process.Log(), R"(监听：SFTP 端口失败，错误：password_hash: not "md5" or "argon2id")"), 1)
        << process.Log();
  }
  Start({{"password_hash", "argon2id"}});
  server_.WriteConfig({{"password_hash", "MD5"}});
  ASSERT_EQ(kill(server_.Pid(), SIGHUP), 0);
  ASSERT_TRUE(server_.WaitForLog(R"(reload: the configuration file cannot be used, the running configuration stays: )"
                                 R"(password_hash: not "md5" or "argon2id")"))
      << server_.Log();
  EXPECT_TRUE(LogsIn("alice", "right"));
}

// The peak resident memory of a process (VmHWM), in bytes.
size_t PeakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// 50 clients at once, 10 wrong passwords each: every attempt costs an argon2id hash, and the
// hashes computed at once are bounded, so the server's memory peak grows by at most that many
// hashes' memory, beside what the connections themselves hold.
TEST_F(PasswordLoginTest, AFloodOfWrongPasswordsStaysWithinTheHashBound) {
  constexpr int kClients = 50, kAttempts = 10;
  // No lockout, so that every attempt is checked; all 50 may wait for their login at once.
  Start({{"password_hash", "argon2id"}, {"max_auth_error", 0}, {"max_unauthenticated_per_host", kClients}});
  ASSERT_TRUE(LogsIn("alice", "right")) << server_.Log();
  const size_t before = PeakMemory(server_.Pid());
  ASSERT_GT(before, 0u);

  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> denied{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client client(server_.Port(), i % 2 ? "alice" : "nobody");
      if (!client.Connect()) return;
      for (int a = 0; a < kAttempts; ++a) {
        if (client.Password("wrong" + std::to_string(a)) == SSH_AUTH_DENIED) ++denied;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  const size_t peak = PeakMemory(server_.Pid());

  EXPECT_EQ(denied, kClients * kAttempts);
  EXPECT_LT(took, std::chrono::seconds(60));
  // The hashes' memory, and 64 MiB for 50 connections (threads, libssh sessions, buffers).
  size_t hashes = Argon2Concurrency() * kArgon2MemoryKiB * 1024, connections = 64u << 20;
#if defined(__SANITIZE_ADDRESS__)
  connections += 256u << 20;  // AddressSanitizer keeps the connections' freed blocks in its quarantine
#endif
#if defined(__SANITIZE_THREAD__)
  hashes *= 5;       // ThreadSanitizer shadows what libc's memset writes, libargon2's wipes too
  connections *= 2;  // and the connections' threads and memory
#endif
  const size_t bound = hashes + connections;
  EXPECT_LT(peak - before, bound) << "peak " << peak << " before " << before;
  std::printf("VmHWM %zu MiB before, %zu MiB after %d attempts in %lld ms (bound: +%zu MiB)\n", before >> 20,
              peak >> 20, kClients * kAttempts,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              bound >> 20);
  EXPECT_TRUE(LogsIn("alice", "right")) << server_.Log();
}

}  // namespace
}  // namespace corvane::core::sftp
