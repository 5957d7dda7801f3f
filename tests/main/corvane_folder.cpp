#include "main/corvane_folder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern char** environ;

namespace corvane::main::testing {
namespace fs = std::filesystem;
namespace {

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd, int outFd) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + exe);
  return pid;
}

}  // namespace

bool Outcome::Logged(const std::string& title, const std::string& message) const {
  for (const auto& l : logs) {
    if (l.title == title && l.message == message) return true;
  }
  return false;
}

Outcome Parse(int status, std::string out) {
  static const std::regex kLine("^\x1b\\[\\d+m\\[([A-Z]{4})\\]\x1b\\[0m \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$");
  Outcome o;
  o.status = status;
  o.out = std::move(out);
  std::istringstream lines(o.out);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, kLine)) {
      o.logs.push_back({m[1], m[2]});
    } else {
      o.plain.push_back(line);
    }
  }
  return o;
}

CorvaneFolder::CorvaneFolder() {
  std::string pattern = (fs::temp_directory_path() / "corvane-main-XXXXXX").string();
  dir_ = mkdtemp(pattern.data());
  exe_ = dir_ + "/corvane";
  fs::copy_file(CORVANE_EXECUTABLE, exe_);
}

CorvaneFolder::~CorvaneFolder() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Outcome CorvaneFolder::Run(const std::vector<std::string>& args) const {
  std::string outPath = dir_ + "/.stdout";
  int fd = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = Spawn(exe_, args, dir_, fd);
  close(fd);
  int status = Wait(pid);
  std::string out = ReadFile(outPath);
  fs::remove(outPath);
  return Parse(status, std::move(out));
}

pid_t CorvaneFolder::Launch() {
  std::string outPath = dir_ + "/.service-stdout";
  int fd = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = Spawn(exe_, {}, dir_, fd);
  close(fd);
  return pid;
}

std::string CorvaneFolder::OutputSoFar() const { return ReadFile(dir_ + "/.service-stdout"); }

Outcome CorvaneFolder::Finish(pid_t pid) {
  int status = Wait(pid);
  return Parse(status, OutputSoFar());
}

void CorvaneFolder::Configure(const std::string& members) {
  auto config = nlohmann::json::parse(kDefaultConfig);
  config.merge_patch(nlohmann::json::parse("{" + members + "}"));
  WriteFile(dir_ + "/corvane.json", config.dump() + "\n");
}

void CorvaneFolder::MakeHostKey() {
  fs::create_directories(dir_ + "/key");
  std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f '" + dir_ + "/key/sftp_rsa' >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh-keygen failed");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace corvane::main::testing
