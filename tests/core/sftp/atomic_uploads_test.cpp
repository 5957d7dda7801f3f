// Atomic uploads with OpenSSH's sftp against a real server process: a job that polls the folder
// never sees a part of an upload, a killed client leaves nothing behind, and reput resumes in
// place.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/sftp/server_process.h"
#include "formatter/util/value.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace corvane::core::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ServerProcess;
using testkit::Sftp;
using corvane::testing::RandomBytes;

std::string Content(const fs::path& path) { return corvane::testing::ReadFile(path.string()); }

bool AnyHidden(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".corvane-upload.") != std::string::npos) return true;
  }
  return false;
}

class AtomicUploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(server_.DataDir());
    server_.WriteConfig({{"atomic_uploads", true}});
    server_.MakeKey("-t ed25519");
    ASSERT_TRUE(server_.Start()) << server_.Log();
  }

  int Run(const std::string& batch, std::string* out = nullptr) {
    return Sftp(server_.Port(), "alice", "right", "lcd " + server_.Dir().string() + "\n" + batch, out);
  }

  ServerProcess server_;
};

// A job polls the final name every millisecond while sftp replaces a 1 MB file with a 100 MB
// one: each sighting is the old file or the whole new one, by size, and by content each time
// the name changes file.
TEST_F(AtomicUploadsTest, APollerNeverSeesAPartOfTheUpload) {
  const std::string old = RandomBytes(1 << 20, 1), whole = RandomBytes(100 << 20, 2);
  std::ofstream(server_.DataDir() / "big", std::ios::binary) << old;
  std::ofstream(server_.Dir() / "big", std::ios::binary) << whole;
  std::atomic<bool> done{false};
  int sightings = 0, wrong = 0, changes = 0;
  std::thread poller([&] {
    ino_t seen = 0;
    while (!done.load()) {
      struct stat st;
      if (stat((server_.DataDir() / "big").c_str(), &st) == 0) {
        ++sightings;
        if (st.st_size != static_cast<off_t>(old.size()) && st.st_size != static_cast<off_t>(whole.size())) ++wrong;
        if (st.st_ino != seen) {
          seen = st.st_ino;
          ++changes;
          const std::string now = Content(server_.DataDir() / "big");
          if (now != old && now != whole) ++wrong;
        }
      } else {
        ++wrong;  // the final name is never absent: the rename replaces it
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::string out;
  const int status = Run("put big\n", &out);
  done = true;
  poller.join();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(wrong, 0) << sightings << " sightings";
  EXPECT_GT(sightings, 10);
  EXPECT_EQ(changes, 2) << "the old file, then the new one";
  EXPECT_TRUE(Content(server_.DataDir() / "big") == whole);
  EXPECT_FALSE(AnyHidden(server_.DataDir()));
}

// A client killed mid-upload: no final file, and once its session ended no hidden one.
TEST_F(AtomicUploadsTest, AKilledClientLeavesNoFinalAndNoHiddenFile) {
  std::ofstream(server_.Dir() / "big", std::ios::binary) << RandomBytes(20 << 20, 3);
  std::ofstream(server_.Dir() / "batch") << "lcd " + server_.Dir().string() + "\nput big\n";
  const std::string command =
      "SSHPASS=right exec sshpass -e sftp -q -F none -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o BatchMode=no -o PubkeyAuthentication=no -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 "
      "-l 16000 -P " + std::to_string(server_.Port()) + " -b '" + (server_.Dir() / "batch").string() +
      "' alice@127.0.0.1 >/dev/null 2>&1";
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(client, client);
  // Killed once a part of the file has arrived under its hidden name.
  bool arrived = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !arrived && std::chrono::steady_clock::now() < until;) {
    for (const auto& e : fs::directory_iterator(server_.DataDir())) {
      if (e.path().filename().string().find(".corvane-upload.") != std::string::npos && e.file_size() > 0) arrived = true;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(-client, SIGKILL);
  waitpid(client, nullptr, 0);
  ASSERT_TRUE(arrived) << server_.Log();
  EXPECT_FALSE(fs::exists(server_.DataDir() / "big"));
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = !AnyHidden(server_.DataDir())); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gone) << "the hidden file outlived its session";
  EXPECT_FALSE(fs::exists(server_.DataDir() / "big"));
}

// reput opens the partial file without TRUNC: it is written in place, the same file throughout.
TEST_F(AtomicUploadsTest, ReputResumesAPartialFileInPlace) {
  const std::string whole = RandomBytes(8 << 20, 4);
  std::ofstream(server_.Dir() / "big", std::ios::binary) << whole;
  std::ofstream(server_.DataDir() / "big", std::ios::binary) << whole.substr(0, 3 << 20);
  struct stat before, after;
  ASSERT_EQ(stat((server_.DataDir() / "big").c_str(), &before), 0);
  std::string out;
  EXPECT_EQ(Run("reput big\n", &out), 0) << out;
  ASSERT_EQ(stat((server_.DataDir() / "big").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
  EXPECT_TRUE(Content(server_.DataDir() / "big") == whole);
  EXPECT_FALSE(AnyHidden(server_.DataDir()));
}

// What a killed server left goes at the account's first session: a hidden upload file nothing
// wrote for a minute; one written a moment ago may be another server's upload and stays.
TEST_F(AtomicUploadsTest, TheFirstSessionRemovesWhatAKilledServerLeft) {
  const fs::path old = server_.DataDir() / ".big.corvane-upload.00112233445566aa";
  const fs::path fresh = server_.DataDir() / ".big.corvane-upload.00112233445566bb";
  std::ofstream(old) << "part";
  std::ofstream(fresh) << "part";
  const timespec then[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), then, 0), 0);
  std::string out;
  ASSERT_EQ(Run("ls\n", &out), 0) << out;
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(server_.WaitForLog("sftp: removed 1 unfinished uploads that a stopped server left below " +
                                 server_.DataDir().string()))
      << server_.Log();
}

// The drop box as README shows it: atomic uploads, and a command on each upload that moves the
// file to a processing folder. Every file arrives there whole (the command runs after the
// rename), and nothing is left in the drop box.
TEST(AtomicUploadsDropBox, ACommandOnEachUploadMovesTheWholeFile) {
  ServerProcess server;
  const fs::path processing = server.Dir() / "processing";
  fs::create_directories(processing);
  fs::create_directories(server.DataDir());
  const fs::path take = server.Dir() / "take-upload";
  std::ofstream(take) << "#!/bin/sh\nexec mv -- \"$CORVANE_PATH\" " << processing.string() << "/\n";
  fs::permissions(take, fs::perms(0755));
  server.WriteConfig({{"atomic_uploads", true},
                      {"actions", {{{"on", {"upload"}}, {"command", {take.string()}}}}}});
  server.MakeKey("-t ed25519");
  ASSERT_TRUE(server.Start()) << server.Log();
  std::string batch = "lcd " + server.Dir().string() + "\n";
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::ofstream(server.Dir() / name, std::ios::binary) << RandomBytes(size_t(i) * 40'000 + 1, i);
    batch += "put " + name + "\n";
  }
  std::string out;
  ASSERT_EQ(Sftp(server.Port(), "alice", "right", batch, &out), 0) << out;
  bool moved = false;
  for (int i = 0; i < 100 && !(moved = fs::exists(processing / "f19")); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(moved) << server.Log();
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i);
    for (int tries = 0; tries < 50 && !fs::exists(processing / name); ++tries) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Content(processing / name) == RandomBytes(size_t(i) * 40'000 + 1, i)) << name;
  }
  EXPECT_TRUE(fs::is_empty(server.DataDir())) << "moved away, no hidden file left";
}

}  // namespace
}  // namespace corvane::core::sftp
