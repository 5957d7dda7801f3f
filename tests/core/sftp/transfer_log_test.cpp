// The transfer log of a real server process: one record per finished file operation, with the
// account, the client and escaped paths; none at all when it is off.
#include <fcntl.h>

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "server_process.h"
#include "ssh/ssh_client.h"

namespace corvane::core::sftp {
namespace {

using ssh::testkit::Client;
using testkit::ServerProcess;
using testkit::Sftp;

// The fields of each transfer record in log, in order: name to value, texts unquoted.
std::vector<std::map<std::string, std::string>> Records(const std::string& log) {
  static const std::regex field(R"( (\w+)=("(?:[^"\\]|\\.)*"|\S+))");
  std::vector<std::map<std::string, std::string>> records;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(" transfer op=");
    if (at == std::string::npos) continue;
    std::map<std::string, std::string>& r = records.emplace_back();
    std::string rest = line.substr(at + 9);
    for (std::sregex_iterator m(rest.begin(), rest.end(), field), end; m != end; ++m) {
      std::string value = (*m)[2];
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      r[(*m)[1]] = value;
    }
  }
  return records;
}

class TransferLog : public ::testing::Test {
 protected:
  void Start(bool on) {
    server_.WriteConfig(on ? nlohmann::json{{"transfer_log", true}} : nlohmann::json::object());
    server_.MakeKey("-t ed25519");
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }
  // An upload, a download, a rename and a remove through OpenSSH's sftp.
  void Transfer() {
    std::ofstream(server_.Dir() / "local.bin") << std::string(100000, 'x');
    const std::string local = (server_.Dir() / "local.bin").string(), back = (server_.Dir() / "back.bin").string();
    ASSERT_EQ(Sftp(server_.Port(), "alice", "right",
                   "put " + local + " up.bin\nget up.bin " + back + "\nrename up.bin moved.bin\nrm moved.bin\n"),
              0)
        << server_.Log();
  }
  // Logs client in as alice and starts an SFTP session on it.
  static void LogIn(Client& client, sftp_session& sftp) {
    ASSERT_TRUE(client.Connect());
    ASSERT_EQ(client.Password("right"), SSH_AUTH_SUCCESS);
    sftp = sftp_new(client.Session());
    ASSERT_EQ(sftp_init(sftp), SSH_OK);
  }
  ServerProcess server_;
};

TEST_F(TransferLog, OneRecordPerFinishedOperationFieldByField) {
  Start(true);
  Transfer();
  ASSERT_TRUE(server_.WaitForLog("transfer op=remove")) << server_.Log();
  auto records = Records(server_.Log());
  ASSERT_EQ(records.size(), 4u) << server_.Log();
  const std::regex client(R"(127\.0\.0\.1:\d+)"), seconds(R"(\d+\.\d{3}s)");
  // Paths as the client names them: the server shows an account its root by its own path.
  const std::string up = (server_.DataDir() / "up.bin").string(), moved = (server_.DataDir() / "moved.bin").string();
  const struct {
    const char* op;
    std::string path;
    std::string to;  // "" for none
    const char* bytes;
  } want[] = {
      {"upload", up, "", "100000"},
      {"download", up, "", "100000"},
      {"rename", up, moved, "0"},
      {"remove", moved, "", "0"},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(want[i].op);
    auto& r = records[i];
    EXPECT_EQ(r["op"], want[i].op);
    EXPECT_EQ(r["user"], "alice");
    EXPECT_TRUE(std::regex_match(r["client"], client)) << r["client"];
    EXPECT_EQ(r["path"], want[i].path);
    EXPECT_EQ(r.count("to"), want[i].to.empty() ? 0u : 1u);
    EXPECT_EQ(r["to"], want[i].to);
    EXPECT_EQ(r["bytes"], want[i].bytes);
    EXPECT_TRUE(std::regex_match(r["duration"], seconds)) << r["duration"];
    EXPECT_EQ(r["result"], "ok");
  }
}

// A name with a line feed, a quote and an escape sequence stays inside its quoted field of one
// line; a failed operation records the client's error text.
TEST_F(TransferLog, NamesAreEscapedAndFailuresRecorded) {
  Start(true);
  Client client(server_.Port());
  sftp_session sftp = nullptr;
  ASSERT_NO_FATAL_FAILURE(LogIn(client, sftp));
  const std::string data = server_.DataDir().string();
  const std::string name = data + "/x\n\x1b[36m[INFO]\x1b[0m \"forged\"";
  EXPECT_EQ(sftp_mkdir(sftp, name.c_str(), 0755), 0);
  EXPECT_NE(sftp_rmdir(sftp, (data + "/absent").c_str()), 0);
  sftp_free(sftp);
  ASSERT_TRUE(server_.WaitForLog("transfer op=rmdir")) << server_.Log();
  const std::string log = server_.Log();
  EXPECT_NE(log.find(R"(transfer op=mkdir user="alice" client=127.0.0.1:)"), std::string::npos) << log;
  EXPECT_NE(log.find("path=\"" + data + R"(/x\n\x1b[36m[INFO]\x1b[0m \"forged\"" bytes=0 duration=)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(name), std::string::npos) << log;
  auto records = Records(log);
  ASSERT_EQ(records.size(), 2u) << log;
  EXPECT_EQ(records[1]["path"], data + "/absent");
  EXPECT_TRUE(records[1]["result"].ends_with(": no such file or directory")) << records[1]["result"];
}

// One rename of two long paths: each quoted text is cut at 1 KiB, with a mark after its
// closing quote that gives its whole length, and the line stays within 16 KiB.
TEST_F(TransferLog, LongTextsAreCutWithAMark) {
  Start(true);
  Client client(server_.Port());
  sftp_session sftp = nullptr;
  ASSERT_NO_FATAL_FAILURE(LogIn(client, sftp));
  std::string deep;  // 120 KB of path, which stays as long when it is made clean
  for (int i = 0; i < 600; ++i) deep += std::string(199, 'd') + "/";
  const std::string data = server_.DataDir().string();
  const std::string from = data + "/" + deep + "absent", to = data + "/" + deep + "there";
  EXPECT_NE(sftp_rename(sftp, from.c_str(), to.c_str()), 0);
  sftp_free(sftp);
  ASSERT_TRUE(server_.WaitForLog("transfer op=rename")) << server_.Log().substr(0, 4096);
  const std::string log = server_.Log();
  const size_t start = log.find("transfer op=rename");
  const std::string line = log.substr(start, log.find('\n', start) - start);
  EXPECT_LE(line.size(), 16384u);
  const std::string wantPath = "path=\"" + from.substr(0, 1024) + "\"[cut:" + std::to_string(from.size()) + "] ";
  const std::string wantTo = "to=\"" + to.substr(0, 1024) + "\"[cut:" + std::to_string(to.size()) + "] ";
  EXPECT_NE(line.find(wantPath), std::string::npos) << line.substr(0, 2048);
  EXPECT_NE(line.find(wantTo), std::string::npos) << line.substr(0, 2048);
  // The error the client got names both paths: cut the same way.
  const size_t at = line.rfind(" result=\"");
  ASSERT_NE(at, std::string::npos) << line.substr(0, 2048);
  const std::string result = line.substr(at + 9);
  const std::string wantResult = ("rename " + from).substr(0, 1024) + "\"[cut:";
  ASSERT_TRUE(result.starts_with(wantResult) && result.ends_with("]")) << result.substr(0, 2048);
  EXPECT_GT(std::stoul(result.substr(wantResult.size())), from.size() + to.size());
}

TEST_F(TransferLog, OffByDefault) {
  Start(false);
  Transfer();
  EXPECT_EQ(server_.Log().find("transfer op="), std::string::npos) << server_.Log();
}

}  // namespace
}  // namespace corvane::core::sftp
