#include "system/file/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane::system::file {
namespace {

using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

// Reads a number from counter and writes it back one higher, in two steps that only the lock
// keeps together.
std::string CountUnderLock(const std::string& lockPath, const std::string& counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    Result<FileLock> lock = FileLock::Acquire(lockPath, 0600);
    if (!lock.Ok()) return lock.Error().Message();
    int n = std::stoi(ReadFile(counter));
    WriteFile(counter, std::to_string(n + 1));
  }
  return "";
}

TEST(FileLock, ProcessesAndThreadsTakeTurns) {
  TempDir dir;
  WriteFile(dir / "counter", "0");
  constexpr int kRounds = 300;
  // The children are forked before any thread starts.
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(CountUnderLock(dir / "lock", dir / "counter", kRounds).empty() ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::string> results(2);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] { result = CountUnderLock(dir / "lock", dir / "counter", kRounds); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "");
  for (pid_t pid : children) {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(ReadFile(dir / "counter"), std::to_string(4 * kRounds));
}

// A waiter whose lock file is removed under it must not end up holding a file that nobody else
// can find: it locks the file that the path names by then.
TEST(FileLock, ALockFileRemovedWhileWaitingIsLockedAfresh) {
  TempDir dir;
  std::string path = dir / "lock";
  auto acquired = FileLock::Acquire(path, 0600);
  ASSERT_TRUE(acquired.Ok()) << acquired.Error().Message();
  std::optional<FileLock> held = std::move(acquired).Value();
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    alarm(30);     // a waiter that never gets the lock ends, and the test with it
    held.reset();  // the copy of the parent's descriptor would keep the first lock held
    auto lock = FileLock::Acquire(path, 0600);
    char c = lock.Ok() ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = write(ready[1], &c, 1);
    n = read(done[0], &c, 1);  // holds the lock until the parent has looked
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  // Give the child time to start waiting on the first file; the check below holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(unlink(path.c_str()), 0);
  held.reset();
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0) << "the waiter made no new lock file";
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock file at the path is not held";
  close(probe);
  ASSERT_EQ(write(done[1], &c, 1), 1);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(done[1]);
}

TEST(FileLock, FailsWhereNoFileCanBeMade) {
  TempDir dir;
  auto lock = FileLock::Acquire(dir / "none/lock", 0600);
  ASSERT_FALSE(lock.Ok());
  EXPECT_EQ(lock.Error().Message(), "open " + (dir / "none/lock") + ": no such file or directory");
  EXPECT_EQ(lock.Error().Code(), ENOENT);
}

}  // namespace
}  // namespace corvane::system::file
