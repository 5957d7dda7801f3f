#include "core/ledger/ledger.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ledger/sweep.h"
#include "support/temp_dir.h"

namespace corvane::core::ledger {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;
using Clock = std::chrono::system_clock;

constexpr int64_t kMinute = 60'000'000'000;
constexpr char kHost[] = "192.0.2.7";

class LedgerTest : public ::testing::Test {
 protected:
  Ledger Open(const std::string& address = kHost, int ipv6Prefix = 0) {
    auto ledger = Ledger::Open(folder, address, ipv6Prefix);
    EXPECT_TRUE(ledger.Ok()) << ledger.Error().Message();
    return std::move(ledger).Value();
  }
  std::string File(const std::string& key = kHost) { return folder + key + ".log"; }

  TempDir dir;
  std::string folder = Folder(dir.path() + "/");
};

TEST_F(LedgerTest, FolderAndFileNames) {
  EXPECT_EQ(Folder("/opt/corvane/"), "/opt/corvane/./log/");
  EXPECT_EQ(Open("::ffff:192.0.2.7").File(), File());
  EXPECT_EQ(Open("2001:DB8::1").File(), File("2001:db8::1"));
  // Opening makes the folder, with the lock file in it.
  EXPECT_TRUE(fs::is_regular_file(folder + ".lock"));
}

TEST_F(LedgerTest, OpenRefusals) {
  EXPECT_EQ(Ledger::Open(folder, "../x").Error().Message(), "ip \"../x\" is not an IPv4 or IPv6 address!");
  EXPECT_EQ(Ledger::Open("./log/", kHost).Error().Message(),
            "lockout folder \"./log/\" is not an absolute folder path");
  WriteFile(dir / "plain", "");
  EXPECT_EQ(Ledger::Open(dir / "plain/log/", kHost).Error().Message(),
            "open " + (dir / "plain/log/.lock") + ": not a directory");
  EXPECT_FALSE(fs::exists("./log/.lock"));
}

TEST_F(LedgerTest, WhatTheContentMeans) {
  auto now = Clock::now();
  int64_t nanos = UnixNanos(now);
  struct Case {
    std::string content;  // "" for no file
    int64_t value;
    bool locked;
  } cases[] = {
      {"", 0, false},
      {"3", 3, false},
      {"3\n", 0, false},
      {" 3", 0, false},
      {"-5", -5, false},
      {std::to_string(nanos + kMinute), nanos + kMinute, true},
      {std::to_string(nanos), nanos, false},
      {"9223372036854775808", 0, false},
  };
  for (const auto& c : cases) {
    Ledger ledger = Open();
    if (c.content.empty()) {
      fs::remove(ledger.File());
    } else {
      WriteFile(ledger.File(), c.content);
    }
    ASSERT_TRUE(ledger.Value().Ok()) << c.content;
    EXPECT_EQ(ledger.Value().Value(), c.value) << c.content;
    EXPECT_EQ(ledger.Locked(now).Value(), c.locked) << c.content;
  }
}

// A ledger that is there but cannot be read is never "no failures yet", and is not written over.
TEST_F(LedgerTest, AnUnreadableLedgerIsAnError) {
  Ledger ledger = Open();
  fs::create_directories(ledger.File());
  std::string want = "read " + ledger.File() + ": is a directory";
  EXPECT_EQ(ledger.Value().Error().Message(), want);
  EXPECT_EQ(ledger.Locked(Clock::now()).Error().Message(), want);
  EXPECT_EQ(ledger.CountFailure(Clock::now(), 5, 15).Message(), want);
  EXPECT_TRUE(fs::is_directory(ledger.File()));
}

TEST_F(LedgerTest, CountFailure) {
  auto now = Clock::now();
  int64_t nanos = UnixNanos(now);
  struct Case {
    std::string before;
    int64_t maxAuthError, lockMinutes;
    int64_t after;
  } cases[] = {
      {"", 5, 15, 1},
      {"5", 5, 15, 6},
      {"6", 5, 15, nanos + 15 * kMinute},
      {std::to_string(nanos - kMinute), 5, 15, nanos + 15 * kMinute},  // an expired lock locks again
      {"1", 0, 15, nanos + 15 * kMinute},
      {"9", 5, INT64_MAX, INT64_MAX},
      {"9223372036854775807", INT64_MAX, 15, INT64_MAX},
  };
  for (const auto& c : cases) {
    Ledger ledger = Open();
    fs::remove(ledger.File());
    if (!c.before.empty()) WriteFile(ledger.File(), c.before);
    ASSERT_FALSE(ledger.CountFailure(now, c.maxAuthError, c.lockMinutes)) << c.before;
    EXPECT_EQ(ReadFile(ledger.File()), std::to_string(c.after)) << c.before;
  }
}

TEST_F(LedgerTest, LockUntilAndRemove) {
  Ledger ledger = Open();
  WriteFile(ledger.File(), "4");
  auto until = Clock::now() + std::chrono::hours(24 * 30);
  ASSERT_FALSE(ledger.LockUntil(until));
  EXPECT_EQ(ReadFile(ledger.File()), std::to_string(UnixNanos(until)));
  ASSERT_FALSE(ledger.Remove());
  EXPECT_FALSE(fs::exists(ledger.File()));
  EXPECT_FALSE(ledger.Remove());  // nothing there: removed all the same
  fs::create_directories(ledger.File() + "/sub");
  ASSERT_FALSE(ledger.Remove());
  EXPECT_FALSE(fs::exists(ledger.File()));
}

// Two servers whose lockout folders are one folder (here through a symbolic link) share its
// lock: failures counted by several processes at once are all counted.
TEST_F(LedgerTest, ServersSharingTheFolderCountEveryFailure) {
  // The shared folder exists, as it does once an operator links it in: a link to a folder that
  // is missing leads nowhere, and its server refuses logins until the folder is there.
  fs::create_directories(folder);
  fs::create_directories(dir / "other");
  fs::create_symlink(folder, dir / "other/log");
  const std::string folders[] = {folder, dir / "other/log/"};
  constexpr int kProcesses = 4, kRounds = 100;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        auto ledger = Ledger::Open(folders[i % 2], kHost);
        if (!ledger.Ok() || ledger.Value().CountFailure(Clock::now(), INT64_MAX, 15)) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(ReadFile(File()), std::to_string(kProcesses * kRounds));
}

// Clearing keeps the folder and its lock file: a server waiting for the lock meanwhile still
// waits on the file that the next holder locks.
TEST_F(LedgerTest, ClearKeepsOnlyTheLockFile) {
  Open().LockUntil(Clock::now() + std::chrono::hours(1));
  WriteFile(File("192.0.2.8"), "2");
  fs::create_directories(folder + "nested");
  WriteFile(folder + "nested/10.0.0.1.log", "1");
  struct stat before {};
  ASSERT_EQ(stat((folder + ".lock").c_str(), &before), 0);

  ASSERT_FALSE(Clear(folder));
  EXPECT_EQ(corvane::testing::ListDir(folder), std::vector<std::string>{".lock"});
  struct stat after {};
  ASSERT_EQ(stat((folder + ".lock").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  fs::remove_all(folder);
  ASSERT_FALSE(Clear(folder));
  EXPECT_TRUE(fs::is_directory(folder));
}

// Counted by /64, the addresses of one prefix share one ledger, while a ban of one address of it
// (written under the address itself, as ips add writes it) still refuses that address alone. A
// login lifts both.
TEST_F(LedgerTest, AnIPv6ClientCountsUnderItsPrefixAndItsOwnBanHolds) {
  const auto now = Clock::now();
  const std::string prefix = File("2001:db8:1:2::-64");
  for (const char* address : {"2001:db8:1:2::a", "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::b"}) {
    Ledger ledger = Open(address, 64);
    EXPECT_EQ(ledger.File(), prefix) << address;
    ASSERT_FALSE(ledger.CountFailure(now, 5, 15));
  }
  EXPECT_EQ(ReadFile(prefix), "3");
  EXPECT_EQ(Open("2001:db8:1:3::a", 64).File(), File("2001:db8:1:3::-64"));
  EXPECT_EQ(Open(kHost, 64).File(), File());
  EXPECT_EQ(Open("2001:db8:1:2::a", 128).File(), File("2001:db8:1:2::a"));

  ASSERT_FALSE(Open("2001:db8:1:2::c").LockUntil(now + std::chrono::hours(1)));
  EXPECT_TRUE(Open("2001:db8:1:2::c", 64).Locked(now).Value());
  EXPECT_FALSE(Open("2001:db8:1:2::d", 64).Locked(now).Value());
  ASSERT_FALSE(Open("2001:db8:1:2::c", 64).Remove());
  EXPECT_FALSE(fs::exists(prefix));
  EXPECT_FALSE(fs::exists(File("2001:db8:1:2::c")));
}

// The folder's ledgers after Forget with "older than an hour": those with no lock in force and
// older go; locks in force, newer ledgers, other files and subfolders stay.
TEST_F(LedgerTest, ForgetRemovesOnlyOldLedgersWithoutALock) {
  const auto now = Clock::now();
  const int64_t nanos = UnixNanos(now);
  EXPECT_EQ(Forget(folder, now, now - std::chrono::hours(1)).Value(), 0u);  // no folder yet
  struct Case {
    std::string name, content;
    bool old, stays;
  } cases[] = {
      {"192.0.2.1.log", "3", true, false},
      {"192.0.2.2.log", std::to_string(nanos - kMinute), true, false},  // a lock that ran out
      {"192.0.2.3.log", std::to_string(nanos + kMinute), true, true},   // a lock in force
      {"192.0.2.4.log", "3", false, true},
      {"2001:db8::-64.LOG", "x", true, false},
      {"notes.txt", "3", true, true},
      {"sub/192.0.2.5.log", "3", true, true},
  };
  fs::create_directories(folder + "sub");
  for (const Case& c : cases) {
    WriteFile(folder + c.name, c.content);
    if (c.old) fs::last_write_time(folder + c.name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  fs::last_write_time(folder + "sub", fs::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_EQ(Forget(folder, now, now - std::chrono::hours(1)).Value(), 3u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder + c.name), c.stays) << c.name;
}

// The sweep does nothing while the setting is absent, passes at once when it is set, and
// reports what it removed.
TEST_F(LedgerTest, SweepFollowsTheSetting) {
  fs::create_directories(folder);
  WriteFile(File(), "2");
  fs::last_write_time(File(), fs::file_time_type::clock::now() - std::chrono::hours(2));
  std::atomic<int64_t> minutes{0};
  std::mutex mu;
  std::condition_variable reported;
  std::vector<size_t> passes;
  auto sweeper = Sweeper::Start(
      folder, [&] { return minutes.load(); },
      [&](const Result<size_t>& removed) {
        std::lock_guard lock(mu);
        passes.push_back(removed.Ok() ? removed.Value() : 99);
        reported.notify_all();
      },
      std::chrono::milliseconds(10));
  ASSERT_TRUE(sweeper.Ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(File()));
  minutes = 60;
  std::unique_lock lock(mu);
  ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(10), [&] { return !passes.empty(); }));
  EXPECT_EQ(passes, std::vector<size_t>{1});
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(LedgerTest, ListNamesEachLedgerByItsAddress) {
  EXPECT_FALSE(List(folder).Ok());
  Open().LockUntil(Clock::now());
  WriteFile(folder + "192.0.2.8.LOG", "1");
  auto listed = List(folder);
  ASSERT_TRUE(listed.Ok());
  std::vector<std::string> addresses;
  for (const auto& l : listed.Value()) addresses.push_back(l.address);
  EXPECT_EQ(addresses, (std::vector<std::string>{"192.0.2.7", "192.0.2.8.LOG"}));
}

}  // namespace
}  // namespace corvane::core::ledger
