#include "ssh/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace corvane::ssh::testkit {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string MakeKey(const TempDir& dir, const std::string& name, const std::string& args) {
  auto file = dir.Path() / name;
  std::string command = "ssh-keygen -q -N '' -C '' -f '" + file.string() + "' " + args + " >/dev/null 2>&1";
  if (RunCommand(command) != 0) throw std::runtime_error("ssh-keygen failed: " + command);
  return ReadText(file);
}

}  // namespace corvane::ssh::testkit
