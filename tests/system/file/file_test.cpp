/*
 * Checks the file helpers against real files in a TempDir: reading and writing whole files, asking
 * whether a path exists, listing a tree by suffix, and spelling a mode as text. Errors are
 * compared by their full message, which starts with the failing call and the path it failed on.
 * The Walk fixture pins the time zone, and its Make pins size, mode and modification time, so that
 * the listed FileInfo can be compared with fixed strings.
 */
#include "system/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "formatter/util/value.h"

namespace corvane::system::file {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

TEST(ReadAll, WholeFileOrTheOpenError) {
  TempDir dir;
  std::string path = dir / "f";
  // The length is given because the literal holds a NUL, at which a plain C string would end.
  WriteFile(path, std::string("a\0b\n", 4));
  EXPECT_EQ(ReadAll(path).Value(), std::string("a\0b\n", 4));
  WriteFile(path, "");
  EXPECT_EQ(ReadAll(path).Value(), "");
  EXPECT_EQ(ReadAll(dir / "none").Error().Message(), "open " + (dir / "none") + ": no such file or directory");
  // A directory can be opened for reading; it is the read that fails, hence the other prefix.
  EXPECT_EQ(ReadAll(dir.path()).Error().Message(), "read " + dir.path() + ": is a directory");
}

TEST(WriteDirFile, CreatesDirectoriesAndTruncates) {
  TempDir dir;
  std::string path = dir / "log/a/b/127.0.0.1";
  ASSERT_TRUE(WriteDirFile(path, "123").Ok());
  EXPECT_EQ(ReadFile(path), "123");
  // Shorter than before: without truncation the file would still read "123".
  ASSERT_TRUE(WriteDirFile(path, "12").Ok());
  EXPECT_EQ(ReadFile(path), "12");
  ASSERT_TRUE(WriteDirFile(dir / "log//c", "").Ok());
  EXPECT_EQ(ReadFile(dir / "log/c"), "");
}

TEST(WriteDirFile, Failures) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // Without a slash the directory part is empty, and creating that fails before any file is made.
  EXPECT_EQ(WriteDirFile("no-slash.txt", "x").Message(), "mkdir : no such file or directory");
  EXPECT_FALSE(fs::exists("no-slash.txt"));
  EXPECT_EQ(WriteDirFile(dir / "file/sub/x", "x").Message(), "mkdir " + (dir / "file") + ": not a directory");
  // The directories stay when the file itself cannot be written.
  EXPECT_EQ(WriteDirFile(dir / "made/", "x").Message(), "open " + (dir / "made/") + ": is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "made"));
}

TEST(PathExists, FollowsLinksAndReportsOtherFailures) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "none", dir / "dangling");
  struct Case {
    std::string path;
    bool exists;
    std::string error;
  } cases[] = {
      {dir / "file", true, ""},      {dir.path(), true, ""},
      {dir / "link", true, ""},      {dir / "none", false, ""},
      {dir / "dangling", false, ""}, {dir / "file/x", false, "stat " + (dir / "file/x") + ": not a directory"},
  };
  for (const auto& c : cases) {
    Result<bool> got = PathExists(c.path);
    // Value is asked for only on success; a failed case has exists false, and its message is
    // checked next.
    EXPECT_EQ(got.Ok() && got.Value(), c.exists) << c.path;
    EXPECT_EQ(got.Error().Message(), c.error) << c.path;
  }
}

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    // In POSIX notation the sign is reversed: CST-8 is eight hours ahead of UTC. tzset makes the C
    // library take up the change.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // The mode is set by chmod, since the mode at creation depends on the umask, and the times are
  // set after the write, which would renew them.
  void Make(const std::string& rel, size_t size, mode_t mode = 0644) {
    fs::create_directories(fs::path(dir / rel).parent_path());
    WriteFile(dir / rel, std::string(size, 'x'));
    chmod((dir / rel).c_str(), mode);
    // 2019-08-20 10:11:12 in the zone above.
    struct timespec times[2] = {{1566267072, 0}, {1566267072, 0}};
    utimensat(AT_FDCWD, (dir / rel).c_str(), times, 0);
  }
  TempDir dir;
};

TEST_F(Walk, ListsMatchingFilesDepthFirstInByteOrder) {
  // In byte order capitals come before small letters, and the files of sub stand where its name
  // sorts, between link.log and z.log. d.txt and zz.log.txt do not end in .log.
  Make("b.log", 1);
  Make("a.LOG", 1536);
  Make("A.LOG", 0);
  Make("sub/c.log", 2);
  Make("sub/deeper/e.log", 3);
  Make("sub/d.txt", 4);
  Make("z.log", 5);
  Make("zz.log.txt", 6);
  fs::create_directories(dir / "dir.log");            // directories are never listed
  fs::create_symlink(dir / "sub", dir / "link.log");  // links are listed, not followed

  WalkResult got = WalkAllFiles(dir.path() + "/", ".log");
  ASSERT_TRUE(got.err.Ok()) << got.err.Message();
  std::vector<std::string> names, paths;
  for (const auto& f : got.files) {
    names.push_back(f.Name);
    paths.push_back(f.Path);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A.LOG", "a.LOG", "b.log", "link.log", "c.log", "e.log", "z.log"}));
  // The listed directory and the base name, whatever subdirectory the file is in.
  EXPECT_EQ(paths[4], dir / "c.log");
  EXPECT_EQ(paths[0], dir / "A.LOG");

  // This is a.LOG with 1536 bytes: 1536 / 1024 = 1.5 KB. Ext keeps the case of the name.
  const FileInfo& a = got.files[1];
  EXPECT_EQ(a.Byte, 1536);
  EXPECT_EQ(a.Size, 1.5);
  EXPECT_EQ(a.Unit, "KB");
  EXPECT_EQ(a.Mode, "-rw-r--r--");
  EXPECT_EQ(a.ModTime, "2019/08/20 10:11:12");
  EXPECT_EQ(a.Ext, ".LOG");
  EXPECT_FALSE(a.IsDir);
  EXPECT_EQ(a.Dir, "");
  EXPECT_EQ(got.files[3].Mode.substr(0, 1), "L");
}

TEST_F(Walk, SuffixMatchIgnoresUnicodeCase) {
  Make("报告.Ä", 1);
  Make("x", 1);
  // These letters lie outside ASCII, so lowering only ASCII letters would find nothing.
  WalkResult got = WalkAllFiles(dir.path(), ".ä");
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].Ext, ".Ä");
  EXPECT_EQ(WalkAllFiles(dir.path(), "").files.size(), 2u);  // every file ends with ""
  EXPECT_EQ(WalkAllFiles(dir.path(), "x").files[0].Ext, "");
}

TEST_F(Walk, MissingDirectoryIsAnError) {
  WalkResult got = WalkAllFiles(dir / "none", ".log");
  EXPECT_TRUE(got.files.empty());
  EXPECT_EQ(got.err.Message(), "lstat " + (dir / "none") + ": no such file or directory");
}

TEST_F(Walk, FileInfoJsonKeys) {
  Make("k.log", 10, 0600);
  WalkResult got = WalkAllFiles(dir.path(), "log");
  ASSERT_EQ(got.files.size(), 1u);
  formatter::util::Value m = formatter::util::StructToMap2(got.files[0]);
  EXPECT_EQ(m, formatter::util::Value::parse(R"({"name":"k.log","path":")" + (dir / "k.log") +
                                             R"(","byte":10.0,"size":10.0,"unit":"B","is_dir":false,"dir":"",)"
                                             R"("mode":"-rw-------","mod_time":"2019/08/20 10:11:12","ext":".log"})"));
}

// Nine permission characters follow the type letters. A leading "-" stands only where no letter
// applies: a setuid file starts with "u" alone, a character device with "Dc", a sticky directory
// with "dt". The special bits leave the x characters as they are.
TEST(ModeString, TypeLettersThenPermissions) {
  struct Case {
    unsigned mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},           {S_IFREG | 0, "----------"},
      {S_IFDIR | 0755, "drwxr-xr-x"},           {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFIFO | 0600, "prw-------"},           {S_IFSOCK | 0777, "Srwxrwxrwx"},
      {S_IFCHR | 0620, "Dcrw--w----"},          {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"}, {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFREG | S_ISGID | 0755, "grwxr-xr-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeString(c.mode), c.want) << std::oct << c.mode;
}

}  // namespace
}  // namespace corvane::system::file
