// Actions of a real server process, driven by OpenSSH's sftp: a POST to a loopback receiver for
// each event, with the account, full path and bytes; malformed actions refused.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "server_process.h"
#include "support/http_receiver.h"

namespace corvane::core::sftp {
namespace {

using Json = nlohmann::json;
using testkit::ServerProcess;
using testkit::Sftp;

// Runs a real server process with an "actions" setting and checks the HTTP posts that reach a
// receiver on the loopback. The fixture writes the key and the configuration and starts the
// server. The tests then drive it with sftp batches, wait for the expected number of requests and
// compare their JSON bodies with values worked out beforehand. A receiver has to exist before the
// server starts, because its URL goes into the configuration.
class ActionsServer : public ::testing::Test {
 protected:
  void Start(const Json& overrides) {
    server_.MakeKey("-t ed25519");
    server_.WriteConfig(overrides);
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }
  ServerProcess server_;
};

// Four clients at once upload 200 files of distinct sizes: 200 POSTs, each naming alice, the
// file's full path on the server and its size.
TEST_F(ActionsServer, EveryUploadOfConcurrentClientsIsPosted) {
  testing::HttpReceiver receiver;
  Start({{"actions", {{{"on", {"upload"}}, {"url", receiver.Url()}}}}});
  constexpr int kClients = 4, kFiles = 50;
  std::map<std::string, uint64_t> want;
  std::vector<std::string> batches(kClients);
  std::filesystem::create_directories(server_.Dir() / "local");
  for (int c = 0; c < kClients; ++c) {
    for (int f = 0; f < kFiles; ++f) {
      const std::string name = "c" + std::to_string(c) + "_" + std::to_string(f);
      // Sizes run from 1 byte (c = 0, f = 0) to 199 * 97 + 1 = 19304. No two are equal, so a post
      // that pairs a path with another file's size shows up in the comparison.
      const uint64_t size = static_cast<uint64_t>(c * kFiles + f) * 97 + 1;
      std::ofstream(server_.Dir() / "local" / name) << std::string(size, 'x');
      batches[c] += "put " + (server_.Dir() / "local" / name).string() + " " + name + "\n";
      want[(server_.DataDir() / name).string()] = size;
    }
  }
  std::vector<std::thread> clients;
  // Each thread writes only its own element, so no lock is needed. A slot still at -1 means that
  // its client never reported a status.
  std::vector<int> status(kClients, -1);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] { status[c] = Sftp(server_.Port(), "alice", "right", batches[c]); });
  }
  for (std::thread& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(status[c], 0) << c;
  const auto requests = receiver.WaitFor(want.size());
  ASSERT_EQ(requests.size(), want.size()) << server_.Log();
  std::map<std::string, uint64_t> got;
  for (const auto& request : requests) {
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["event"], "upload");
    EXPECT_EQ(body["account"], "alice");
    EXPECT_EQ(body["status"], "ok");
    // A repeated path would overwrite its entry here. With exactly 200 requests, a duplicate
    // therefore leaves the map one short and the comparison with want fails.
    got[body["path"].get<std::string>()] = body["bytes"].get<uint64_t>();
  }
  EXPECT_EQ(got, want);
}

// One session's operations, a refused upload and a wrong password: one POST per event of each
// kind, the failed and refused operations giving no file event.
TEST_F(ActionsServer, EachKindOfEventIsPosted) {
  testing::HttpReceiver receiver;
  Json alice = {{"name", "alice"},
                {"pass", "fe01ce2a7fbac8fafaed7c982a04e229"},  // MD5 of "demo"
                {"root", server_.DataDir().string()},
                {"enabled", true},
                {"permissions", {{"/", {"*"}}, {"/ro", {"list", "download"}}}}};
  // The folder exists before the upload to ro/x, so that upload is refused by the permissions and
  // not for want of a directory.
  std::filesystem::create_directories(server_.DataDir() / "ro");
  Start({{"users", {alice}},
         {"actions",
          {{{"on", {"upload", "download", "delete", "rename", "mkdir", "rmdir", "login", "login_failed", "logout",
                    "quota_exceeded", "permission_denied"}},
            {"url", receiver.Url()}}}}});
  const std::string local = (server_.Dir() / "local.bin").string();
  std::ofstream(local) << std::string(1000, 'x');
  const std::string data = server_.DataDir().string();
  // In an sftp batch a leading "-" lets the batch go on after that command fails. The two commands
  // meant to fail carry it, so the exit status is still 0.
  ASSERT_EQ(Sftp(server_.Port(), "alice", "demo",
                 "put " + local + " a\nget a " + local + ".back\nrename a b\nmkdir d\nrmdir d\nrm b\n-rmdir absent\n"
                 "-put " + local + " ro/x\n"),
            0)
      << server_.Log();
  EXPECT_NE(Sftp(server_.Port(), "alice", "wrong", "ls\n"), 0);
  // Each entry reads "event account path bytes status", with ">" and the target added to the path
  // of a rename. The failed login has an empty path, hence its two spaces. The rmdir of a missing
  // folder has no entry.
  const std::multiset<std::string> want = {
      "login alice " + data + " 0 ok",
      "upload alice " + data + "/a 1000 ok",
      "download alice " + data + "/a 1000 ok",
      "rename alice " + data + "/a>" + data + "/b 0 ok",
      "mkdir alice " + data + "/d 0 ok",
      "rmdir alice " + data + "/d 0 ok",
      "delete alice " + data + "/b 0 ok",
      "permission_denied alice " + data + "/ro/x 0 permission denied",
      "logout alice " + data + " 0 ok",
      "login_failed alice  0 wrong_secret",
  };
  // A client may try its password more than once; the rest comes once each.
  const auto requests = receiver.WaitFor(want.size());
  std::multiset<std::string> got;
  for (const auto& request : requests) {
    const Json b = Json::parse(request.body);
    std::string path = b["path"].get<std::string>();
    if (!b["target_path"].get<std::string>().empty()) path += ">" + b["target_path"].get<std::string>();
    got.insert(b["event"].get<std::string>() + " " + b["account"].get<std::string>() + " " + path + " " +
               std::to_string(b["bytes"].get<uint64_t>()) + " " + b["status"].get<std::string>());
    // rfind with position 0 matches only at the start, so this is a prefix test. The client's port
    // differs from one connection to the next.
    EXPECT_EQ(b["client"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << b["client"];
  }
  // Only repeated failed logins are reduced to one. Any other duplicate stays in the multiset and
  // fails the comparison.
  std::multiset<std::string> once(got.begin(), got.end());
  while (once.count("login_failed alice  0 wrong_secret") > 1) once.erase(once.find("login_failed alice  0 wrong_secret"));
  EXPECT_EQ(once, want) << server_.Log();
}

// A malformed "actions" stops the start, and a reload to one keeps the running configuration.
TEST_F(ActionsServer, MalformedActionsStopTheStartAndAreRefusedAtAReload) {
  const Json bad = {{{"on", {"uplaod"}}, {"command", {"/bin/true"}}}};
  {
    ServerProcess process;
    process.MakeKey("-t ed25519");
    process.WriteConfig({{"actions", bad}});
    EXPECT_FALSE(process.Start());
    EXPECT_EQ(process.WaitExit(), 1);
    EXPECT_EQ(ServerProcess::Count(process.Log(), R"(监听：SFTP 端口失败，错误：actions: 1: on: unknown event "uplaod")"), 1)
        << process.Log();
  }
  testing::HttpReceiver receiver;
  Start({{"actions", {{{"on", {"login"}}, {"url", receiver.Url()}}}}});
  server_.WriteConfig({{"actions", bad}});
  ASSERT_EQ(kill(server_.Pid(), SIGHUP), 0);
  // The reload runs in another process, so the login below must wait for this line. Otherwise it
  // could be served before the new file was even looked at.
  ASSERT_TRUE(server_.WaitForLog(R"(reload: the configuration file cannot be used, the running configuration stays: )"
                                 R"(actions: 1: on: unknown event "uplaod")"))
      << server_.Log();
  ASSERT_EQ(Sftp(server_.Port(), "alice", "right", "ls\n"), 0);
  // The post can only come from the first configuration, as the refused one names no URL.
  EXPECT_EQ(receiver.WaitFor(1).size(), 1u);
}

}  // namespace
}  // namespace corvane::core::sftp
