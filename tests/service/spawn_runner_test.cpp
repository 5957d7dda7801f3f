// The real command runner: arguments reach the program unchanged, output and exit status
// come back, and nothing waits on standard input.
#include <gtest/gtest.h>

#include "service/host.h"

namespace corvane::service {
namespace {

// printf repeats its format for the remaining arguments, so the brackets show where each one
// begins and ends. A shell would have split, expanded or run parts of them.
TEST(SpawnRunner, PassesArgumentsAsTheyAreWithoutAShell) {
  SpawnRunner runner;
  auto r = runner.Run({"printf", "[%s]", "a b", "$HOME", "`id`;x", "*"});
  ASSERT_TRUE(r.Ok()) << r.Error().Message();
  EXPECT_EQ(r.Value().exitCode, 0);
  EXPECT_EQ(r.Value().output, "[a b][$HOME][`id`;x][*]");
}

TEST(SpawnRunner, CapturesBothStreamsAndTheExitStatus) {
  SpawnRunner runner;
  auto r = runner.Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value().exitCode, 3);
  EXPECT_EQ(r.Value().output, "out\nerr\n");
  // Run reports status 3 as a result, not an error; CheckExit makes the error, joining the
  // arguments by blanks and the output lines by "; ".
  EXPECT_EQ(CheckExit({"x", "y"}, r.Value()).Message(), "x y: exit status 3: out; err");
}

TEST(SpawnRunner, StandardInputIsEmpty) {
  SpawnRunner runner;
  // Without operands cat reads standard input to its end, so an inherited terminal would block
  // here.
  auto r = runner.Run({"cat"});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value().output, "");
}

TEST(SpawnRunner, AMissingProgramIsAnError) {
  SpawnRunner runner;
  auto r = runner.Run({"corvane-no-such-program"});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Message(), "exec: \"corvane-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(runner.Run({"/nonexistent/program"}).Ok());
  EXPECT_FALSE(RunChecked(runner, {"false"}).Ok());
  // An Error converts to true when it holds a failure, so false here means success.
  EXPECT_FALSE(RunChecked(runner, {"true"}));
}

}  // namespace
}  // namespace corvane::service
