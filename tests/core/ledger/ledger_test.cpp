#include "core/ledger/ledger.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  Ledger Open(const std::string& address = kHost) {
    auto ledger = Ledger::Open(folder, address);
    EXPECT_TRUE(ledger.ok()) << ledger.error().Message();
    return std::move(ledger).value();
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
  EXPECT_EQ(Ledger::Open(folder, "../x").error().Message(), "ip \"../x\" is not an IPv4 or IPv6 address!");
  EXPECT_EQ(Ledger::Open("./log/", kHost).error().Message(),
            "lockout folder \"./log/\" is not an absolute folder path");
  WriteFile(dir / "plain", "");
  EXPECT_EQ(Ledger::Open(dir / "plain/log/", kHost).error().Message(),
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
    ASSERT_TRUE(ledger.Value().ok()) << c.content;
    EXPECT_EQ(ledger.Value().value(), c.value) << c.content;
    EXPECT_EQ(ledger.Locked(now).value(), c.locked) << c.content;
  }
}

// A ledger that is there but cannot be read is never "no failures yet", and is not written over.
TEST_F(LedgerTest, AnUnreadableLedgerIsAnError) {
  Ledger ledger = Open();
  fs::create_directories(ledger.File());
  std::string want = "read " + ledger.File() + ": is a directory";
  EXPECT_EQ(ledger.Value().error().Message(), want);
  EXPECT_EQ(ledger.Locked(Clock::now()).error().Message(), want);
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
        if (!ledger.ok() || ledger.value().CountFailure(Clock::now(), INT64_MAX, 15)) _exit(1);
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

TEST_F(LedgerTest, ListNamesEachLedgerByItsAddress) {
  EXPECT_FALSE(List(folder).ok());
  Open().LockUntil(Clock::now());
  WriteFile(folder + "192.0.2.8.LOG", "1");
  auto listed = List(folder);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> addresses;
  for (const auto& l : listed.value()) addresses.push_back(l.address);
  EXPECT_EQ(addresses, (std::vector<std::string>{"192.0.2.7", "192.0.2.8.LOG"}));
}

}  // namespace
}  // namespace corvane::core::ledger
