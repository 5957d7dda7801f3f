// Sessions that go quiet: a real server process keeps no thread for them beyond their
// connection's, and they go on where they were when the client speaks again, or end cleanly
// when it goes away.
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <chrono>
#include <string>
#include <thread>

#include "server_process.h"
#include "ssh/ssh_client.h"
#include "support/temp_dir.h"

namespace corvane::core::sftp {
namespace {

using ssh::testkit::Client;
using testkit::ServerProcess;
using namespace std::chrono_literals;

// A logged-in client with an SFTP session and a file open for writing.
struct Writer {
  Writer(int port, const char* name) : client(port) {
    EXPECT_TRUE(client.Connect()) << client.Error();
    EXPECT_EQ(client.Password("right"), SSH_AUTH_SUCCESS);
    sftp = sftp_new(client.Session());
    EXPECT_EQ(sftp_init(sftp), SSH_OK);
    file = sftp_open(sftp, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_NE(file, nullptr);
  }
  ~Writer() {
    if (file != nullptr) sftp_close(file);
    sftp_free(sftp);
  }
  bool Write(const std::string& text) { return sftp_write(file, text.data(), text.size()) == ssize_t(text.size()); }

  Client client;
  sftp_session sftp = nullptr;
  sftp_file file = nullptr;
};

TEST(RestingSessions, KeepOnlyTheirConnectionThreadAndGoOnWhereTheyWere) {
  ServerProcess server;
  server.WriteConfig();
  server.MakeKey("-t ed25519");
  ASSERT_TRUE(server.Start()) << server.Log();
  size_t resting;
  {
    Writer a(server.Port(), "a"), b(server.Port(), "b");
    ASSERT_TRUE(a.Write("one,") && b.Write("uno,"));
    // Quiet for a second: each session rests.
    resting = server.SettledThreads();
    // The open files, their offsets and the sessions' handles are as they were.
    ASSERT_TRUE(a.Write("two"));
    ASSERT_EQ(sftp_close(a.file), SSH_OK);
    a.file = nullptr;
    ASSERT_TRUE(b.Write("dos"));
    EXPECT_EQ(server.SettledThreads(), resting);
  }
  // Gone with their connections: a resting session had kept its connection's thread alone.
  EXPECT_EQ(server.SettledThreads(), resting - 2);
  EXPECT_EQ(corvane::testing::ReadFile(server.DataDir() / "a"), "one,two");
  EXPECT_EQ(corvane::testing::ReadFile(server.DataDir() / "b"), "uno,dos");
  EXPECT_EQ(server.Stop(), 0);
}

TEST(RestingSessions, AClientThatGoesAwayEndsItsRestingSessionCleanly) {
  ServerProcess server;
  server.WriteConfig({{"transfer_log", true}});
  server.MakeKey("-t ed25519");
  ASSERT_TRUE(server.Start()) << server.Log();
  size_t resting;
  {
    Writer w(server.Port(), "f");
    ASSERT_TRUE(w.Write("abc"));
    resting = server.SettledThreads();
    // Gone, with the file still open: the connection just ends.
    ASSERT_EQ(::shutdown(ssh_get_fd(w.client.Session()), SHUT_RDWR), 0);
    ASSERT_TRUE(server.WaitForLog("transfer op=upload")) << server.Log();
  }
  // The session's end closed the file it left open, and it was recorded as an upload.
  EXPECT_NE(server.Log().find("bytes=3"), std::string::npos) << server.Log();
  EXPECT_EQ(server.SettledThreads(), resting - 1);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace corvane::core::sftp
