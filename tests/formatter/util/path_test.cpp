/*
 * Checks how a program finds the directory of its own executable, and the path functions that work
 * on text. The result depends on argv[0], the working directory and PATH, so a copy of a small
 * helper program is started once per case with its own set of the three, and its output is read
 * back through a pipe. The other tests call the functions in this process.
 */
#include "formatter/util/path.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane::formatter::util {
namespace {

namespace fs = std::filesystem;

// Runs the helper program with argv[0] = arg0 in directory cwd with PATH = path, and returns
// what it printed.
std::string RunHelper(const std::string& program, const std::string& arg0, const std::string& cwd,
                      const std::string& path) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in order before it loads the program, so a relative
  // program path would be looked up from cwd.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string pathEnv = "PATH=" + path;
  std::vector<char*> argv = {const_cast<char*>(arg0.c_str()), nullptr};
  // PATH is the child's whole environment; nothing of the test's own leaks in.
  std::vector<char*> envp = {pathEnv.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn runs program whatever argv[0] says, which lets a case give a name that leads
  // elsewhere.
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before reading starts, or read would never report
  // the end of the output.
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Reaps the child. A failure shows in out, because the helper prints its error to the same
  // stream.
  waitpid(pid, &status, 0);
  return out;
}

TEST(GetCurrentPath, FindsTheExecutablesDirectory) {
  testing::TempDir dir;
  fs::create_directories(dir / "opt/corvane");
  fs::create_directories(dir / "usr/local/bin");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "empty");
  std::string exe = dir / "opt/corvane/corvane";
  fs::copy_file(CURRENT_PATH_HELPER, exe);
  // A link found through PATH names its own directory, not the link's target.
  fs::create_symlink(exe, dir / "usr/local/bin/corvane");
  std::string bin = dir / "usr/local/bin";

  // In the third case the search passes the directory "empty", which holds no corvane, and stops
  // at the link in usr/local/bin, so the answer is bin with a slash. Where the search finds
  // nothing or another program, as with ls, the answer is opt/corvane/, where the copy lies.
  struct Case {
    std::string arg0, cwd, path, want;
  } cases[] = {
      {"./corvane", dir / "opt/corvane", "/nonexistent", dir / "opt/corvane/"},
      {"../opt/corvane/corvane", dir / "elsewhere", "", dir / "opt/corvane/"},
      {"corvane", dir / "elsewhere", (dir / "empty") + ":" + bin, bin + "/"},
      {"corvane", dir / "opt/corvane", ":/nonexistent", dir / "opt/corvane/"},  // empty entry: current directory
      // A name that leads to no file, or to another file than the one running (exec -a):
      // the running file's own folder, never the current directory.
      {"corvane", dir / "elsewhere", dir / "empty", dir / "opt/corvane/"},
      {"./missing", dir / "elsewhere", bin, dir / "opt/corvane/"},
      {"x", dir / "elsewhere", "", dir / "opt/corvane/"},
      {"ls", dir / "elsewhere", "/usr/bin:/bin", dir / "opt/corvane/"},
      {"/bin/true", dir / "elsewhere", bin, dir / "opt/corvane/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunHelper(exe, c.arg0, c.cwd, c.path), c.want) << c.arg0 << " in " << c.cwd;
  }
}

TEST(GetCurrentPath, OfThisTestIsItsDirectory) {
  auto path = GetCurrentPath();
  ASSERT_TRUE(path.Ok()) << path.Error().Message();
  auto arg = ProgramArgument();
  ASSERT_TRUE(arg.Ok());
  auto abs = AbsPath(arg.Value());
  ASSERT_TRUE(abs.Ok());
  // Adding 1 to the position of the last slash keeps that slash, as the result of GetCurrentPath
  // has it.
  EXPECT_EQ(path.Value(), abs.Value().substr(0, abs.Value().rfind('/') + 1));
}

TEST(CleanPath, ResolvesDotsByText) {
  // In "a/../.." the first ".." cancels a and the second stays, having nothing left to cancel. At
  // the root a ".." is dropped, and a path with nothing left becomes ".".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},
      {"a//b/", "a/b"},  {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},   {"../../a", "../../a"},
      {"a/../..", ".."}, {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(AbsPath, JoinsRelativePathsToTheCurrentDirectory) {
  std::string cwd = fs::current_path().string();
  // The expected path is cleaned too, since a current directory of "/" would otherwise give "//y".
  EXPECT_EQ(AbsPath("x/../y").Value(), CleanPath(cwd + "/y"));
  EXPECT_EQ(AbsPath("/a//b/..").Value(), "/a");
}

}  // namespace
}  // namespace corvane::formatter::util
