/*
 * Finds the running program's executable and its directory. ExecutablePath chains ProgramArgument,
 * LookPath and AbsPath, then checks the outcome against /proc/self/exe, and GetCurrentPath cuts
 * the file name off the result. CleanPath works on the text alone and never touches the file
 * system. Failures travel back as errors in the Result.
 */
#include "formatter/util/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "formatter/util/format.h"

namespace corvane::formatter::util {
namespace {

// Success for a file that is not a directory and has at least one execute bit.
Error CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return Error::FromErrno(EACCES);
  return {};
}

// The running process's own executable file.
constexpr const char* kRunningExecutable = "/proc/self/exe";

// Equal device and inode mean the same file. stat follows symbolic links, so a link to the binary
// matches too; a failed stat counts as different.
bool SameFile(const std::string& a, const char* b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Result<std::string> ProgramArgument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  // Arguments in cmdline end with a NUL, so getline stops after the first. An empty read may leave
  // errno at 0, and EIO then stands in.
  if (!in || !std::getline(in, arg, '\0')) return Error::FromErrno(errno ? errno : EIO, "open", "/proc/self/cmdline");
  return arg;
}

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Error err = CheckExecutable(file)) return Error(Sprintf("exec: %q: %s", file, err.Message()));
    return file;
  }
  const char* env = std::getenv("PATH");
  // An unset PATH acts as one empty entry, so only the current directory is searched.
  std::string_view dirs = env ? env : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";  // an empty entry is the current directory
    std::string candidate = CleanPath(dir + "/" + file);
    // A candidate that fails the check is skipped whatever the reason; its error is not reported.
    if (!CheckExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error(Sprintf("exec: %q: executable file not found in $PATH", file));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(i, slash - i);
    i = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // ".." removes the element before it unless that is itself a kept "..": "a/../../b" gives
      // "../b". At the root there is nothing to climb to, so "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small, so it doubles and tries again; other errors are final.
    if (errno != ERANGE) return Error::FromErrno(errno, "getwd", "");
    buf.resize(buf.size() * 2);
  }
  return CleanPath(std::string(buf.data()) + "/" + std::string(path));
}

Result<std::string> ExecutablePath() {
  Result<std::string> invoked = ProgramArgument();
  if (invoked.Ok()) invoked = LookPath(invoked.Value());
  if (invoked.Ok()) invoked = AbsPath(invoked.Value());
  std::vector<char> running(PATH_MAX + 1);
  ssize_t n = ::readlink(kRunningExecutable, running.data(), running.size() - 1);
  // The invoked path is preferred because it keeps symbolic links as the caller used them. If the
  // link cannot be read there is nothing to compare with, and invoked is returned even if it holds
  // an error.
  if (n < 0 || (invoked.Ok() && SameFile(invoked.Value(), kRunningExecutable))) return invoked;
  return std::string(running.data(), static_cast<size_t>(n));
}

Result<std::string> GetCurrentPath() {
  Result<std::string> executable = ExecutablePath();
  if (!executable.Ok()) return executable.Error();
  std::string path = std::move(executable).Value();
  size_t at = path.rfind('/');
  if (at == std::string::npos) at = path.rfind('\\');
  if (at == std::string::npos) return Error("error: Can't find \"/\" or \"\\\".");
  // The replacement is one character for one, so the position in at stays valid.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path.substr(0, at + 1);
}

}  // namespace corvane::formatter::util
