// ips, ips add, ips del and ips clear through the built executable: the ledger files under
// the folder's log/ and the records logged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/events/events.h"
#include "core/ledger/ledger.h"
#include "core/sftp/auth.h"
#include "formatter/util/value.h"
#include "logging/logger.h"
#include "main/corvane_folder.h"

namespace corvane::main::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kThirtyDays = int64_t{30} * 86400 * 1000000000;

// What the ledger folder holds, but for its lock file.
std::vector<std::string> Ledgers(const CorvaneFolder& f) {
  if (!fs::exists(f / "log")) return {};
  std::vector<std::string> names = ListDir(f / "log");
  std::erase(names, ".lock");
  return names;
}

TEST(Ips, ListNeedsTheLedgerFolderWhichClearMakes) {
  CorvaneFolder f;
  Outcome fresh = f.Run({"ips"});
  EXPECT_EQ(fresh.status, 0);
  EXPECT_THAT(fresh.Messages("ERRO"), ElementsAre("Args:ips,Error:ip not empty!"));

  Outcome clear = f.Run({"ips", "clear", "now"});
  EXPECT_EQ(clear.status, 0);
  EXPECT_THAT(clear.Messages("INFO"), ElementsAre("cleared success!"));
  EXPECT_TRUE(fs::is_directory(f / "log"));
  EXPECT_THAT(f.Run({"ips"}).Messages("INFO"), ElementsAre("ips total:0"));
}

TEST(Ips, AddWritesABanThirtyDaysAheadOverAnyCount) {
  CorvaneFolder f;
  fs::create_directories(f / "log");
  WriteFile(f / "log/192.0.2.7.log", "3");
  int64_t before = NowNanos();
  Outcome o = f.Run({"ips", "add", "192.0.2.7"});
  int64_t after = NowNanos();
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.Messages("INFO"), ElementsAre("added [192.0.2.7] success ,the default is 30 days!"));
  std::string ban = ReadFile(f / "log/192.0.2.7.log");
  ASSERT_THAT(ban, MatchesRegex("[0-9]+"));
  EXPECT_GE(std::stoll(ban), before + kThirtyDays);
  EXPECT_LE(std::stoll(ban), after + kThirtyDays);

  Outcome list = f.Run({"ips"});
  EXPECT_THAT(
      list.Messages("INFO"),
      ElementsAre(MatchesRegex("ip:192\\.0\\.2\\.7,added:[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"),
                  "ips total:1"));
}

// Ledger keys are the address in the form the server records a client's, whatever way the
// operator typed it.
TEST(Ips, AddressesAreWrittenInTheServersForm) {
  struct Case {
    std::string typed, key;
  };
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::1", "::1"},
      {"::ffff:192.0.2.8", "192.0.2.8"},
  };
  CorvaneFolder f;
  for (const auto& c : cases) {
    Outcome o = f.Run({"ips", "add", c.typed});
    EXPECT_THAT(o.Messages("INFO"), ElementsAre("added [" + c.key + "] success ,the default is 30 days!"));
    EXPECT_TRUE(fs::is_regular_file(f / ("log/" + c.key + ".log"))) << c.typed;
  }
  EXPECT_THAT(Ledgers(f), ElementsAre("192.0.2.8.log", "2001:db8::1.log", "203.0.113.9.log", "::1.log"));
  Outcome del = f.Run({"ips", "del", "2001:db8::0001"});
  EXPECT_THAT(del.Messages("INFO"), ElementsAre("deleted [2001:db8::1] success!"));
  EXPECT_THAT(Ledgers(f), ElementsAre("192.0.2.8.log", "203.0.113.9.log", "::1.log"));
}

// An IPv6 prefix, as the server counts clients with lockout_ipv6_prefix, is typed with "/" or
// "-" and named by its first address, "-" and its length; a single address of it keeps its own
// ledger.
TEST(Ips, IPv6PrefixesInTheirFileNameForm) {
  CorvaneFolder f;
  EXPECT_THAT(f.Run({"ips", "add", "2001:DB8:1:2::99/64"}).Messages("INFO"),
              ElementsAre("added [2001:db8:1:2::-64] success ,the default is 30 days!"));
  EXPECT_THAT(f.Run({"ips", "add", "2001:db8:1:2::7"}).Messages("INFO"),
              ElementsAre("added [2001:db8:1:2::7] success ,the default is 30 days!"));
  EXPECT_THAT(f.Run({"ips", "add", "2001:db8:9::-48"}).Messages("INFO"),
              ElementsAre("added [2001:db8:9::-48] success ,the default is 30 days!"));
  EXPECT_THAT(Ledgers(f), ElementsAre("2001:db8:1:2::-64.log", "2001:db8:1:2::7.log", "2001:db8:9::-48.log"));
  EXPECT_GE(std::stoll(ReadFile(f / "log/2001:db8:1:2::-64.log")), NowNanos() + kThirtyDays - 60'000'000'000);

  std::vector<std::string> listed;
  for (const auto& m : f.Run({"ips"}).Messages("INFO")) listed.push_back(m.substr(0, m.find(",added:")));
  EXPECT_THAT(listed, ElementsAre("ip:2001:db8:1:2::-64", "ip:2001:db8:1:2::7", "ip:2001:db8:9::-48", "ips total:3"));

  EXPECT_THAT(f.Run({"ips", "del", "2001:db8:1:2::-64"}).Messages("INFO"),
              ElementsAre("deleted [2001:db8:1:2::-64] success!"));
  EXPECT_THAT(f.Run({"ips", "del", "2001:db8:9::/48"}).Messages("INFO"),
              ElementsAre("deleted [2001:db8:9::-48] success!"));
  EXPECT_THAT(Ledgers(f), ElementsAre("2001:db8:1:2::7.log"));
  for (const std::string typed : {"192.0.2.0/24", "2001:db8::/0", "2001:db8::-129"}) {
    EXPECT_THAT(f.Run({"ips", "add", typed}).Messages("ERRO"),
                ElementsAre("Args:ips,Error:ip \"" + typed + "\" is not an IPv4 or IPv6 address!"));
  }
}

// The address becomes part of a file path: anything but an address literal is refused,
// and nothing is written or removed.
TEST(Ips, AnythingButAnAddressIsRefused) {
  CorvaneFolder f;
  f.Run({"name"});
  fs::create_directories(f / "log/sub.log");
  WriteFile(f / "log/192.0.2.7.log", "2");
  const std::string refused[] = {"../corvane.json", "../../etc/passwd", "sub",        "192.0.2.7:22",
                                 "[::1]",           "example.com",      "1.2.3",      "01.2.3.4",
                                 "fe80::1%eth0",    "192.0.2.7.log",    "192.0.2.7 ", "*"};
  for (const auto& word : {"add", "del"}) {
    for (const auto& ip : refused) {
      Outcome o = f.Run({"ips", word, ip});
      EXPECT_EQ(o.status, 0);
      ASSERT_EQ(o.Messages("ERRO").size(), 1u) << ip;
      EXPECT_EQ(o.Messages("ERRO")[0], "Args:ips,Error:ip \"" + ip + "\" is not an IPv4 or IPv6 address!");
    }
  }
  EXPECT_EQ(ReadFile(f / "corvane.json"), kDefaultConfig);
  EXPECT_THAT(Ledgers(f), ElementsAre("192.0.2.7.log", "sub.log"));
  EXPECT_EQ(ReadFile(f / "log/192.0.2.7.log"), "2");
  EXPECT_TRUE(fs::is_directory(f / "log/sub.log"));
}

TEST(Ips, DelAndClear) {
  CorvaneFolder f;
  EXPECT_THAT(f.Run({"ips", "add", ""}).Messages("ERRO"), ElementsAre("Args:ips,Error:ip not empty!"));
  EXPECT_THAT(f.Run({"ips", "del", ""}).Messages("ERRO"), ElementsAre("Args:ips,Error:ip not empty!"));

  // No ledger: still a success.
  Outcome none = f.Run({"ips", "del", "198.51.100.1"});
  EXPECT_THAT(none.Messages("INFO"), ElementsAre("deleted [198.51.100.1] success!"));
  EXPECT_THAT(none.Messages("ERRO"), IsEmpty());

  f.Run({"ips", "add", "198.51.100.1"});
  f.Run({"ips", "add", "198.51.100.2"});
  WriteFile(f / "log/192.0.2.7.LOG", "4");
  fs::create_directories(f / "log/nested");
  WriteFile(f / "log/nested/10.0.0.1.log", "1");
  Outcome list = f.Run({"ips"});
  std::vector<std::string> addresses;
  for (const auto& m : list.Messages("INFO")) addresses.push_back(m.substr(0, m.find(",added:")));
  EXPECT_THAT(addresses,
              ElementsAre("ip:192.0.2.7.LOG", "ip:198.51.100.1", "ip:198.51.100.2", "ip:10.0.0.1", "ips total:4"));

  EXPECT_THAT(f.Run({"ips", "del", "198.51.100.1"}).Messages("INFO"), ElementsAre("deleted [198.51.100.1] success!"));
  EXPECT_FALSE(FileExists(f / "log/198.51.100.1.log"));
  EXPECT_TRUE(FileExists(f / "log/198.51.100.2.log"));

  EXPECT_THAT(f.Run({"ips", "clear"}).Messages("INFO"), ElementsAre("cleared success!"));
  EXPECT_THAT(Ledgers(f), IsEmpty());
  EXPECT_TRUE(fs::is_directory(f / "log"));
}

// A run whose program name does not lead to its executable (exec -a) still works on the
// files beside the executable, never on the caller's folder or "/".
TEST(Ips, AProgramNameThatLeadsElsewhereStillMeansTheExecutablesFolder) {
  CorvaneFolder f;
  corvane::testing::TempDir caller;
  fs::create_directories(caller / "log");
  WriteFile(caller / "log/192.0.2.7.log", "keep");
  bool rootConfigBefore = FileExists("/corvane.json");
  // No such program; a program found through PATH; a path to another executable.
  for (const std::string argv0 : {"x", "ls", "/bin/true"}) {
    WriteFile(f / "log/192.0.2.9.log", "1");
    Outcome o = f.Run({"ips", "clear"}, {.argv0 = argv0, .cwd = caller.path()});
    EXPECT_THAT(o.Messages("INFO"), ElementsAre("cleared success!")) << argv0;
    EXPECT_THAT(Ledgers(f), IsEmpty()) << argv0;
    EXPECT_EQ(ReadFile(caller / "log/192.0.2.7.log"), "keep") << argv0;
    EXPECT_FALSE(FileExists(caller / "corvane.json")) << argv0;
  }
  EXPECT_EQ(ReadFile(f / "corvane.json"), kDefaultConfig);
  EXPECT_EQ(FileExists("/corvane.json"), rootConfigBefore);
}

// The server's password check, run in this process against the folder's ledgers, beside the
// commands that the real executable runs.
class IpsAndLogins : public ::testing::Test {
 protected:
  IpsAndLogins() {
    f.Run({"name"});
    core::sftp::Users alice;
    alice.Name = "alice";
    alice.Pass = formatter::util::Md5("right");
    alice.Enabled = true;
    config.Users = {alice};
    logger->Handle([this](const logging::Log& log) {
      std::lock_guard lock(errorsMu);
      if (log.Level <= logging::ErrorLevel) errors.push_back(log.Message);
      return true;
    });
  }
  Result<ssh::Permissions> Login(const std::string& host, const std::string& password) {
    return core::sftp::CheckPassword(ctx, {"alice", host + ":50000", host}, password);
  }

  CorvaneFolder f;
  core::sftp::Config config;
  std::shared_ptr<logging::Logger> logger = logging::New();
  std::mutex errorsMu;
  std::vector<std::string> errors;  // what the logins logged at error level
  core::sftp::AuthContext ctx{&config, core::ledger::Folder(f.dir() + "/"), core::events::New(), logger.get()};
};

// The ledger a login counts in is the one that ips del removes, however the address is typed.
TEST_F(IpsAndLogins, DelLiftsTheLockThatLoginsLeft) {
  config.MaxAuthError = 1;
  struct Case {
    std::string client, typed;
  } cases[] = {{"192.0.2.7", "::ffff:192.0.2.7"}, {"2001:db8::1", "2001:DB8:0:0::1"}};
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Login(c.client, "wrong").Ok());
    EXPECT_EQ(Login(c.client, "right").Error().Message(), "登录：SFTP 失败，错误次数过多请 15 分钟后再试！") << c.client;
    EXPECT_THAT(f.Run({"ips", "del", c.typed}).Messages("ERRO"), IsEmpty());
    EXPECT_TRUE(Login(c.client, "right").Ok()) << c.client;
  }
  EXPECT_THAT(errors, IsEmpty());
}

// Failed logins go on from one address while the operator bans it: the ban that ips add writes
// is what stays. No login's count lands over it, and no login shortens it to an ordinary lock.
TEST_F(IpsAndLogins, ABanDuringFailingLoginsStays) {
  // No count reaches the threshold: only the ban locks the address (and a ban taken for a count
  // would turn into a lock of 15 minutes).
  config.MaxAuthError = 1'000'000'000;
  for (int round = 0; round < 10; ++round) {
    WriteFile(f / "log/192.0.2.7.log", "3");
    std::atomic<bool> stop{false};
    std::atomic<int> refusedAsLocked{0};
    std::vector<std::thread> logins;
    for (int t = 0; t < 3; ++t) {
      logins.emplace_back([&] {
        while (!stop) {
          auto result = Login("192.0.2.7", "wrong");
          if (result.Error().Message().find("错误次数过多") != std::string::npos) ++refusedAsLocked;
        }
      });
    }
    int64_t before = NowNanos();
    Outcome o = f.Run({"ips", "add", "192.0.2.7"});
    // Logins go on after the ban until each thread has met it.
    Eventually([&] { return refusedAsLocked >= 3; });
    stop = true;
    for (auto& t : logins) t.join();
    EXPECT_THAT(o.Messages("INFO"), ElementsAre("added [192.0.2.7] success ,the default is 30 days!"));
    std::string ledger = ReadFile(f / "log/192.0.2.7.log");
    ASSERT_THAT(ledger, MatchesRegex("[0-9]+")) << "round " << round;
    ASSERT_GE(std::stoll(ledger), before + kThirtyDays) << "round " << round;
  }
  EXPECT_THAT(errors, IsEmpty());
}

}  // namespace
}  // namespace corvane::main::testing
