/*
 * Checks four things about a program and its processes: the paths derived from its name, the pid
 * file beside it, the search for a running process by command line, and running a shell command.
 * Pid files are written into a TempDir, and Process::FromPath with a path in there makes the
 * methods work on it. The search looks at real processes, so Sleeper starts some with a chosen
 * command line and Mentioning explains a failed check. ExecCommandTest controls SHELL, from which
 * ExecCommand takes the shell to run.
 */
#include "system/process/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "formatter/util/path.h"
#include "support/temp_dir.h"

namespace corvane::system::process {
namespace {

using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

TEST(Process, PathsComeFromTheProgramNameMadeAbsolute) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string arg, file, dir, name, pid;
  } cases[] = {
      {"/opt/corvane/corvane", "/opt/corvane/corvane", "/opt/corvane", "corvane", "/opt/corvane/corvane.pid"},
      {"/opt//corvane/./bin/../corvane", "/opt/corvane/corvane", "/opt/corvane", "corvane", "/opt/corvane/corvane.pid"},
      {"/corvane", "/corvane", "/", "corvane", "/corvane.pid"},
      // A bare name found through PATH is still taken relative to the current directory.
      {"corvane", cwd + "/corvane", cwd, "corvane", cwd + "/corvane.pid"},
      {"./x/../corvane", cwd + "/corvane", cwd, "corvane", cwd + "/corvane.pid"},
  };
  for (const auto& c : cases) {
    // The paths are worked out from the text: bin/.. and x/.. cancel although the test creates
    // neither directory. In the root the slash is not doubled, so the pid file is /corvane.pid.
    Process p = Process::FromPath(c.arg);
    EXPECT_EQ(p.GetFilePath(), c.file) << c.arg;
    EXPECT_EQ(p.GetDirPath(), c.dir) << c.arg;
    EXPECT_EQ(p.GetFileName(), c.name) << c.arg;
    EXPECT_EQ(p.GetPidFile(), c.pid) << c.arg;
  }
  Process self = Process::New();
  // How the test program was started is not known here, so the expected path is built from its own
  // argument.
  EXPECT_EQ(self.GetFilePath(), formatter::util::AbsPath(formatter::util::ProgramArgument().Value()).Value());
  EXPECT_EQ(self.GetPidFile(), self.GetFilePath() + ".pid");
}

TEST(PidFile, CreateWritesTheBarePid) {
  TempDir dir;
  std::string path = dir / "corvane.pid";
  // Longer than any process id, so an end left over by a missing truncation would show.
  WriteFile(path, "a much longer old content");
  Result<int64_t> pid = CreatePidFile(path);
  ASSERT_TRUE(pid.Ok());
  EXPECT_EQ(pid.Value(), getpid());
  EXPECT_EQ(ReadFile(path), std::to_string(getpid()));
  EXPECT_EQ(CreatePidFile(dir / "missing/corvane.pid").Error().Message(), "创建进程文件错误");
}

TEST(PidFile, CheckReadsNumbersWithSpaceAround) {
  TempDir dir;
  std::string path = dir / "corvane.pid";
  // Space at both ends is dropped, the wide space U+3000 too, but not space inside.
  // 9223372036854775808 is 2^63, one more than int64_t holds.
  struct Case {
    std::string content;
    int64_t pid;
    std::string error;
  } cases[] = {
      {"1234", 1234, ""},
      {"1234\n", 1234, ""},
      {" \t+42\u3000", 42, ""},
      {"999999999", 999999999, ""},  // no such process: still accepted
      {"abc", 0, "进程文件检查错误：parsing \"abc\": invalid syntax"},
      {"", 0, "进程文件检查错误：parsing \"\": invalid syntax"},
      {"12 34", 0, "进程文件检查错误：parsing \"12 34\": invalid syntax"},
      {"9223372036854775808", 0, "进程文件检查错误：parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.content);
    Result<int64_t> got = CheckPidFile(path);
    EXPECT_EQ(got.Ok() ? got.Value() : 0, c.pid) << c.content;
    EXPECT_EQ(got.Error().Message(), c.error) << c.content;
  }
}

TEST(PidFile, CheckReportsMissingAndUnreadableFiles) {
  TempDir dir;
  EXPECT_EQ(CheckPidFile(dir / "none.pid").Error().Message(),
            "进程文件不存在：open " + (dir / "none.pid") + ": no such file or directory");
  // A directory cannot be opened for writing.
  EXPECT_EQ(CheckPidFile(dir.path()).Error().Message(), "进程文件读取错误：open " + dir.path() + ": is a directory");
}

TEST(PidFile, ProcessChecksCreatesAndRemoves) {
  TempDir dir;
  // The pid file is named after the program path, which need not exist, so it lands in the
  // TempDir.
  Process p = Process::FromPath(dir / "corvane");
  std::string pidFile = dir / "corvane.pid";
  EXPECT_FALSE(p.Exists().Ok());
  // No pid file: a new one with this process's id.
  EXPECT_EQ(p.CheckPid().Value(), getpid());
  EXPECT_EQ(ReadFile(pidFile), std::to_string(getpid()));
  // A valid one, even of a process long gone, is kept.
  WriteFile(pidFile, "999999999\n");
  EXPECT_EQ(p.CheckPid().Value(), 999999999);
  EXPECT_EQ(ReadFile(pidFile), "999999999\n");
  // One that does not hold a number is overwritten.
  WriteFile(pidFile, "abc");
  EXPECT_EQ(p.CheckPid().Value(), getpid());
  // Exists returns the id in the file, which CheckPid has just rewritten.
  EXPECT_EQ(p.Exists().Value(), getpid());
  EXPECT_TRUE(p.RemovePidFile().Ok());
  EXPECT_FALSE(std::filesystem::exists(pidFile));
  EXPECT_EQ(p.RemovePidFile().Message(), "remove " + pidFile + ": no such file or directory");
  EXPECT_EQ(p.CreatePidFile().Value(), getpid());
}

// A sleeping child whose command line starts with argv0.
struct Sleeper {
  pid_t pid = 0;
  explicit Sleeper(const std::string& argv0) {
    // The program run is /bin/sleep, but argv[0] is free to choose, so the command line shows the
    // wanted path.
    char* argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    // Wait (a bounded number of times) until the new program's command line is visible.
    std::string want = argv0 + std::string(1, '\0') + "30";
    // The arguments in cmdline are separated by NUL bytes, and find must return 0, so the line has
    // to start with argv0. After the last try the constructor simply goes on and leaves the
    // failure to the test's own checks.
    for (int i = 0; i < 5000 && ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(want) != 0; ++i) {
      usleep(1000);
    }
  }
  ~Sleeper() {
    kill(pid, SIGKILL);
    // Reaps the child, so that it is gone from /proc before the next scan.
    waitpid(pid, nullptr, 0);
  }
};

// The processes whose command line mentions text, with their command lines: shown when a
// check fails, since other processes on the machine take part in every scan.
std::string Mentioning(const std::string& text) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended meanwhile reads as empty and is skipped.
    std::string line = ReadFile("/proc/" + name + "/cmdline");
    if (line.find(text) == std::string::npos) continue;
    std::replace(line.begin(), line.end(), '\0', ' ');
    found += name + ": " + line + "\n";
  }
  return found;
}

TEST(CheckExecPID, FindsTheOneMatchingProcess) {
  TempDir dir;
  std::string exe = dir / "corvane";
  // 0 means no match here and several matches below. Mentioning is called only when the check
  // fails.
  EXPECT_EQ(CheckExecPID(exe), 0) << Mentioning(exe);
  {
    Sleeper one(exe);
    EXPECT_EQ(CheckExecPID(exe), one.pid) << Mentioning(exe);
    EXPECT_EQ(Process::FromPath(exe).CheckExecPID(), one.pid) << Mentioning(exe);
    Sleeper two(exe);
    EXPECT_EQ(CheckExecPID(exe), 0) << Mentioning(exe);  // several
  }
  // Shell syntax in the path is only text to look for.
  EXPECT_EQ(CheckExecPID(dir / "x; touch " + (dir / "pwned")), 0);
  // A shell given this path would have run touch and made the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

class ExecCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* shell = getenv("SHELL");
    // Copied, since the pointer from getenv may not survive the setenv below. Empty stands for
    // unset.
    saved = shell ? shell : "";
    setenv("SHELL", "/bin/sh", 1);
  }
  void TearDown() override {
    if (saved.empty()) {
      unsetenv("SHELL");
    } else {
      setenv("SHELL", saved.c_str(), 1);
    }
  }
  // What ExecCommand returns and what it printed on standard output.
  static std::pair<std::string, std::string> Run(const std::string& command) {
    ::testing::internal::CaptureStdout();
    std::string result = ExecCommand(command);
    return {result, ::testing::internal::GetCapturedStdout()};
  }
  std::string saved;
};

TEST_F(ExecCommandTest, ReturnsStandardOutputOnly) {
  using Out = std::pair<std::string, std::string>;
  EXPECT_EQ(Run("echo hi; echo err >&2"), (Out{"hi\n", ""}));
  EXPECT_EQ(Run("cat"), (Out{"", ""}));  // empty standard input
  // On a failing exit the output so far is dropped and the reason printed instead.
  EXPECT_EQ(Run("echo partial; exit 3"), (Out{"", "Execute failed when Wait:exit status 3\n"}));
  // $$ is the shell itself, so it ends by a signal and has no exit status.
  EXPECT_EQ(Run("kill -9 $$"), (Out{"", "Execute failed when Wait:signal: killed\n"}));
}

TEST_F(ExecCommandTest, ReportsAShellThatCannotStart) {
  using Out = std::pair<std::string, std::string>;
  // TearDown restores SHELL, also after a failed check.
  unsetenv("SHELL");
  EXPECT_EQ(Run("echo hi"), (Out{"", "Execute failed when Start:exec: no command\n"}));
  setenv("SHELL", "/nonexistent/sh", 1);
  EXPECT_EQ(
      Run("echo hi"),
      (Out{"",
           "Execute failed when Start:exec: \"/nonexistent/sh\": stat /nonexistent/sh: no such file or directory\n"}));
}

}  // namespace
}  // namespace corvane::system::process
