#pragma once

#include <map>
#include <string>
#include <vector>

#include "service/host.h"

namespace corvane::service::testing {

// A CommandRunner that runs nothing: it records every argument vector and answers with the
// result set for that vector (joined by blanks), or exit status 0 and no output.
class RecordingRunner : public CommandRunner {
 public:
  Result<CommandResult> Run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    auto it = answers.find(Join(argv));
    if (it == answers.end()) return CommandResult{};
    return it->second;
  }

  static std::string Join(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
  }

  std::vector<std::vector<std::string>> calls;
  std::map<std::string, CommandResult> answers;
};

}  // namespace corvane::service::testing
