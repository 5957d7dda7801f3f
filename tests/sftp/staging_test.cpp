// Atomic uploads over a real session: an upload that makes or truncates a file is written under a
// hidden name and takes the final name only when closed whole; everything else leaves the final
// name as it was. And the removal of what a stopped server left behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sftp/permissions.h"
#include "sftp/quota.h"
#include "sftp/server.h"
#include "sftp/staging.h"
#include "sftp_test_support.h"

namespace corvane::sftp {
namespace {

namespace fs = std::filesystem;
using testing::Body;
using testing::RawSession;
using testing::Reply;
using testing::TempDir;
using testing::WriteFile;

constexpr uint32_t kId = 7;
constexpr uint32_t kCreate = kOpenWrite | kOpenCreat | kOpenTrunc;

Reply Write(RawSession& s, const std::string& handle, uint64_t offset, const std::string& data) {
  return s.Call(kFxpWrite, Body().U32(kId).Str(handle).U64(offset).Str(data));
}

Reply Close(RawSession& s, const std::string& handle) { return s.Call(kFxpClose, Body().U32(kId).Str(handle)); }

std::string Content(const std::string& path) { return testing::ReadFile(path); }

// The hidden names of uploads in dir, and whether anything else there looks like one.
std::vector<std::string> Hidden(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (IsStagedUploadName(e.path().filename().string())) names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(AtomicUpload, TheFinalNameShowsTheOldFileUntilTheCloseThenTheWholeNewOne) {
  TempDir dir;
  WriteFile(dir / "f", "old content");
  fs::permissions(dir / "f", fs::perms(0640));
  RawSession s({RootDirectory(dir.path()), WithAtomicUploads()});
  const std::string h = s.Open(dir / "f", kCreate);
  EXPECT_EQ(Write(s, h, 0, "new ").Code(), kFxOk);
  EXPECT_EQ(Write(s, h, 4, "bytes, longer than before").Code(), kFxOk);
  EXPECT_EQ(Content(dir / "f"), "old content");
  const std::vector<std::string> hidden = Hidden(dir.path());
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].rfind(".f.corvane-upload.", 0), 0u) << hidden[0];
  Reply st = s.Call(kFxpFstat, Body().U32(kId).Str(h));
  ASSERT_EQ(st.type, kFxpAttrs);
  ASSERT_TRUE(GetU32(st.body.data() + 4) & kAttrSize);
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size = size << 8 | st.body[8 + i];
  EXPECT_EQ(size, 29u) << "FSTAT of the handle reports what the client wrote";
  EXPECT_EQ(Close(s, h).Code(), kFxOk);
  EXPECT_EQ(Content(dir / "f"), "new bytes, longer than before");
  EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms(0640)) << "a file replaced keeps its permissions";
  EXPECT_TRUE(Hidden(dir.path()).empty());
}

// Each way an upload ends unfinished leaves the final name as it was (absent or old) and, once
// its session ended, no hidden file.
TEST(AtomicUpload, AnUploadThatEndsUnfinishedLeavesTheFinalNameAsItWas) {
  struct Case {
    const char* name;
    bool existed;
    bool failWrite;  // a WRITE past the quota fails
    bool close;      // false: the session ends with the handle open
  };
  for (const Case& c : {Case{"session ends, new file", false, false, false},
                        Case{"session ends, old file", true, false, false},
                        Case{"failed write, then close", true, true, true},
                        Case{"failed write, new file", false, true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.existed) WriteFile(dir / "f", "old");
    auto quota = std::make_shared<Quota>(dir.path(), 100, 0);
    {
      RawSession s({RootDirectory(dir.path()), WithAtomicUploads(), WithQuota(quota)});
      const std::string h = s.Open(dir / "f", kCreate);
      EXPECT_EQ(Write(s, h, 0, "partial").Code(), kFxOk);
      if (c.failWrite) {
        EXPECT_EQ(Write(s, h, 7, std::string(200, 'x')).Code(), kFxFailure);
      }
      if (c.close) {
        Reply closed = Close(s, h);
        EXPECT_EQ(closed.Code(), kFxFailure);
        EXPECT_EQ(closed.Message(), "close " + (dir / "f") + ": a write failed, the upload was discarded");
      }
    }
    EXPECT_EQ(fs::exists(dir / "f"), c.existed);
    if (c.existed) {
      EXPECT_EQ(Content(dir / "f"), "old");
    }
    EXPECT_TRUE(Hidden(dir.path()).empty());
    EXPECT_EQ(quota->Used().bytes, c.existed ? 3 : 0);
    EXPECT_EQ(quota->Used().files, c.existed ? 1 : 0);
  }
}

// What is not an upload that makes or truncates a file is written in place, as without the
// setting: a resumed upload, a file opened for reading, a name that is a link.
TEST(AtomicUpload, ResumedAppendedAndLinkedFilesAreWrittenInPlace) {
  TempDir dir;
  WriteFile(dir / "part", "12345");
  WriteFile(dir / "target", "t");
  fs::create_symlink("target", dir / "link");
  RawSession s({RootDirectory(dir.path()), WithAtomicUploads()});
  const std::string resumed = s.Open(dir / "part", kOpenWrite | kOpenCreat);
  EXPECT_EQ(Write(s, resumed, 5, "6789").Code(), kFxOk);
  EXPECT_EQ(Content(dir / "part"), "123456789") << "seen at once";
  EXPECT_EQ(Close(s, resumed).Code(), kFxOk);
  const std::string linked = s.Open(dir / "link", kCreate);
  EXPECT_EQ(Write(s, linked, 0, "through the link").Code(), kFxOk);
  EXPECT_EQ(Close(s, linked).Code(), kFxOk);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(Content(dir / "target"), "through the link");
  Reply excl = s.Call(kFxpOpen, Body().U32(kId).Str(dir / "part").U32(kCreate | kOpenExcl).U32(0));
  EXPECT_EQ(excl.Code(), kFxFailure);
  EXPECT_TRUE(Hidden(dir.path()).empty());
}

// The hidden file counts against the quota like any file: replacing a file takes a second entry
// until the close, and the usage kept afterwards is what a walk finds.
TEST(AtomicUpload, TheQuotaCountsTheHiddenFile) {
  TempDir dir;
  WriteFile(dir / "f", std::string(600, 'o'));
  auto quota = std::make_shared<Quota>(dir.path(), 1000, 2);
  RawSession s({RootDirectory(dir.path()), WithAtomicUploads(), WithQuota(quota)});
  const std::string h = s.Open(dir / "f", kCreate);
  EXPECT_EQ(Write(s, h, 0, std::string(400, 'n')).Code(), kFxOk);
  EXPECT_EQ(Write(s, h, 400, "x").Code(), kFxFailure) << "600 old + 400 new fill the quota until the close";
  EXPECT_EQ(Close(s, h).Code(), kFxFailure);
  EXPECT_EQ(Content(dir / "f"), std::string(600, 'o'));
  const std::string again = s.Open(dir / "f", kCreate);
  EXPECT_EQ(Write(s, again, 0, std::string(400, 'n')).Code(), kFxOk);
  Reply another = s.Call(kFxpOpen, Body().U32(kId).Str(dir / "g").U32(kCreate).U32(0));
  EXPECT_EQ(another.Message(), "open " + (dir / "g") + ": disk quota exceeded")
      << "two entries already: the old file and the hidden one";
  EXPECT_EQ(Close(s, again).Code(), kFxOk);
  EXPECT_EQ(quota->Used().bytes, 400);
  EXPECT_EQ(quota->Used().files, 1);
  Result<Usage> walked = CountUsage(dir.path());
  ASSERT_TRUE(walked.Ok());
  EXPECT_EQ(walked.Value().bytes, 400);
  EXPECT_EQ(walked.Value().files, 1);
}

// The rights asked are those of the upload it stands for: "upload" to make a file, "overwrite"
// to replace one; a refusal leaves no hidden file.
TEST(AtomicUpload, RightsAreThoseOfTheUpload) {
  TempDir dir;
  fs::create_directory(dir / "in");
  WriteFile(dir / "in/old", "old");
  Result<Permissions> rights = Permissions::Parse({{"/", {"*"}}, {"/in", {"upload", "list"}}});
  ASSERT_TRUE(rights.Ok()) << rights.Error().Message();
  RawSession s({RootDirectory(dir.path()), WithAtomicUploads(), WithPermissions(rights.Value())});
  const std::string h = s.Open(dir / "in/new", kCreate);
  EXPECT_EQ(Write(s, h, 0, "dropped").Code(), kFxOk);
  EXPECT_EQ(Close(s, h).Code(), kFxOk);
  EXPECT_EQ(Content(dir / "in/new"), "dropped");
  Reply refused = s.Call(kFxpOpen, Body().U32(kId).Str(dir / "in/old").U32(kCreate).U32(0));
  EXPECT_EQ(refused.Code(), kFxPermissionDenied);
  EXPECT_EQ(Content(dir / "in/old"), "old");
  EXPECT_TRUE(Hidden(dir / "in").empty());
}

void Age(const std::string& path, int seconds) {
  const timespec then[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), then, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A leftover is an upload's hidden file that no process holds locked and that nothing wrote for
// a minute; the walk follows no link out of the root.
TEST(AtomicUpload, LeftoversOfAStoppedServerAreRemovedAndLiveUploadsKept) {
  TempDir dir, outside;
  fs::create_directories(dir / "a/b");
  const std::string leftover = ".f.corvane-upload.0123456789abcdef";
  WriteFile(dir / leftover, "x");
  WriteFile(dir / ("a/b/" + leftover), "x");
  WriteFile(dir / "a/.fresh.corvane-upload.0123456789abcdef", "x");
  WriteFile(dir / "a/.locked.corvane-upload.0123456789abcdef", "x");
  WriteFile(dir / "a/.plain.corvane-upload.notrandom", "x");
  WriteFile(outside / leftover, "x");
  fs::create_directory_symlink(outside.path(), dir / "out");
  for (const std::string& p : {dir / leftover, dir / ("a/b/" + leftover), dir / "a/.locked.corvane-upload.0123456789abcdef",
                            dir / "a/.plain.corvane-upload.notrandom", outside / leftover}) {
    Age(p, 120);
  }
  const int held = open((dir / "a/.locked.corvane-upload.0123456789abcdef").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(RemoveLeftoverUploads(dir.path()), 2u);
  close(held);
  EXPECT_FALSE(fs::exists(dir / leftover));
  EXPECT_FALSE(fs::exists(dir / ("a/b/" + leftover)));
  for (const std::string& kept : {dir / "a/.fresh.corvane-upload.0123456789abcdef",
                               dir / "a/.locked.corvane-upload.0123456789abcdef",
                               dir / "a/.plain.corvane-upload.notrandom", outside / leftover}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

// An upload in progress holds its lock: a sweep meanwhile (another server's first login) leaves
// it, however old its last write.
TEST(AtomicUpload, ASweepLeavesAnUploadInProgress) {
  TempDir dir;
  RawSession s({RootDirectory(dir.path()), WithAtomicUploads()});
  const std::string h = s.Open(dir / "f", kCreate);
  EXPECT_EQ(Write(s, h, 0, "slow").Code(), kFxOk);
  const std::vector<std::string> hidden = Hidden(dir.path());
  ASSERT_EQ(hidden.size(), 1u);
  Age(dir / hidden[0], 3600);
  EXPECT_EQ(RemoveLeftoverUploads(dir.path()), 0u);
  EXPECT_EQ(Close(s, h).Code(), kFxOk);
  EXPECT_EQ(Content(dir / "f"), "slow");
}

}  // namespace
}  // namespace corvane::sftp
