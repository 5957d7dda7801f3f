// An event's fields as a command's variables and a URL's JSON: every text exactly as it was.
#include "core/actions/event.h"

#include <gtest/gtest.h>

namespace corvane::core::actions {
namespace {

TEST(Event, VariablesAndJsonCarryEveryTextAsItIs) {
  Event event;
  event.kind = EventKind::kRename;
  event.account = "alice";
  // The line feed, quotes and shell syntax must come through unescaped in the variables, and
  // intact after a JSON round trip.
  event.path = "/srv/a/x\n\"$(touch pwned)`id`; rm -rf /";
  event.targetPath = "/srv/a/中文 'q'";
  event.bytes = 123456789012;
  event.client = "[2001:db8::1]:50000";
  event.status = "ok";
  // 1735689600 is 2025-01-01T00:00:00Z; the extra 999 ms must be cut off, not rounded up to the
  // next second.
  event.time = std::chrono::system_clock::from_time_t(1735689600) + std::chrono::milliseconds(999);
  // The vectors compare in order, so the sequence of variables and the fixed PATH at the end are
  // pinned too.
  EXPECT_EQ(Environment(event), (std::vector<std::string>{
                                    "CORVANE_EVENT=rename", "CORVANE_ACCOUNT=alice",
                                    "CORVANE_PATH=/srv/a/x\n\"$(touch pwned)`id`; rm -rf /",
                                    "CORVANE_TARGET_PATH=/srv/a/中文 'q'", "CORVANE_BYTES=123456789012",
                                    "CORVANE_CLIENT=[2001:db8::1]:50000", "CORVANE_STATUS=ok",
                                    "CORVANE_TIME=2025-01-01T00:00:00Z", "PATH=/usr/local/bin:/usr/bin:/bin"}));
  // Dumping and parsing again compares what a receiver would read, not the object in memory.
  const nlohmann::json body = nlohmann::json::parse(JsonOf(event).dump());
  EXPECT_EQ(body, nlohmann::json({{"event", "rename"},
                                  {"account", "alice"},
                                  {"path", event.path},
                                  {"target_path", event.targetPath},
                                  {"bytes", 123456789012},
                                  {"client", event.client},
                                  {"status", "ok"},
                                  {"time", "2025-01-01T00:00:00Z"}}));
  // The comparison above treats equal numbers of different types as equal, so a floating-point
  // count would pass there.
  EXPECT_TRUE(body["bytes"].is_number_unsigned());
}

TEST(Event, EveryNameReadsBack) {
  // Casting each index below kEventKinds catches a kind whose name is missing or shared with
  // another.
  for (size_t i = 0; i < kEventKinds; ++i) {
    const auto kind = static_cast<EventKind>(i);
    EXPECT_EQ(EventOfName(EventName(kind)), kind);
  }
  // Names match by exact case; "upload" is the accepted spelling.
  EXPECT_EQ(EventOfName("Upload"), std::nullopt);
}

}  // namespace
}  // namespace corvane::core::actions
