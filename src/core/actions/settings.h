#pragma once

#include <bitset>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/actions/event.h"

namespace corvane::core::actions {

// One entry of the "actions" setting: the events it is called for, and what it does, a command
// or a POST to a URL.
struct Action {
  std::bitset<kEventKinds> on;                       // "on"
  std::optional<std::vector<std::string>> accounts;  // "accounts"; none: every account
  std::vector<std::string> command;  // "command": the executable's absolute path, then its arguments
  std::string url;                   // "url": http:// or https://; empty for a command
  std::chrono::seconds timeout{30};  // "timeout": for a command, its whole run; for a URL, each try
  int retries = 3;                   // "retries": tries of a URL after the first fails

  // Whether the action is called for an event of kind by account.
  bool Wants(EventKind kind, const std::string& account) const;
};

using ActionList = std::vector<Action>;

// The bounds of the numbers: a timeout of 1 s to an hour, 0 to 10 retries.
inline constexpr int64_t kMaxTimeout = 3600;
inline constexpr int64_t kMaxRetries = 10;

// The "actions" setting's value read: null (the key absent) is no action; otherwise a list of
// objects, each with "on" (a non-empty list of event names), optional "accounts" (a list of
// names), exactly one of "command" (a non-empty list of texts, the first an absolute path) and
// "url" (http:// or https://), optional "timeout" and, with "url", "retries". Anything else,
// an unknown key included, fails with a message that names the entry and the key:
// "2: on: unknown event \"uplaod\"".
Result<ActionList> ParseActions(const nlohmann::json& value);

}  // namespace corvane::core::actions
