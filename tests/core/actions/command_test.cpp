// Commands run directly, never through a shell: their environment, folder, inputs and outputs,
// and their process group killed at the timeout or a stop.
#include "core/actions/command.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace corvane::core::actions {
namespace {

using End = CommandOutcome::End;
using namespace std::chrono_literals;

class RunCommandTest : public ::testing::Test {
 protected:
  // An executable shell script in the temporary folder.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  CommandOutcome Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 10s) {
    Result<CommandOutcome> ran = RunCommand(argv, {"A=1", "B=two words", "PATH=/usr/bin:/bin"}, timeout, stop_);
    EXPECT_TRUE(ran.Ok()) << ran.Error().Message();
    return ran.Ok() ? ran.Value() : CommandOutcome{};
  }
  // Whether pid is gone (or only a zombie left to its new parent).
  static bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.substr(line.rfind(')') + 2, 1) == "Z";
  }
  testing::TempDir dir_;
  std::atomic<bool> stop_{false};
};

TEST_F(RunCommandTest, RunsWithTheGivenEnvironmentFolderAndInputs) {
  const struct {
    std::vector<std::string> argv;
    std::string out, err;
    int code;
  } cases[] = {
      {{"/usr/bin/env", "-0"}, std::string("A=1\0B=two words\0PATH=/usr/bin:/bin\0", 35), "", 0},
      {{Script("cwd", "pwd; cat; echo err >&2; exit 3")}, dir_.path() + "\n", "err\n", 3},
      // Only the standard descriptors reach it (ls's own listing adds its descriptor 3).
      {{"/bin/ls", "/proc/self/fd"}, "0\n1\n2\n3\n", "", 0},
      // Arguments go as they are: no shell reads them.
      {{"/bin/echo", "$(touch pwned)", ";", "rm", "-rf", "/"}, "$(touch pwned) ; rm -rf /\n", "", 0},
  };
  for (const auto& c : cases) {
    CommandOutcome o = Run(c.argv);
    EXPECT_EQ(o.end, End::kExited) << c.argv[0];
    EXPECT_EQ(o.code, c.code) << c.argv[0];
    EXPECT_EQ(o.out, c.out) << c.argv[0];
    EXPECT_EQ(o.err, c.err) << c.argv[0];
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(RunCommandTest, KeepsTheFirstBytesAndDrainsTheRest) {
  CommandOutcome o = Run({Script("big", "head -c 1000000 /dev/zero | tr '\\0' a; head -c 5000 /dev/zero >&2")});
  EXPECT_EQ(o.end, End::kExited);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, std::string(kOutputKept, 'a'));
  EXPECT_EQ(o.outBytes, 1000000u);
  EXPECT_EQ(o.err.size(), kOutputKept);
  EXPECT_EQ(o.errBytes, 5000u);
}

// A command that hangs, with a child of its own that hangs too: both are killed at the timeout
// (or at a stop), not later.
TEST_F(RunCommandTest, KillsTheProcessGroupAtTheTimeoutOrAStop) {
  const std::string hang = Script("hang", "sleep 1000 & echo $! > child.pid; echo started; sleep 1000\n");
  for (bool byStop : {false, true}) {
    std::filesystem::remove(dir_ / "child.pid");
    std::thread stopper;
    if (byStop) {
      stop_ = false;
      stopper = std::thread([this] {
        std::this_thread::sleep_for(500ms);
        stop_ = true;
      });
    }
    const auto start = std::chrono::steady_clock::now();
    CommandOutcome o = Run({hang}, byStop ? 60s : 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(o.end, byStop ? End::kStopped : End::kTimedOut);
    EXPECT_EQ(o.out, "started\n");
    EXPECT_LT(took, 5s);
    pid_t child = std::stoi(testing::ReadFile(dir_ / "child.pid"));
    for (int i = 0; i < 100 && !Gone(child); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(Gone(child)) << child;
  }
}

TEST_F(RunCommandTest, AnExecutableThatCannotRunFails) {
  for (const std::string& path : {dir_ / "absent", dir_.path()}) {
    Result<CommandOutcome> ran = RunCommand({path}, {}, 1s, stop_);
    ASSERT_FALSE(ran.Ok()) << path;
    EXPECT_EQ(ran.Error().Message().rfind("run " + path + ": ", 0), 0u) << ran.Error().Message();
  }
}

}  // namespace
}  // namespace corvane::core::actions
