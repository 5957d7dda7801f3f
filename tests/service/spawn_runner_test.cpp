// The real command runner: arguments reach the program unchanged, output and exit status
// come back, and nothing waits on standard input.
#include <gtest/gtest.h>

#include "service/host.h"

namespace corvane::service {
namespace {

TEST(SpawnRunner, PassesArgumentsAsTheyAreWithoutAShell) {
  SpawnRunner runner;
  auto r = runner.Run({"printf", "[%s]", "a b", "$HOME", "`id`;x", "*"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r.value().exitCode, 0);
  EXPECT_EQ(r.value().output, "[a b][$HOME][`id`;x][*]");
}

TEST(SpawnRunner, CapturesBothStreamsAndTheExitStatus) {
  SpawnRunner runner;
  auto r = runner.Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().exitCode, 3);
  EXPECT_EQ(r.value().output, "out\nerr\n");
  EXPECT_EQ(CheckExit({"x", "y"}, r.value()).Message(), "x y: exit status 3: out; err");
}

TEST(SpawnRunner, StandardInputIsEmpty) {
  SpawnRunner runner;
  auto r = runner.Run({"cat"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().output, "");
}

TEST(SpawnRunner, AMissingProgramIsAnError) {
  SpawnRunner runner;
  auto r = runner.Run({"corvane-no-such-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "exec: \"corvane-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(runner.Run({"/nonexistent/program"}).ok());
  EXPECT_FALSE(RunChecked(runner, {"false"}).ok());
  EXPECT_FALSE(RunChecked(runner, {"true"}));
}

}  // namespace
}  // namespace corvane::service
