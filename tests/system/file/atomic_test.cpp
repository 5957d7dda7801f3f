/*
 * Runs WriteAtomic on real files, mostly in a fresh TempDir, and judges it by what the file system
 * shows afterwards: content, inode, mode, owner, link or device type. A directory listing at the
 * end of several tests catches a temporary file left behind. Failures are compared by their whole
 * message, whose first word names the step that failed. The last test sets a writing process
 * against a reading one.
 */
#include "system/file/atomic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/temp_dir.h"

namespace corvane::system::file {
namespace {

namespace fs = std::filesystem;
using corvane::testing::InChild;
using corvane::testing::ListDir;
using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

// Uses lstat, so a link is described itself, not its target. A failure is recorded and the zeroed
// struct returned, so the test goes on.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(WriteAtomic, ReplacesTheWholeFileKeepingItsModeAndOwner) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, "old content, longer than the new");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Only root can give a file to another owner, so the owner is checked only then.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  }
  ino_t before = Stat(path).st_ino;

  // The mode passed, 0600, differs from the file's 0640, so the check below tells a kept mode from
  // an applied one.
  ASSERT_FALSE(WriteAtomic(path, "new", 0600));
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st = Stat(path);
  EXPECT_NE(st.st_ino, before);  // a new file took the name
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteAtomic, ANewFileGetsTheModeLessTheUmask) {
  TempDir dir;
  // The umask belongs to the whole process, so it is put back before an assertion can return
  // early. 0666 without the bits of 027 leaves 0640.
  mode_t old = ::umask(027);
  Error err = WriteAtomic(dir / "f", "x", 0666);
  ::umask(old);
  ASSERT_FALSE(err);
  EXPECT_EQ(ReadFile(dir / "f"), "x");
  EXPECT_EQ(Stat(dir / "f").st_mode & 07777, 0640u);
}

TEST(WriteAtomic, ALinkKeepsLeadingToTheReplacedFile) {
  TempDir dir;
  fs::create_directories(dir / "real");
  WriteFile(dir / "real/f", "old");
  ::chmod((dir / "real/f").c_str(), 0600);
  fs::create_symlink(dir / "real/f", dir / "link");
  ASSERT_FALSE(WriteAtomic(dir / "link", "new", 0644));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(ReadFile(dir / "real/f"), "new");
  EXPECT_EQ(Stat(dir / "real/f").st_mode & 07777, 0600u);
  EXPECT_EQ(ListDir(dir / "real"), std::vector<std::string>{"f"});
}

TEST(WriteAtomic, KeepNeverReplaces) {
  TempDir dir;
  WriteFile(dir / "f", "old");
  // The name is taken by the link itself, although fs::exists, which follows links, would say no.
  fs::create_symlink(dir / "none", dir / "dangling");
  EXPECT_EQ(WriteAtomic(dir / "f", "new", 0600, Existing::kKeep).Message(), "open " + (dir / "f") + ": file exists");
  EXPECT_EQ(WriteAtomic(dir / "dangling", "new", 0600, Existing::kKeep).Message(),
            "link " + (dir / "dangling") + ": file exists");
  EXPECT_EQ(ReadFile(dir / "f"), "old");
  EXPECT_FALSE(fs::exists(dir / "none"));
  ASSERT_FALSE(WriteAtomic(dir / "g", "new", 0600, Existing::kKeep));
  EXPECT_EQ(ReadFile(dir / "g"), "new");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"dangling", "f", "g"}));
}

// A write cut short by the file size limit: root ignores permission bits, but not this.
TEST(WriteAtomic, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, "old");
  std::string error =
      InChild([&] { return WriteAtomic(path, std::string(4096, 'n'), 0600).Message(); }, /*fileSizeLimit=*/100);
  EXPECT_EQ(error, "write " + path + ": file too large");
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteAtomic, WhatCannotBeReplaced) {
  TempDir dir;
  fs::create_directories(dir / "d");
  EXPECT_EQ(WriteAtomic(dir / "d", "x", 0600).Message(), "open " + (dir / "d") + ": is a directory");
  EXPECT_EQ(WriteAtomic(dir / "new/", "x", 0600).Message(), "open " + (dir / "new/") + ": is a directory");
  EXPECT_EQ(WriteAtomic(dir / "none/f", "x", 0600).Message(),
            "open " + (dir / "none/f") + ": no such file or directory");
  // A device is written in place.
  EXPECT_EQ(WriteAtomic("/dev/full", "x", 0600).Message(), "write /dev/full: no space left on device");
  // Had the name been replaced, it would no longer be a character device.
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// While one process replaces the file again and again, another reads it: every read finds one
// whole version, never an empty or partly written file.
TEST(WriteAtomic, ReadersFindOneWholeVersion) {
  TempDir dir;
  std::string path = dir / "f";
  // Both versions have the same length and one letter each, so a mixture, a short read or an empty
  // one equals neither.
  const std::string a(65536, 'a'), b(65536, 'b');
  ASSERT_FALSE(WriteAtomic(path, a, 0600));
  pid_t writer = fork();
  if (writer == 0) {
    // The child stays in this loop until the kill below, so it never runs the TempDir destructor,
    // which would remove the directory under the parent.
    for (int i = 0;; ++i) WriteAtomic(path, i % 2 ? a : b, 0600);
  }
  int torn = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string seen = ReadFile(path);
    if (seen != a && seen != b) ++torn;
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace corvane::system::file
