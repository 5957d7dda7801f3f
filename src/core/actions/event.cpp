/*
 * Gives events their outward forms: a name, environment variables for a command, or a JSON object.
 * Names and times are made by the same helpers for both forms, so they agree.
 */
#include "core/actions/event.h"

#include <ctime>
#include <iterator>

namespace corvane::core::actions {

namespace {

// Indexed by the numeric value of EventKind, so the order must match the enumerators; the
// assertion below checks only the count.
constexpr const char* kNames[] = {"upload", "download", "delete",         "rename",        "mkdir",
                                  "rmdir",  "login",    "login_failed",   "logout",        "quota_exceeded",
                                  "permission_denied"};
static_assert(std::size(kNames) == kEventKinds);

}  // namespace

const char* EventName(EventKind kind) { return kNames[static_cast<size_t>(kind)]; }

// The match is exact and case-sensitive.
std::optional<EventKind> EventOfName(std::string_view name) {
  for (size_t i = 0; i < kEventKinds; ++i) {
    if (name == kNames[i]) return static_cast<EventKind>(i);
  }
  return std::nullopt;
}

// UTC in whole seconds: the epoch gives "1970-01-01T00:00:00Z", 20 characters, well within the
// buffer.
std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// RunCommand passes its env as the complete environment, hence the explicit PATH.
std::vector<std::string> Environment(const Event& event) {
  return {
      std::string("CORVANE_EVENT=") + EventName(event.kind),
      "CORVANE_ACCOUNT=" + event.account,
      "CORVANE_PATH=" + event.path,
      "CORVANE_TARGET_PATH=" + event.targetPath,
      "CORVANE_BYTES=" + std::to_string(event.bytes),
      "CORVANE_CLIENT=" + event.client,
      "CORVANE_STATUS=" + event.status,
      "CORVANE_TIME=" + Rfc3339(event.time),
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
}

// Here bytes stays a number, while Environment writes it as text.
nlohmann::json JsonOf(const Event& event) {
  return {{"event", EventName(event.kind)}, {"account", event.account}, {"path", event.path},
          {"target_path", event.targetPath}, {"bytes", event.bytes},    {"client", event.client},
          {"status", event.status},          {"time", Rfc3339(event.time)}};
}

}  // namespace corvane::core::actions
