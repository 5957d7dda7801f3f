#include "ssh/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>

namespace corvane::ssh::testkit {

int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeKey(const TempDir& dir, const std::string& name, const std::string& args) {
  std::string file = dir / name;
  std::string command = "ssh-keygen -q -N '' -C '' -f '" + file + "' " + args + " >/dev/null 2>&1";
  if (RunCommand(command) != 0) throw std::runtime_error("ssh-keygen failed: " + command);
  return ReadFile(file);
}

std::string PublicKeyLine(const TempDir& dir, const std::string& name) {
  std::string line = ReadFile(dir / (name + ".pub"));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace corvane::ssh::testkit
