/*
 * Drives the event registry through its public calls and checks both what it stores or returns and
 * the exact debug lines it writes. The logger is shared by the whole process, so the fixture
 * points it at a recording writer before each test and puts standard output and the info level
 * back afterwards. Logged() hands out only what was written since its previous call. Tests
 * therefore call it once to drop the setup lines, act, and then compare the new ones.
 */
#include "core/events/events.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "pio/recording_writer.h"

namespace corvane::core::events {
namespace {

using Lines = std::vector<std::string>;

// Registries log to the shared logger: record its lines, plain and without stamps.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    // The output has to be switched before New, which already logs its initialisation line; the
    // first test expects to find that line in the recorder.
    logging::Default().SetOutput(out);
    registry = New(Config{"", true, true});
  }
  // Without this, later tests in the same process would go on writing to this test's recorder at
  // debug level.
  void TearDown() override { logging::Default().SetOutput(pio::Stdout()).SetLevel("info"); }
  // The lines logged since the last call.
  Lines Logged() {
    Lines lines;
    std::string text = out->Text();
    // Relies on each logged line ending in a newline. With "ab\ncd\n" and seen at 0, lf is 2 and
    // gives "ab", then at is 3, lf is 5 and gives "cd", and at 6, the size, the loop ends.
    for (size_t at = seen; at < text.size();) {
      size_t lf = text.find('\n', at);
      lines.push_back(text.substr(at, lf - at));
      at = lf + 1;
    }
    // Moves the mark to the end of the text just read, so the next call starts with the first line
    // not yet returned.
    seen = text.size();
    return lines;
  }

  std::shared_ptr<pio::testing::RecordingWriter> out = std::make_shared<pio::testing::RecordingWriter>();
  // Offset in bytes into the recorded text up to which Logged() has returned lines.
  size_t seen = 0;
  std::shared_ptr<Application> registry;
};

TEST_F(Events, NewAppliesItsSettingsToTheSharedLogger) {
  EXPECT_EQ(Logged(), (Lines{"[DBUG] 初始化：监听事件 成功"}));
  EXPECT_EQ(logging::Default().GetLevel(), logging::DebugLevel);
  // Made while the fixture's registry has the shared logger at debug, so the last check can tell
  // leaving the level alone from setting it back.
  Config defaults = New()->GetConfig();
  EXPECT_EQ(defaults.TimeFormat, "2006/01/02 15:04:05");
  EXPECT_FALSE(defaults.Debug);
  EXPECT_TRUE(defaults.MD5);
  EXPECT_EQ(logging::Default().GetTimeFormat(), "2006/01/02 15:04:05");
  EXPECT_EQ(logging::Default().GetLevel(), logging::DebugLevel);  // Debug false leaves the level
}

// AddEvent answers true for the repeat as well, so only the count, the "已存在" log lines and the
// single call show that nothing was added.
TEST_F(Events, SameCallbackTwiceIsStoredOnce) {
  Logged();
  int calls = 0;
  auto login = [&](const Callback&) { ++calls; };
  EXPECT_TRUE(registry->AddEvent("onClientLogin", "main.onLogin", login));
  EXPECT_TRUE(registry->AddEvent("onClientLogin", "main.onLogin", login));
  EXPECT_EQ(registry->GetEventFuncNum("onClientLogin"), 1u);
  EXPECT_EQ(Logged(), (Lines{"[DBUG] 新增监听：onClientLogin 成功", "[DBUG] 新增事件：onClientLogin 成功",
                             "[DBUG] 历史监听：onClientLogin 已存在", "[DBUG] 历史事件：onClientLogin 已存在"}));
  registry->CallEvent("onClientLogin", {});
  EXPECT_EQ(calls, 1);
}

TEST_F(Events, CallEventCallsEveryCallbackWithTheRecord) {
  Lines got;
  registry->AddEvent("onClientLogin", "a", [&](const Callback& c) { got.push_back("a:" + c.Message); });
  registry->AddEvent("onClientLogin", "b", [&](const Callback& c) {
    got.push_back("b:" + c.Param["name"].get<std::string>() + ":" + c.Param["root"].get<std::string>());
  });
  Logged();
  registry->CallEvent("onClientLogin", {"user login", {{"name", "alice"}, {"root", "/srv/alice"}}});
  // Sorted so that the test does not depend on the order in which the callbacks run.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Lines{"a:user login", "b:alice:/srv/alice"}));
  const std::string fired = "[DBUG] 触发事件：onClientLogin ID:";
  Lines lines = Logged();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.substr(0, fired.size()), fired);
    // The min keeps substr from throwing when a line is shorter than the expected prefix; such a
    // line then fails the size check instead.
    std::string key = l.substr(std::min(fired.size(), l.size()));
    // An MD5 digest has 128 bits, which makes 32 hexadecimal digits.
    EXPECT_EQ(key.size(), 32u) << l;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << l;
  }
  // Two callbacks of one event must get different keys, or one would take the other's place.
  EXPECT_NE(lines[0], lines[1]);
}

// With the third setting false, the name given to AddEvent is itself the key, both in the log line
// and in the event's Func map.
TEST_F(Events, WithoutMd5TheKeyIsTheIdentityName) {
  auto plain = New(Config{"", true, false});
  plain->AddEvent("e", "main.cb", [](const Callback&) {});
  Logged();
  plain->CallEvent("e", {});
  EXPECT_EQ(Logged(), (Lines{"[DBUG] 触发事件：e ID:main.cb"}));
  EXPECT_EQ(plain->GetList().at("e").Func.count("main.cb"), 1u);
}

TEST_F(Events, FiringAnUnknownEventOnlyLogs) {
  // Compared again after the call, to show that firing does not create the event.
  size_t before = registry->GetEventNum();
  Logged();
  registry->CallEvent("onClientLogout", {});
  EXPECT_EQ(Logged(), (Lines{"[DBUG] 触发事件：onClientLogout 失败"}));
  EXPECT_EQ(registry->GetEventNum(), before);
}

TEST_F(Events, LookupsCreateOnlyThroughGetEvent) {
  EXPECT_EQ(registry->GetEventFuncNum("missing"), 0u);
  EXPECT_EQ(registry->GetEventNum(), 0u);
  Event& e = registry->GetEvent("missing");
  EXPECT_EQ(e.GetName(), "missing");
  EXPECT_EQ(e.Application, registry.get());
  EXPECT_EQ(registry->GetEventNum(), 1u);
  // Comparing addresses shows that GetEvent returns the stored event itself and that GetList
  // exposes the same object, not a copy.
  EXPECT_EQ(&registry->GetList().at("missing"), &e);
}

TEST_F(Events, RemoveEventNeedsTheEvent) {
  EXPECT_FALSE(registry->RemoveEvent("missing", "cb"));
  registry->AddEvent("e", "cb", [](const Callback&) {});
  Logged();
  // True means that the event exists, not that the callback was found: the count stays at 1.
  EXPECT_TRUE(registry->RemoveEvent("e", "never registered"));
  EXPECT_EQ(registry->GetEventFuncNum("e"), 1u);
  EXPECT_TRUE(registry->RemoveEvent("e", "cb"));
  EXPECT_EQ(registry->GetEventFuncNum("e"), 0u);
  EXPECT_EQ(Logged(), (Lines{"[DBUG] 历史监听：e 已存在", "[DBUG] 移除事件：e 成功", "[DBUG] 历史监听：e 已存在",
                             "[DBUG] 移除事件：e 成功"}));
}

TEST_F(Events, RemoveDropsTheEventAndAlwaysSucceeds) {
  registry->AddEvent("e", "cb", [](const Callback&) {});
  Logged();
  EXPECT_TRUE(registry->Remove("e"));
  EXPECT_TRUE(registry->Remove("never"));
  EXPECT_EQ(registry->GetEventNum(), 0u);
  EXPECT_EQ(Logged(), (Lines{"[DBUG] 移除监听：e 成功", "[DBUG] 移除监听：never 成功"}));
}

TEST_F(Events, NothingIsLoggedBelowDebug) {
  // Lowered by hand, because SetUp's registry raised the level to debug and a Config with Debug
  // false does not lower it.
  logging::Default().SetLevel("info");
  auto quiet = New(Config{"", false, true});
  quiet->AddEvent("e", "cb", [](const Callback&) {});
  quiet->CallEvent("x", {});
  EXPECT_EQ(Logged(), (Lines{"[DBUG] 初始化：监听事件 成功"}));  // only the fixture's registry
}

}  // namespace
}  // namespace corvane::core::events
