// The "actions" setting: what is taken, and each malformed value refused with the entry and the
// key named.
#include "core/actions/settings.h"

#include <gtest/gtest.h>

namespace corvane::core::actions {
namespace {

using Json = nlohmann::json;

// The first entry leaves out timeout and accounts while the second sets them, so one parse shows
// both the defaults and the given values.
TEST(ParseActions, TakesCommandsAndUrlsWithTheirDefaults) {
  Result<ActionList> list = ParseActions(Json::parse(R"([
    {"on": ["upload", "rename"], "command": ["/usr/local/bin/ingest", "--fast"]},
    {"on": ["login_failed"], "accounts": ["alice"], "url": "https://hooks.example/x?a=1", "timeout": 5, "retries": 0}
  ])"));
  // Stops the test here on failure, because the checks below read and index the parsed list.
  ASSERT_TRUE(list.Ok()) << list.Error().Message();
  ASSERT_EQ(list.Value().size(), 2u);
  const Action& command = list.Value()[0];
  EXPECT_EQ(command.command, (std::vector<std::string>{"/usr/local/bin/ingest", "--fast"}));
  EXPECT_EQ(command.timeout, std::chrono::seconds(30));
  // Without an accounts key the account does not matter: "anyone" and "bob" both pass, and the
  // event alone decides, so a download, not listed in "on", is turned down.
  EXPECT_TRUE(command.Wants(EventKind::kUpload, "anyone"));
  EXPECT_TRUE(command.Wants(EventKind::kRename, "bob"));
  EXPECT_FALSE(command.Wants(EventKind::kDownload, "bob"));
  const Action& url = list.Value()[1];
  EXPECT_EQ(url.url, "https://hooks.example/x?a=1");
  EXPECT_EQ(url.timeout, std::chrono::seconds(5));
  // An explicit 0 has to survive as 0 and not be taken for an absent key, which would give the url
  // default of 3 checked below.
  EXPECT_EQ(url.retries, 0);
  EXPECT_TRUE(url.Wants(EventKind::kLoginFailed, "alice"));
  EXPECT_FALSE(url.Wants(EventKind::kLoginFailed, "bob"));
  EXPECT_EQ(ParseActions(Json::parse(R"([{"on": ["mkdir"], "url": "http://h/"}])")).Value()[0].retries, 3);
  // A default-constructed Json is null, and null counts as no actions: an empty list, not an
  // error.
  EXPECT_TRUE(ParseActions(Json()).Ok() && ParseActions(Json()).Value().empty());
}

// Every case is well-formed JSON, so the refusal comes from ParseActions and not from the JSON
// parser.
TEST(ParseActions, RefusesWhatCannotBeUsedNamingTheEntryAndKey) {
  const struct {
    const char* json;
    // The whole message, not a part of it. Entries are numbered from 1: in the last case the first
    // entry is good and the second is not, so the message starts with "2:".
    const char* why;
  } cases[] = {
      {R"({"on": ["upload"]})", "not a list of actions"},
      {R"(["upload"])", "1: not an object"},
      {R"([{"command": ["/bin/true"]}])", "1: on: missing"},
      {R"([{"on": [], "command": ["/bin/true"]}])", "1: on: an empty list"},
      {R"([{"on": ["uplaod"], "command": ["/bin/true"]}])", R"(1: on: unknown event "uplaod")"},
      {R"([{"on": "upload", "command": ["/bin/true"]}])", "1: on: not a list of texts"},
      {R"([{"on": ["upload"]}])", "1: needs exactly one of command and url"},
      {R"([{"on": ["upload"], "command": ["/bin/true"], "url": "http://h/"}])", "1: needs exactly one of command and url"},
      {R"([{"on": ["upload"], "command": []}])", "1: command: an empty list"},
      {R"([{"on": ["upload"], "command": "/bin/true"}])", "1: command: not a list of texts"},
      {R"([{"on": ["upload"], "command": ["true"]}])", R"(1: command: "true" is not an absolute path)"},
      {R"([{"on": ["upload"], "command": ["/bin/true", 5]}])", "1: command: not a list of texts"},
      {R"([{"on": ["upload"], "url": "ftp://h/"}])", R"(1: url: "ftp://h/" is not an http:// or https:// address)"},
      {R"([{"on": ["upload"], "url": "http://h/a b"}])", R"(1: url: "http://h/a b" holds a blank or a control character)"},
      {R"([{"on": ["upload"], "url": "http://h/", "timeout": 0}])", "1: timeout: not a whole number from 1 to 3600"},
      {R"([{"on": ["upload"], "url": "http://h/", "timeout": 1.5}])", "1: timeout: not a whole number from 1 to 3600"},
      {R"([{"on": ["upload"], "url": "http://h/", "retries": 11}])", "1: retries: not a whole number from 0 to 10"},
      {R"([{"on": ["upload"], "command": ["/bin/true"], "retries": 1}])", "1: retries: only for a url"},
      {R"([{"on": ["upload"], "url": "http://h/", "accounts": "alice"}])", "1: accounts: not a list of texts"},
      {R"([{"on": ["upload"], "url": "http://h/", "shell": true}])", "1: shell: unknown key"},
      {R"([{"on": ["upload"], "url": "http://h/"}, {"on": ["x"], "url": "http://h/"}])", R"(2: on: unknown event "x")"},
  };
  for (const auto& c : cases) {
    Result<ActionList> list = ParseActions(Json::parse(c.json));
    // An accepted case ends the test, since the next line reads the error. A wrong message only
    // marks a failure, and the remaining cases still run.
    ASSERT_FALSE(list.Ok()) << c.json;
    EXPECT_EQ(list.Error().Message(), c.why) << c.json;
  }
}

}  // namespace
}  // namespace corvane::core::actions
