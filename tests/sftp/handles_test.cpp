// The handle table: a CLOSE that meets its file still in use by a request that runs beside it
// waits for that request, then closes the file and gives the close's own result.
#include "sftp/handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvane::sftp {
namespace {

using corvane::testing::TempDir;
using corvane::testing::WriteFile;

TEST(HandleTable, CloseWaitsForTheFilesUsersAndGivesTheCloseResult) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "x");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HandleTable handles;
  const std::string handle = handles.Add(std::make_shared<OpenFile>(fd, path));

  FileUse use = handles.Get(handle);  // a READ that runs beside the CLOSE
  ASSERT_TRUE(use);
  Error closed;
  std::atomic<bool> done{false};
  std::thread closer([&] {
    closed = handles.Close(handle);
    done = true;
  });
  // The handle is gone for every request from now on ...
  for (int i = 0; i < 2000 && handles.Get(handle); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(handles.Get(handle));
  // ... but the request that holds the file still reads it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  char c = 0;
  EXPECT_EQ(pread(use->Fd(), &c, 1, 0), 1);

  // Closed behind the table's back, the descriptor makes the table's close fail: that failure
  // is what CLOSE answers once the request is done.
  ASSERT_EQ(close(fd), 0);
  use = FileUse();
  closer.join();
  EXPECT_EQ(closed.Message(), "close " + path + ": bad file descriptor");
  EXPECT_EQ(handles.Close(handle).Message(), "bad file descriptor");
}

}  // namespace
}  // namespace corvane::sftp
