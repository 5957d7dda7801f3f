#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::core::actions {

// What an action can be called for.
enum class EventKind : uint8_t {
  kUpload,            // a file written and closed successfully
  kDownload,          // a file read and closed successfully
  kDelete,            // a file removed
  kRename,            // a file or folder renamed
  kMkdir,             // a folder made
  kRmdir,             // a folder removed
  kLogin,             // a successful login
  kLoginFailed,       // a failed password or key attempt
  kLogout,            // a logged-in connection ended
  kQuotaExceeded,     // a request refused by the account's quota
  kPermissionDenied,  // a request refused by the account's permissions
};
inline constexpr size_t kEventKinds = 11;

// The name as the configuration and the event fields write it ("upload", "login_failed").
const char* EventName(EventKind kind);
std::optional<EventKind> EventOfName(std::string_view name);

// One event, as an action receives it. Texts are passed on as they are, whatever bytes they
// hold: an action gets them in environment variables and JSON strings, never in a command line.
struct Event {
  EventKind kind = EventKind::kUpload;
  std::string account;     // the account's name (for login_failed: the name the client gave)
  std::string path;        // the full server path; login: the account's root
  std::string targetPath;  // rename: the new path; empty for the others
  uint64_t bytes = 0;      // upload, download: bytes moved
  std::string client;      // "host:port"
  std::string status;      // "ok", or why it failed
  std::chrono::system_clock::time_point time;
};

// The time as RFC 3339 in UTC with seconds: "2025-03-01T12:00:05Z".
std::string Rfc3339(std::chrono::system_clock::time_point time);

// The variables a command runs with: CORVANE_EVENT, CORVANE_ACCOUNT, CORVANE_PATH,
// CORVANE_TARGET_PATH, CORVANE_BYTES, CORVANE_CLIENT, CORVANE_STATUS, CORVANE_TIME and a
// minimal PATH, each as "NAME=value".
std::vector<std::string> Environment(const Event& event);

// The body a URL receives: {"event", "account", "path", "target_path", "bytes" (a number),
// "client", "status", "time"}. Texts that are not UTF-8 have their bad bytes replaced (U+FFFD),
// since JSON cannot carry them.
nlohmann::json JsonOf(const Event& event);

}  // namespace corvane::core::actions
