// Root-directory confinement, seen from the client: root replies, refusals and what executes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sftp/request.h"
#include "sftp_test_support.h"

namespace corvane::sftp {
namespace {

using testing::Body;
using testing::RawSession;
using testing::ReadFile;
using testing::Reply;
using testing::TempDir;
using testing::WriteFile;

constexpr uint32_t kId = 11;

std::vector<ServerOption> Root(const std::string& root) { return {RootDirectory(root)}; }

// A NAME reply with the one entry name (as name and long name).
void ExpectName(const Reply& r, const std::string& name, const std::string& what) {
  ASSERT_EQ(r.type, kFxpName) << what << (r.type == kFxpStatus ? ": " + r.Message() : "");
  EXPECT_EQ(r.Id(), kId) << what;
  EXPECT_EQ(r.Names(), (std::vector<std::pair<std::string, std::string>>{{name, name}})) << what;
  EXPECT_EQ(r.body.back(), 0) << what;  // the empty attribute block ends the entry
}

void ExpectRefusal(const Reply& r, const std::string& what) {
  ASSERT_EQ(r.type, kFxpStatus) << what;
  EXPECT_EQ(r.Code(), kFxPermissionDenied) << what;
  EXPECT_EQ(r.Message(), "operation not permitted") << what;
}

class SftpConfined : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((parent_ / "uu").c_str(), 0755), 0);
    WriteFile(root_ + "/a", "A");
    WriteFile(root_ + "/a..b", "hidden");
    WriteFile(parent_ / "uu/x", "sibling");
  }

  TempDir parent_;
  const std::string root_ = parent_ / "u";
};

TEST_F(SftpConfined, RealpathAndReadlinkOutsideGetTheRootReply) {
  RawSession s(Root(root_));
  const std::pair<uint8_t, std::string> requests[] = {
      {kFxpRealpath, root_ + "/.."}, {kFxpRealpath, ".."},         {kFxpRealpath, "/"},
      {kFxpRealpath, "/etc"},        {kFxpRealpath, parent_ / "uu"}, {kFxpReadlink, "/proc/self/exe"},
  };
  for (const auto& [type, path] : requests) {
    ExpectName(s.Call(type, Body().U32(kId).Str(path)), root_, std::string(PacketTypeName(type)) + " " + path);
  }
}

TEST_F(SftpConfined, OtherRequestsOutsideAreRefusedAndTheSessionGoesOn) {
  RawSession s(Root(root_));
  const std::pair<uint8_t, std::string> requests[] = {
      {kFxpStat, "/etc/passwd"}, {kFxpStat, parent_ / "uu"},  {kFxpStat, parent_ / "uu/x"},
      {kFxpStat, "../uu/x"},     {kFxpLstat, parent_.path()}, {kFxpOpendir, "/"},
      {kFxpRemove, "/etc/passwd"}, {kFxpRmdir, parent_ / "uu"},
  };
  for (const auto& [type, path] : requests) {
    ExpectRefusal(s.Call(type, Body().U32(kId).Str(path)), std::string(PacketTypeName(type)) + " " + path);
  }
  ExpectRefusal(s.Call(kFxpOpen, Body().U32(kId).Str("/etc/passwd").U32(kOpenRead).U32(0)), "OPEN");
  ExpectRefusal(s.Call(kFxpMkdir, Body().U32(kId).Str("/tmp/outside").U32(0)), "MKDIR");
  ExpectRefusal(s.Call(kFxpSetstat, Body().U32(kId).Str("/tmp").U32(kAttrPermissions).U32(0777)), "SETSTAT");
  ExpectRefusal(s.Call(kFxpExtended, Body().U32(kId).Str("statvfs@openssh.com").Str("/")), "statvfs /");
  EXPECT_TRUE(std::filesystem::exists(parent_ / "uu/x"));
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(root_ + "/a")).type, kFxpAttrs);
}

TEST_F(SftpConfined, RelativePathsAreTakenFromTheRoot) {
  RawSession s(Root(root_));
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str(".")), root_, "REALPATH .");
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str("docs")), root_ + "/docs", "REALPATH docs");
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str("x/../b")), root_ + "/b", "REALPATH x/../b");
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(".")).type, kFxpAttrs);
  EXPECT_EQ(s.Call(kFxpLstat, Body().U32(kId).Str("a")).type, kFxpAttrs);
  ASSERT_EQ(s.Call(kFxpMkdir, Body().U32(kId).Str("sub").U32(0)).Code(), kFxOk);
  ASSERT_EQ(s.Call(kFxpRename, Body().U32(kId).Str("a").Str("sub/a")).Code(), kFxOk);
  EXPECT_EQ(ReadFile(root_ + "/sub/a"), "A");

  // A relative link target is relative to the link's folder, and is stored as the checked
  // absolute path it names.
  ASSERT_EQ(s.Call(kFxpSymlink, Body().U32(kId).Str("a").Str("sub/l")).Code(), kFxOk);
  EXPECT_EQ(std::filesystem::read_symlink(root_ + "/sub/l"), root_ + "/sub/a");
  EXPECT_EQ(ReadFile(root_ + "/sub/l"), "A");
  ExpectRefusal(s.Call(kFxpSymlink, Body().U32(kId).Str("../../uu/x").Str("sub/out")), "target above the root");
  EXPECT_FALSE(std::filesystem::is_symlink(root_ + "/sub/out"));
}

TEST_F(SftpConfined, NamesWithTwoDotsAreOrdinaryNames) {
  RawSession s(Root(root_));
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(root_ + "/a..b")).type, kFxpAttrs);
  const std::string h = s.Call(kFxpOpen, Body().U32(kId).Str("a..b").U32(kOpenRead).U32(0)).Handle();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(s.Call(kFxpRead, Body().U32(kId).Str(h).U64(0).U32(100)).Data(), "hidden");
  ASSERT_EQ(s.Call(kFxpClose, Body().U32(kId).Str(h)).Code(), kFxOk);
  ASSERT_EQ(s.Call(kFxpMkdir, Body().U32(kId).Str(root_ + "/..dir").U32(0)).Code(), kFxOk);
  EXPECT_EQ(s.Call(kFxpOpendir, Body().U32(kId).Str(root_ + "/..dir")).type, kFxpHandle);
  ASSERT_EQ(s.Call(kFxpRename, Body().U32(kId).Str("a..b").Str("..dir/report..pdf")).Code(), kFxOk);
  ASSERT_EQ(s.Call(kFxpRemove, Body().U32(kId).Str(root_ + "/..dir/report..pdf")).Code(), kFxOk);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/..dir/report..pdf"));
}

TEST_F(SftpConfined, PathsInsideExecuteInCleanedForm) {
  RawSession s(Root(root_));
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str(root_ + "/x/../b")), root_ + "/b", "REALPATH");
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(root_ + "//./a")).type, kFxpAttrs);
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(root_)).type, kFxpAttrs);
  Reply vfs = s.Call(kFxpExtended, Body().U32(kId).Str("statvfs@openssh.com").Str(root_));
  EXPECT_EQ(vfs.type, kFxpExtendedReply);

  // A link to the root, followed by "..": the path text stays inside, so it executes there.
  ASSERT_EQ(s.Call(kFxpSymlink, Body().U32(kId).Str(root_).Str(root_ + "/l")).Code(), kFxOk);
  Reply open = s.Call(kFxpOpen, Body().U32(kId).Str(root_ + "/l/../etc/passwd").U32(kOpenRead).U32(0));
  ASSERT_EQ(open.type, kFxpStatus);
  EXPECT_EQ(open.Code(), kFxNoSuchFile);
  EXPECT_EQ(open.Message(), "open " + root_ + "/etc/passwd: no such file or directory");
}

TEST_F(SftpConfined, TwoPathRequestsOutsideAreRefused) {
  RawSession s(Root(root_));
  ExpectRefusal(s.Call(kFxpRename, Body().U32(kId).Str(root_ + "/a").Str("/tmp/a")), "RENAME out");
  ExpectRefusal(s.Call(kFxpRename, Body().U32(kId).Str(parent_ / "uu/x").Str(root_ + "/x")), "RENAME in");
  ExpectRefusal(s.Call(kFxpExtended, Body().U32(kId).Str("posix-rename@openssh.com").Str(root_ + "/a").Str("/etc/a")),
                "posix-rename");
  ExpectRefusal(s.Call(kFxpSymlink, Body().U32(kId).Str("../x").Str(root_ + "/rel")), "relative target");
  ExpectRefusal(s.Call(kFxpSymlink, Body().U32(kId).Str("/etc").Str(root_ + "/etc")), "target outside");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/a"));

  // Later requests keep flowing, and inside paths work, a symlink target stored cleaned.
  ASSERT_EQ(s.Call(kFxpSymlink, Body().U32(kId).Str(root_ + "/x/..").Str(root_ + "/y")).Code(), kFxOk);
  EXPECT_EQ(std::filesystem::read_symlink(root_ + "/y"), root_);
  ASSERT_EQ(s.Call(kFxpRename, Body().U32(kId).Str(root_ + "/a").Str(root_ + "/b")).Code(), kFxOk);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/b"));
}

TEST_F(SftpConfined, ARemovedRootRefusesUntilItIsBack) {
  ASSERT_EQ(unlink((root_ + "/a").c_str()), 0);
  ASSERT_EQ(unlink((root_ + "/a..b").c_str()), 0);
  RawSession s(Root(root_));
  WriteFile(parent_ / "keep", "k");
  const std::string h = s.Call(kFxpOpen, Body().U32(kId).Str(root_ + "/f").U32(kOpenWrite | kOpenCreat).U32(0)).Handle();
  ASSERT_EQ(s.Call(kFxpClose, Body().U32(kId).Str(h)).Code(), kFxOk);
  ASSERT_EQ(s.Call(kFxpRemove, Body().U32(kId).Str(root_ + "/f")).Code(), kFxOk);
  ASSERT_EQ(s.Call(kFxpRmdir, Body().U32(kId).Str(root_)).Code(), kFxOk);  // the root is inside itself

  ExpectRefusal(s.Call(kFxpStat, Body().U32(kId).Str(root_)), "STAT of the removed root");
  ExpectRefusal(s.Call(kFxpRealpath, Body().U32(kId).Str(".")), "REALPATH .");
  EXPECT_EQ(s.Call(kFxpInit, Body().U32(3)).type, kFxpVersion);

  ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str(".")), root_, "REALPATH . after re-creation");
}

TEST(SftpConfinement, EmptyRootRefusesEveryPath) {
  TempDir dir;
  RawSession s({RootDirectory("")});
  ExpectRefusal(s.Call(kFxpRealpath, Body().U32(kId).Str(".")), "REALPATH .");
  ExpectRefusal(s.Call(kFxpStat, Body().U32(kId).Str(dir.path())), "STAT");
  ExpectRefusal(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "f").U32(kOpenWrite | kOpenCreat).U32(0)), "OPEN");
  ExpectRefusal(s.Call(kFxpRename, Body().U32(kId).Str(dir / "a").Str(dir / "b")), "RENAME");
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  EXPECT_EQ(s.Call(kFxpInit, Body().U32(3)).type, kFxpVersion);
}

TEST(SftpConfinement, RelativeRootIsTakenFromTheWorkingDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    RawSession s({RootDirectory("data")});
    std::filesystem::current_path(before);  // fixed when the server was made
    ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str(".")), dir / "data", "REALPATH .");
    EXPECT_EQ(s.Call(kFxpMkdir, Body().U32(kId).Str(dir / "data/sub").U32(0)).Code(), kFxOk);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data/sub"));
}

TEST(SftpConfinement, UnconfinedServerUsesPathsAsGiven) {
  TempDir dir;
  RawSession s;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str(".")), cwd, "REALPATH .");
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str("/a/b/../../..")), "/", "REALPATH above /");
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(dir.path())).type, kFxpAttrs);
}

}  // namespace
}  // namespace corvane::sftp
