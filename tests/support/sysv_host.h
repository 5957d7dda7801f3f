#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace corvane::testing {

// The runlevel links of the init script called name: /etc/rc?.d/ followed by S or K, two
// digits and the name.
inline std::set<std::string> RunlevelLinks(const std::string& name) {
  std::set<std::string> links;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/etc", ec)) {
    std::string rc = dir.path().filename();
    if (rc.rfind("rc", 0) != 0 || rc.size() != 5 || rc.substr(3) != ".d") continue;
    for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) {
      std::string file = e.path().filename();
      if (file.size() == name.size() + 3 && file.compare(3, std::string::npos, name) == 0) links.insert(e.path());
    }
  }
  return links;
}

// The process id a pid file holds; 0 when it holds none.
inline pid_t PidIn(const std::string& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Whether the process pid runs the executable file exe.
inline bool RunsExecutable(pid_t pid, const std::string& exe) {
  std::error_code ec;
  return pid > 0 && std::filesystem::equivalent("/proc/" + std::to_string(pid) + "/exe", exe, ec);
}

}  // namespace corvane::testing
