// The actions' pool with real peers: a loopback HTTP receiver, shell scripts in a temporary
// folder. One run per event that an action wants, retries with back-off, a full queue that
// drops without making anyone wait, and a stop that ends what still runs.
#include "core/actions/pool.h"
#include "core/actions/post.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "pio/recording_writer.h"
#include "support/http_receiver.h"
#include "support/temp_dir.h"

namespace corvane::core::actions {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class ActionsTest : public ::testing::Test {
 protected:
  ActionsTest() { logger_->SetOutput(log_).SetLevel("debug").SetTimeFormat(""); }

  static Action Parse(const Json& entry) {
    Result<ActionList> list = ParseActions(Json::array({entry}));
    EXPECT_TRUE(list.Ok()) << list.Error().Message();
    return list.Ok() ? list.Value()[0] : Action{};
  }
  static Event Upload(const std::string& path, uint64_t bytes, const std::string& account = "alice") {
    Event e;
    e.kind = EventKind::kUpload;
    e.account = account;
    e.path = path;
    e.bytes = bytes;
    e.client = "127.0.0.1:50000";
    e.status = "ok";
    e.time = std::chrono::system_clock::now();
    return e;
  }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string Log() const { return log_->Text(); }
  int Count(const std::string& text) const {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  uint64_t Ran(metrics::ActionResult r) const { return metrics_.Read().actions[static_cast<size_t>(r)]; }

  testing::TempDir dir_;
  std::shared_ptr<pio::testing::RecordingWriter> log_ = std::make_shared<pio::testing::RecordingWriter>();
  std::shared_ptr<logging::Logger> logger_ = logging::New();
  metrics::Metrics metrics_;
};

// One JSON POST per event that an action wants: the account filter and the event names decide,
// and a reload's list serves the events from then on.
TEST_F(ActionsTest, PostsOneJsonObjectPerWantedEvent) {
  testing::HttpReceiver receiver;
  Actions actions(*logger_, &metrics_);
  actions.Use({Parse({{"on", {"upload"}}, {"accounts", {"alice"}}, {"url", receiver.Url("/first")}})});
  actions.Fire(Upload("/srv/a/1", 10));
  actions.Fire(Upload("/srv/b/1", 20, "bob"));  // not alice's
  Event login = Upload("/srv/a", 0);
  login.kind = EventKind::kLogin;
  actions.Fire(login);  // not wanted
  ASSERT_EQ(receiver.WaitFor(1).size(), 1u);
  actions.Use({Parse({{"on", {"upload", "login"}}, {"url", receiver.Url("/second")}})});
  actions.Fire(Upload("/srv/b/2", 30, "bob"));
  actions.Fire(login);
  actions.Stop(kStopWait);
  std::vector<testing::HttpReceiver::Request> got = receiver.WaitFor(3, 0ms);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].line, "POST /first HTTP/1.1");
  EXPECT_NE(got[0].headers.find("\r\ncontent-type: application/json"), std::string::npos) << got[0].headers;
  const Json first = Json::parse(got[0].body);
  EXPECT_EQ(first["event"], "upload");
  EXPECT_EQ(first["account"], "alice");
  EXPECT_EQ(first["path"], "/srv/a/1");
  EXPECT_EQ(first["bytes"], 10);
  EXPECT_EQ(first["client"], "127.0.0.1:50000");
  EXPECT_EQ(first["status"], "ok");
  EXPECT_EQ(first["target_path"], "");
  EXPECT_EQ(first["time"].get<std::string>().size(), 20u);
  std::multiset<std::string> later;
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].line, "POST /second HTTP/1.1");
    later.insert(Json::parse(got[i].body)["event"].get<std::string>() + " " +
                 Json::parse(got[i].body)["account"].get<std::string>());
  }
  EXPECT_EQ(later, (std::multiset<std::string>{"login alice", "upload bob"}));
  EXPECT_EQ(Ran(metrics::ActionResult::kOk), 3u);
}

// An answer outside 2xx is tried again after a pause that doubles; the last failure is logged
// and counted, a success after failures counts as one ok run.
TEST_F(ActionsTest, RetriesWithBackOffThenLogsTheFailure) {
  const struct {
    std::deque<int> statuses;
    size_t requests;
    metrics::ActionResult result;
  } cases[] = {
      {{500}, 3, metrics::ActionResult::kFailed},
      {{503, 302, 204}, 3, metrics::ActionResult::kOk},
  };
  for (const auto& c : cases) {
    testing::HttpReceiver receiver(c.statuses);
    metrics::Metrics counts;
    Actions actions(*logger_, &counts, PoolOptions{1, 16, 100ms, 150ms});
    actions.Use({Parse({{"on", {"upload"}}, {"url", receiver.Url()}, {"retries", 2}})});
    const auto start = std::chrono::steady_clock::now();
    actions.Fire(Upload("/srv/a/x", 1));
    EXPECT_EQ(receiver.WaitFor(c.requests).size(), c.requests);
    actions.Stop(kStopWait);
    // Pauses of 100 ms and then 150 ms (the cap) between the three tries.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(receiver.WaitFor(c.requests + 1, 200ms).size(), c.requests);
    EXPECT_EQ(counts.Read().actions[static_cast<size_t>(c.result)], 1u);
  }
  EXPECT_EQ(Count("failed after 3 tries: status 500"), 1);
  EXPECT_EQ(Count("answered 204"), 1);
}

// A URL's user, password and query may hold a secret: the log shows the URL without them.
TEST_F(ActionsTest, TheLogShowsNoSecretOfTheUrl) {
  testing::HttpReceiver receiver({500});
  std::string url = receiver.Url("/in?token=s3cr3t-query");
  url.insert(url.find("//") + 2, "hook:s3cr3t-password@");
  Actions actions(*logger_, nullptr, PoolOptions{1, 16, 10ms, 10ms});
  actions.Use({Parse({{"on", {"upload"}}, {"url", url}, {"retries", 1}})});
  actions.Fire(Upload("/srv/a/x", 1));
  EXPECT_EQ(receiver.WaitFor(2).size(), 2u);
  actions.Stop(kStopWait);
  EXPECT_EQ(Count("failed after 2 tries: status 500"), 1) << Log();
  EXPECT_EQ(Count(receiver.Url("/in") + "\""), 2) << Log();  // the retry and the failure
  EXPECT_EQ(Count("s3cr3t"), 0) << Log();
  for (const char* kept : {"http://h.example/a/b", "https://h.example:8443/"}) EXPECT_EQ(UrlForLog(kept), kept);
  EXPECT_EQ(UrlForLog("not a url"), "(a URL)");
}

// A command per event, each writing its environment to a marker file of its own: names with a
// line feed, quotes, command substitutions and a ";" reach the command's variables and the
// receiver's JSON exactly, and nothing else runs. The command's outputs and status are logged
// quoted, on one line each.
TEST_F(ActionsTest, NamesReachCommandsAndReceiversUnchanged) {
  testing::HttpReceiver receiver;
  const std::string script = Script("mark", "env -0 > \"marker.$$\"\nprintf 'done\\nforged line'\nexit 2\n");
  Actions actions(*logger_, &metrics_);
  actions.Use({Parse({{"on", {"rename"}}, {"command", {script}}}), Parse({{"on", {"rename"}}, {"url", receiver.Url()}})});
  const std::vector<std::string> names = {"/srv/a/new\nline", "/srv/a/\"quoted\" 'too'", "/srv/a/$(touch pwned)",
                                          "/srv/a/`touch pwned`; rm -rf / #", "/srv/a/\xff\xfe bytes"};
  for (const std::string& name : names) {
    Event e = Upload(name, 0);
    e.kind = EventKind::kRename;
    e.targetPath = name + ".to";
    actions.Fire(e);
  }
  actions.Stop(kStopWait);
  std::multiset<std::string> seen, posted;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().rfind("marker.", 0) != 0) continue;
    std::map<std::string, std::string> vars;
    const std::string text = testing::ReadFile(entry.path());
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\0', at), eq = text.find('=', at);
      vars[text.substr(at, eq - at)] = text.substr(eq + 1, end - eq - 1);
      at = end + 1;
    }
    vars.erase("PWD");  // the script's shell sets it
    EXPECT_EQ(vars.size(), 9u);
    EXPECT_EQ(vars["CORVANE_EVENT"], "rename");
    EXPECT_EQ(vars["CORVANE_TARGET_PATH"], vars["CORVANE_PATH"] + ".to");
    seen.insert(vars["CORVANE_PATH"]);
  }
  for (const auto& request : receiver.WaitFor(names.size())) {
    posted.insert(Json::parse(request.body)["path"].get<std::string>());
  }
  EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()));
  // JSON carries only UTF-8: the bytes that are not become U+FFFD.
  std::multiset<std::string> wantPosted(names.begin(), names.end() - 1);
  wantPosted.insert("/srv/a/\xef\xbf\xbd\xef\xbf\xbd bytes");
  EXPECT_EQ(posted, wantPosted);
  for (const char* stray : {"pwned", "/pwned"}) EXPECT_FALSE(std::filesystem::exists(dir_ / stray)) << stray;
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_EQ(Count("exited with status 2, stdout=\"done\\nforged line\" stderr=\"\""), 5) << Log();
  EXPECT_EQ(Count("\nforged line"), 0);
  EXPECT_EQ(Ran(metrics::ActionResult::kFailed), 5u);
  EXPECT_EQ(Ran(metrics::ActionResult::kOk), 5u);
}

// A command past its timeout is killed with its process group, logged and counted.
TEST_F(ActionsTest, AHangingCommandIsKilledAtItsTimeout) {
  const std::string hang = Script("hang", "sleep 1000 & echo $! > child.pid\nsleep 1000\n");
  Actions actions(*logger_, &metrics_);
  actions.Use({Parse({{"on", {"upload"}}, {"command", {hang}}, {"timeout", 1}})});
  const auto start = std::chrono::steady_clock::now();
  actions.Fire(Upload("/srv/a/x", 1));
  actions.Stop(kStopWait);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(Count("ran past its timeout of 1 s, its process group is killed"), 1) << Log();
  EXPECT_EQ(Ran(metrics::ActionResult::kTimeout), 1u);
  const pid_t child = std::stoi(testing::ReadFile(dir_ / "child.pid"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

// With its one thread busy and its queue full, Fire drops at once: each drop counted, one
// warning for the burst. The stop then waits its time, kills the command and abandons the rest.
TEST_F(ActionsTest, AFullQueueDropsWithoutWaitingAndTheStopEndsTheRest) {
  const std::string slow = Script("slow", "echo $$ > \"run.$$\"\nsleep 1000\n");
  Actions actions(*logger_, &metrics_, PoolOptions{1, 2, 1s, 1s});
  actions.Use({Parse({{"on", {"upload"}}, {"command", {slow}}})});
  constexpr int kEvents = 50;
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < kEvents; ++i) {
    const auto start = std::chrono::steady_clock::now();
    actions.Fire(Upload("/srv/a/" + std::to_string(i), 1));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(slowest, 50ms);
  const uint64_t dropped = metrics_.Read().actionsDropped;
  // One run taken by the thread (or not yet) and two queued.
  EXPECT_GE(dropped, kEvents - 3u);
  EXPECT_LE(dropped, kEvents - 2u);
  EXPECT_EQ(Count("actions: the queue is full (2 runs waiting), events are dropped until it empties"), 1) << Log();
  const auto start = std::chrono::steady_clock::now();
  actions.Stop(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(Count("actions: stop: 1 runs under way are ended and "), 1) << Log();
  EXPECT_EQ(Count("is killed as the server stops"), 1) << Log();
  // Events after the stop are not taken.
  actions.Fire(Upload("/srv/a/late", 1));
  EXPECT_EQ(metrics_.Read().actionsDropped, dropped);
  size_t runs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    runs += entry.path().filename().string().rfind("run.", 0) == 0;
  }
  EXPECT_EQ(runs, 1u);
}

}  // namespace
}  // namespace corvane::core::actions
