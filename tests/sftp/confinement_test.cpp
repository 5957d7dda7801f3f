// Root-directory confinement, seen from the client: root replies, refusals and what executes.
#include <fcntl.h>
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

// Sends hand-built packets to a server confined to one folder, then checks both the reply and what
// is left on disk. The tests open a RawSession with the root as its option, send requests through
// Call and hand the replies to ExpectName or ExpectRefusal, which fix the exact reply expected.
// One fixture lays out a root with a sibling beside it, and a second, built on the first, adds
// symbolic links that lead out of the root or back into it. The closing tests need no such tree
// and vary the root option itself. Requests carry this one id, which ExpectName expects back.
constexpr uint32_t kId = 11;

// Gives the option list a RawSession is built from. A session made without any option is not
// confined, which the two tests of an unconfined server rely on.
std::vector<ServerOption> Root(const std::string& root) { return {RootDirectory(root)}; }

// A NAME reply with the one entry name (as name and long name).
void ExpectName(const Reply& r, const std::string& name, const std::string& what) {
  // A failed ASSERT leaves only this helper: the lines below, which read the body as a NAME reply,
  // are skipped, while the calling test goes on. For a STATUS reply the server's message is added
  // to the failure text.
  ASSERT_EQ(r.type, kFxpName) << what << (r.type == kFxpStatus ? ": " + r.Message() : "");
  EXPECT_EQ(r.Id(), kId) << what;
  // The whole list is compared, so a second entry fails as well as a wrong name.
  EXPECT_EQ(r.Names(), (std::vector<std::pair<std::string, std::string>>{{name, name}})) << what;
  EXPECT_EQ(r.body.back(), 0) << what;  // the empty attribute block ends the entry
}

// A refusal has one fixed form whatever was asked: the code and a text that names neither the
// operation nor the path. That sets it apart from an ordinary error inside the root, whose message
// reads like "open <path>: no such file or directory".
void ExpectRefusal(const Reply& r, const std::string& what) {
  ASSERT_EQ(r.type, kFxpStatus) << what;
  EXPECT_EQ(r.Code(), kFxPermissionDenied) << what;
  EXPECT_EQ(r.Message(), "operation not permitted") << what;
}

// Makes a fresh tree for each test, since gtest builds a new fixture object every time. A failed
// ASSERT in SetUp keeps the test body from running on a half-made tree.
class SftpConfined : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    // The sibling's name begins with the root's name: as plain text ".../uu" starts with ".../u".
    // A check that compared prefixes without minding the "/" after them would take the sibling for
    // a folder inside.
    ASSERT_EQ(mkdir((parent_ / "uu").c_str(), 0755), 0);
    // ARemovedRootRefusesUntilItIsBack has to empty the root before RMDIR can remove it, so a file
    // added to the root here must be unlinked there too.
    WriteFile(root_ + "/a", "A");
    WriteFile(root_ + "/a..b", "hidden");
    WriteFile(parent_ / "uu/x", "sibling");
  }

  TempDir parent_;
  // Built from parent_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  const std::string root_ = parent_ / "u";
};

// These two requests answer with a name, and for a path outside that name is the root's instead of
// a refusal. READLINK of /proc/self/exe therefore does not tell where the running program lies.
TEST_F(SftpConfined, RealpathAndReadlinkOutsideGetTheRootReply) {
  RawSession s(Root(root_));
  // The bare ".." is taken from the root, so it names the same folder above as root_ + "/.." does.
  const std::pair<uint8_t, std::string> requests[] = {
      {kFxpRealpath, root_ + "/.."}, {kFxpRealpath, ".."},         {kFxpRealpath, "/"},
      {kFxpRealpath, "/etc"},        {kFxpRealpath, parent_ / "uu"}, {kFxpReadlink, "/proc/self/exe"},
  };
  for (const auto& [type, path] : requests) {
    ExpectName(s.Call(type, Body().U32(kId).Str(path)), root_, std::string(PacketTypeName(type)) + " " + path);
  }
}

// Clients that STAT each folder from "/" down to their target see folders above the root, each
// with the root's own attributes; nothing else about them is served.
TEST_F(SftpConfined, FoldersAboveTheRootStatAsTheRoot) {
  // Sets a mode and times that the folders above are not expected to share, so that equal replies
  // below show the root's attributes and not those of the folder asked about.
  ASSERT_EQ(chmod(root_.c_str(), 0750), 0);
  const timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, root_.c_str(), times, 0), 0);
  RawSession s(Root(root_));
  const Reply root = s.Call(kFxpStat, Body().U32(kId).Str(root_));
  ASSERT_EQ(root.type, kFxpAttrs);
  // 040000 marks a directory and 0750 is the mode set above.
  EXPECT_EQ(root.Permissions(), 040750u);
  // The same few folders in several spellings: a trailing ".", a trailing slash after "..", a
  // relative path, and "/../..", which cannot climb past "/" and so is "/" itself.
  const std::string above[] = {"/", parent_.path(), parent_ / ".", "..", root_ + "/../", "/../.."};
  for (uint8_t type : {kFxpStat, kFxpLstat}) {
    for (const std::string& path : above) {
      const Reply r = s.Call(type, Body().U32(kId).Str(path));
      EXPECT_EQ(r.type, kFxpAttrs) << PacketTypeName(type) << " " << path;
      // The bodies hold the id and the attributes. As the requests share one id, comparing whole
      // bodies covers every attribute sent, not just the permissions.
      EXPECT_EQ(r.body, root.body) << PacketTypeName(type) << " " << path;
    }
  }
  // The exception is for STAT and LSTAT alone: listing, changing and statvfs of the same folders
  // are refused, and REALPATH still gives the root.
  for (const std::string& path : {std::string("/"), parent_.path()}) {
    ExpectRefusal(s.Call(kFxpOpendir, Body().U32(kId).Str(path)), "OPENDIR " + path);
    ExpectRefusal(s.Call(kFxpSetstat, Body().U32(kId).Str(path).U32(kAttrPermissions).U32(0777)), "SETSTAT " + path);
    ExpectRefusal(s.Call(kFxpExtended, Body().U32(kId).Str("statvfs@openssh.com").Str(path)), "statvfs " + path);
    ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str(path)), root_, "REALPATH " + path);
  }
}

TEST_F(SftpConfined, OtherRequestsOutsideAreRefusedAndTheSessionGoesOn) {
  RawSession s(Root(root_));
  // The sibling folder lies beside the root and not above it, so its STAT is refused, where a STAT
  // of the shared parent would be answered with the root's attributes.
  const std::pair<uint8_t, std::string> requests[] = {
      {kFxpStat, "/etc/passwd"}, {kFxpStat, parent_ / "uu"},  {kFxpStat, parent_ / "uu/x"},
      {kFxpStat, "../uu/x"},     {kFxpLstat, parent_ / "uu"}, {kFxpOpendir, "/"},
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
  // A request for a path inside, sent on the same session after all the refusals, must still be
  // served.
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(root_ + "/a")).type, kFxpAttrs);
}

TEST_F(SftpConfined, RelativePathsAreTakenFromTheRoot) {
  RawSession s(Root(root_));
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str(".")), root_, "REALPATH .");
  // Neither docs nor x nor b exists in the root. REALPATH answers all the same, by working on the
  // text: "x/../b" drops x and becomes b under the root.
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str("docs")), root_ + "/docs", "REALPATH docs");
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str("x/../b")), root_ + "/b", "REALPATH x/../b");
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(".")).type, kFxpAttrs);
  EXPECT_EQ(s.Call(kFxpLstat, Body().U32(kId).Str("a")).type, kFxpAttrs);
  ASSERT_EQ(s.Call(kFxpMkdir, Body().U32(kId).Str("sub").U32(0)).Code(), kFxOk);
  // Both names of a RENAME are taken from the root, the new one too, and not from the folder of
  // the old one.
  ASSERT_EQ(s.Call(kFxpRename, Body().U32(kId).Str("a").Str("sub/a")).Code(), kFxOk);
  EXPECT_EQ(ReadFile(root_ + "/sub/a"), "A");

  // A relative link target is relative to the link's folder, checked from there, and stored
  // as it was given: it reads back so, and still leads to its file once the tree is moved.
  ASSERT_EQ(s.Call(kFxpSymlink, Body().U32(kId).Str("a").Str("sub/l")).Code(), kFxOk);
  // The target comes first and the link second. Seen from the link's folder sub, "../sub/./a" goes
  // up to the root and down again to sub/a, so it stays inside and is accepted.
  ASSERT_EQ(s.Call(kFxpSymlink, Body().U32(kId).Str("../sub/./a").Str("sub/up")).Code(), kFxOk);
  EXPECT_EQ(std::filesystem::read_symlink(root_ + "/sub/l"), "a");
  EXPECT_EQ(std::filesystem::read_symlink(root_ + "/sub/up"), "../sub/./a");
  ExpectName(s.Call(kFxpReadlink, Body().U32(kId).Str("sub/l")), "a", "READLINK sub/l");
  EXPECT_EQ(ReadFile(root_ + "/sub/l"), "A");
  // The link l holds just "a", so it finds the file beside it under the folder's new name. The
  // other link, up, spells out "sub" and is therefore not read while the folder is called moved.
  ASSERT_EQ(s.Call(kFxpRename, Body().U32(kId).Str("sub").Str("moved")).Code(), kFxOk);
  EXPECT_EQ(ReadFile(root_ + "/moved/l"), "A");
  ASSERT_EQ(s.Call(kFxpRename, Body().U32(kId).Str("moved").Str("sub")).Code(), kFxOk);
  // Counted from sub, the first ".." reaches the root and the second its parent, so the target is
  // the sibling's file. Counted from the root, one ".." would already be too many; the refusal
  // must hold either way.
  ExpectRefusal(s.Call(kFxpSymlink, Body().U32(kId).Str("../../uu/x").Str("sub/out")), "target above the root");
  EXPECT_FALSE(std::filesystem::is_symlink(root_ + "/sub/out"));
}

// Only a path component that is exactly ".." goes up. Names that merely contain two dots, such as
// a..b, ..dir and report..pdf, must work in every request, so searching the text for ".." would be
// too strict.
TEST_F(SftpConfined, NamesWithTwoDotsAreOrdinaryNames) {
  RawSession s(Root(root_));
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(root_ + "/a..b")).type, kFxpAttrs);
  const std::string h = s.Call(kFxpOpen, Body().U32(kId).Str("a..b").U32(kOpenRead).U32(0)).Handle();
  ASSERT_FALSE(h.empty());
  // A read that asks for 100 bytes returns the 6 that the file has.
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
  // The doubled slash and the "." drop out, so the path is the root's file a.
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(root_ + "//./a")).type, kFxpAttrs);
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(root_)).type, kFxpAttrs);
  Reply vfs = s.Call(kFxpExtended, Body().U32(kId).Str("statvfs@openssh.com").Str(root_));
  EXPECT_EQ(vfs.type, kFxpExtendedReply);

  // A link to the root, followed by "..": the path text stays inside, so it executes there.
  ASSERT_EQ(s.Call(kFxpSymlink, Body().U32(kId).Str(root_).Str(root_ + "/l")).Code(), kFxOk);
  // Cleaning the text first turns "/l/../etc/passwd" into "/etc/passwd" under the root, and l is
  // never followed. Had the system resolved the path as sent, l would lead to the root and ".."
  // from there to its parent, outside.
  Reply open = s.Call(kFxpOpen, Body().U32(kId).Str(root_ + "/l/../etc/passwd").U32(kOpenRead).U32(0));
  ASSERT_EQ(open.type, kFxpStatus);
  EXPECT_EQ(open.Code(), kFxNoSuchFile);
  // The message carries the cleaned path, which shows that this is the path that was opened.
  EXPECT_EQ(open.Message(), "open " + root_ + "/etc/passwd: no such file or directory");
}

// One path outside is enough for a refusal, whether it is the first or the second, and even though
// the other one lies inside.
TEST_F(SftpConfined, TwoPathRequestsOutsideAreRefused) {
  RawSession s(Root(root_));
  ExpectRefusal(s.Call(kFxpRename, Body().U32(kId).Str(root_ + "/a").Str("/tmp/a")), "RENAME out");
  ExpectRefusal(s.Call(kFxpRename, Body().U32(kId).Str(parent_ / "uu/x").Str(root_ + "/x")), "RENAME in");
  ExpectRefusal(s.Call(kFxpExtended, Body().U32(kId).Str("posix-rename@openssh.com").Str(root_ + "/a").Str("/etc/a")),
                "posix-rename");
  // The link would lie directly in the root, so "../x" means x in the root's parent.
  ExpectRefusal(s.Call(kFxpSymlink, Body().U32(kId).Str("../x").Str(root_ + "/rel")), "relative target");
  ExpectRefusal(s.Call(kFxpSymlink, Body().U32(kId).Str("/etc").Str(root_ + "/etc")), "target outside");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/a"));

  // Later requests keep flowing, and inside paths work, a symlink target stored cleaned.
  ASSERT_EQ(s.Call(kFxpSymlink, Body().U32(kId).Str(root_ + "/x/..").Str(root_ + "/y")).Code(), kFxOk);
  // An absolute target is stored cleaned, so "/x/.." under the root is kept as the root itself.
  // Relative targets are stored just as they were given, as RelativePathsAreTakenFromTheRoot
  // checks.
  EXPECT_EQ(std::filesystem::read_symlink(root_ + "/y"), root_);
  ASSERT_EQ(s.Call(kFxpRename, Body().U32(kId).Str(root_ + "/a").Str(root_ + "/b")).Code(), kFxOk);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/b"));
}

TEST_F(SftpConfined, ARemovedRootRefusesUntilItIsBack) {
  // RMDIR takes only an empty folder, so the files made by SetUp have to go first.
  ASSERT_EQ(unlink((root_ + "/a").c_str()), 0);
  ASSERT_EQ(unlink((root_ + "/a..b").c_str()), 0);
  RawSession s(Root(root_));
  WriteFile(parent_ / "keep", "k");
  // Creates a file and removes it again through the session, so that the root is known to be in
  // working use before it disappears.
  const std::string h = s.Call(kFxpOpen, Body().U32(kId).Str(root_ + "/f").U32(kOpenWrite | kOpenCreat).U32(0)).Handle();
  ASSERT_EQ(s.Call(kFxpClose, Body().U32(kId).Str(h)).Code(), kFxOk);
  ASSERT_EQ(s.Call(kFxpRemove, Body().U32(kId).Str(root_ + "/f")).Code(), kFxOk);
  ASSERT_EQ(s.Call(kFxpRmdir, Body().U32(kId).Str(root_)).Code(), kFxOk);  // the root is inside itself

  ExpectRefusal(s.Call(kFxpStat, Body().U32(kId).Str(root_)), "STAT of the removed root");
  // REALPATH otherwise answers with the root's name even for paths outside. With no root there it
  // is refused like any other request.
  ExpectRefusal(s.Call(kFxpRealpath, Body().U32(kId).Str(".")), "REALPATH .");
  // INIT carries a version number and no path, so the missing root does not concern it. The answer
  // also shows that the session is still alive.
  EXPECT_EQ(s.Call(kFxpInit, Body().U32(3)).type, kFxpVersion);

  // The new folder only shares its name with the removed one. The session opened before the
  // removal accepts it, so the root's absence must not be remembered.
  ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str(".")), root_, "REALPATH . after re-creation");
}

// Links placed in the root by someone else (a local user, an administrator), not through SFTP.
class SftpPlacedLinks : public SftpConfined {
 protected:
  // The tree of the base class comes first, because the links and folders below are placed in it.
  void SetUp() override {
    SftpConfined::SetUp();
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
    WriteFile(root_ + "/sub/f", "F");
    ASSERT_EQ(mkdir((parent_ / "uu/d").c_str(), 0755), 0);
    // Fixes the mode whatever the umask, so that a test can later tell that no SETSTAT reached
    // this file.
    ASSERT_EQ(chmod((parent_ / "uu/x").c_str(), 0644), 0);
    // Pairs of target and link, in the order symlink() takes them. The two dangling links point to
    // files not yet there, one outside and one inside, because an open that creates would make the
    // file where the link leads. The link l2 lies outside and is reached through sib.
    const std::pair<std::string, std::string> links[] = {
        {"/", root_ + "/out"},
        {parent_ / "uu", root_ + "/sib"},
        {"../uu", root_ + "/sibrel"},
        {parent_ / "uu/x", root_ + "/sibfile"},
        {parent_ / "uu/new", root_ + "/dangling"},
        {"..", root_ + "/up"},
        {"x", parent_ / "uu/l2"},
        {root_ + "/sub", root_ + "/in"},
        {root_, root_ + "/top"},
        {"sub", root_ + "/inrel"},
        {root_ + "/sub/made", root_ + "/indangling"},
    };
    for (const auto& [target, link] : links) ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  }

  // Puts the id in front of a body built without one, so the case table and the helpers below hold
  // only what follows the id.
  Reply Call(RawSession& s, uint8_t type, const std::string& body) { return s.Call(type, Body().U32(kId).Raw(body)); }
  static std::string Path(const std::string& path) { return Body().Str(path); }
  // Two paths in wire order: the old and the new name for RENAME, the target and the link for
  // SYMLINK.
  static std::string Paths(const std::string& a, const std::string& b) { return Body().Str(a).Str(b); }
};

// The text of each path here lies within the root, so cleaning it finds nothing wrong. The refusal
// has to come from where the links on the way lead.
TEST_F(SftpPlacedLinks, EveryRequestThatWouldLeaveTheRootThroughALinkIsRefused) {
  RawSession s(Root(root_));
  const std::string r = root_;
  // LSTAT, REMOVE, RMDIR, RENAME and READLINK act on the last name without following it, so their
  // cases put the link earlier in the path, as in sib/x. OPEN, OPENDIR, STAT, SETSTAT and statvfs
  // follow the last name too, so for them a link at the end must also be refused.
  const struct {
    const char* what;
    uint8_t type;
    std::string body;
  } cases[] = {
      {"OPEN through a link to a sibling", kFxpOpen, Body().Str(r + "/sib/x").U32(kOpenRead).U32(0)},
      {"OPEN through a relative link out", kFxpOpen, Body().Str(r + "/sibrel/x").U32(kOpenRead).U32(0)},
      {"OPEN of a link to a file outside", kFxpOpen, Body().Str(r + "/sibfile").U32(kOpenRead).U32(0)},
      {"OPEN through a link to /", kFxpOpen, Body().Str(r + "/out/etc/passwd").U32(kOpenRead).U32(0)},
      {"OPEN truncating a file outside", kFxpOpen, Body().Str(r + "/sibfile").U32(kOpenWrite | kOpenTrunc).U32(0)},
      {"OPEN creating outside through a dangling link", kFxpOpen,
       Body().Str(r + "/dangling").U32(kOpenWrite | kOpenCreat).U32(0)},
      {"OPEN creating with EXCL in a folder outside", kFxpOpen,
       Body().Str(r + "/sib/new").U32(kOpenWrite | kOpenCreat | kOpenExcl).U32(0)},
      {"OPENDIR of a link to /", kFxpOpendir, Path(r + "/out")},
      {"OPENDIR of a link to a sibling", kFxpOpendir, Path(r + "/sib")},
      {"OPENDIR of a link to ..", kFxpOpendir, Path(r + "/up")},
      {"STAT of a link to /", kFxpStat, Path(r + "/out")},
      {"STAT of a link to a file outside", kFxpStat, Path(r + "/sibfile")},
      {"STAT through a link", kFxpStat, Path(r + "/sib/x")},
      {"STAT of a link to ..", kFxpStat, Path(r + "/up")},
      {"LSTAT through a link", kFxpLstat, Path(r + "/sib/x")},
      {"SETSTAT of a link to a file outside", kFxpSetstat, Body().Str(r + "/sibfile").U32(kAttrPermissions).U32(0600)},
      {"SETSTAT through a link", kFxpSetstat, Body().Str(r + "/sib/x").U32(kAttrSize).U64(0)},
      {"REMOVE through a link", kFxpRemove, Path(r + "/sib/x")},
      {"RMDIR through a link", kFxpRmdir, Path(r + "/sib/d")},
      {"MKDIR through a link", kFxpMkdir, Body().Str(r + "/sib/newdir").U32(0)},
      {"RENAME from outside", kFxpRename, Paths(r + "/sib/x", r + "/x")},
      {"RENAME to outside", kFxpRename, Paths(r + "/a", r + "/sib/a")},
      {"posix-rename from outside", kFxpExtended, Body().Str(kExtPosixRename).Str(r + "/sib/x").Str(r + "/x")},
      {"SYMLINK made outside", kFxpSymlink, Paths(r + "/a", r + "/sib/l")},
      {"READLINK of a link outside", kFxpReadlink, Path(r + "/sib/l2")},
      {"statvfs of a link to /", kFxpExtended, Body().Str(kExtStatVfs).Str(r + "/out")},
  };
  for (const auto& c : cases) ExpectRefusal(Call(s, c.type, c.body), c.what);

  // Nothing outside changed.
  EXPECT_EQ(ReadFile(parent_ / "uu/x"), "sibling");
  struct stat st {};
  ASSERT_EQ(stat((parent_ / "uu/x").c_str(), &st), 0);
  // The mask drops the file type bits. A SETSTAT that got through would have left 0600.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // What the requests would have made outside: new by OPEN, newdir by MKDIR, a by RENAME and l by
  // SYMLINK.
  for (const char* name : {"new", "newdir", "a", "l"}) {
    EXPECT_FALSE(std::filesystem::exists(parent_ / ("uu/" + std::string(name)))) << name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(parent_ / "uu/d"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/a"));
  // The two renames from outside would have brought the sibling's file in under this name.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/x"));
}

TEST_F(SftpPlacedLinks, LinksThemselvesAndLinksThatStayInsideWork) {
  RawSession s(Root(root_));
  const std::string r = root_;
  // Requests on a link itself, not on what it leads to.
  EXPECT_EQ(Call(s, kFxpLstat, Path(r + "/out")).Permissions(), 0120777u);
  // The link itself lies inside, so its text is told although it names a folder outside.
  ExpectName(Call(s, kFxpReadlink, Path(r + "/out")), "/", "READLINK of a link to /");
  ASSERT_EQ(Call(s, kFxpRename, Paths(r + "/out", r + "/out2")).Code(), kFxOk);
  // Removes the link and not the file it leads to, which the read of the sibling's file below
  // confirms.
  ASSERT_EQ(Call(s, kFxpRemove, Path(r + "/sibfile")).Code(), kFxOk);
  EXPECT_FALSE(std::filesystem::is_symlink(r + "/sibfile"));
  EXPECT_EQ(ReadFile(parent_ / "uu/x"), "sibling");

  // Links to the root itself, and links, absolute and relative, to a folder inside.
  EXPECT_EQ(Call(s, kFxpStat, Path(r + "/top")).type, kFxpAttrs);
  EXPECT_EQ(Call(s, kFxpOpendir, Path(r + "/top")).type, kFxpHandle);
  // An absolute link, a relative link, and a real folder reached through a link to the root: all
  // three end in sub and must behave alike.
  for (const std::string& link : {r + "/in", r + "/inrel", r + "/top/sub"}) {
    const std::string h = Call(s, kFxpOpen, Body().Str(link + "/f").U32(kOpenRead).U32(0)).Handle();
    ASSERT_FALSE(h.empty()) << link;
    EXPECT_EQ(s.Call(kFxpRead, Body().U32(kId).Str(h).U64(0).U32(10)).Data(), "F") << link;
    EXPECT_EQ(Call(s, kFxpStat, Path(link)).type, kFxpAttrs) << link;
    EXPECT_EQ(Call(s, kFxpLstat, Path(link + "/f")).type, kFxpAttrs) << link;
    EXPECT_EQ(Call(s, kFxpOpendir, Path(link)).type, kFxpHandle) << link;
    EXPECT_EQ(Call(s, kFxpExtended, Body().Str(kExtStatVfs).Str(link)).type, kFxpExtendedReply) << link;
  }
  ASSERT_EQ(Call(s, kFxpMkdir, Body().Str(r + "/in/newdir").U32(0)).Code(), kFxOk);
  EXPECT_TRUE(std::filesystem::is_directory(r + "/sub/newdir"));
  ASSERT_EQ(Call(s, kFxpSetstat, Body().Str(r + "/inrel/f").U32(kAttrPermissions).U32(0600)).Code(), kFxOk);
  // Both links lead to sub, so this renames f to g within one folder. It has to follow the loop
  // above, which opens f through each link.
  ASSERT_EQ(Call(s, kFxpRename, Paths(r + "/in/f", r + "/inrel/g")).Code(), kFxOk);
  EXPECT_EQ(ReadFile(r + "/sub/g"), "F");
  // The link leads to a missing name inside the root, so creating through it is allowed and makes
  // sub/made. The same request through the link named dangling is refused.
  ASSERT_EQ(Call(s, kFxpOpen, Body().Str(r + "/indangling").U32(kOpenWrite | kOpenCreat).U32(0)).type, kFxpHandle);
  EXPECT_TRUE(std::filesystem::exists(r + "/sub/made"));

  // A link made through SFTP keeps its relative target as given, and leads there.
  ASSERT_EQ(Call(s, kFxpSymlink, Paths("sub/g", "viasftp")).Code(), kFxOk);
  EXPECT_EQ(std::filesystem::read_symlink(r + "/viasftp"), "sub/g");
  const std::string h = Call(s, kFxpOpen, Body().Str(r + "/viasftp").U32(kOpenRead).U32(0)).Handle();
  EXPECT_EQ(s.Call(kFxpRead, Body().U32(kId).Str(h).U64(0).U32(10)).Data(), "F");
  ASSERT_EQ(Call(s, kFxpRemove, Path(r + "/in/g")).Code(), kFxOk);
  EXPECT_FALSE(std::filesystem::exists(r + "/sub/g"));
}

// Requests on a handle use the file opened, not the name it was opened by.
TEST_F(SftpPlacedLinks, AHandleKeepsToItsFileWhenItsNameIsSwappedForALink) {
  RawSession s(Root(root_));
  const std::string h = Call(s, kFxpOpen, Body().Str(root_ + "/a").U32(kOpenWrite).U32(0)).Handle();
  ASSERT_FALSE(h.empty());
  // The swap is made directly on disk, behind the session's back. The name a now leads outside,
  // while the opened file lives on as a.old.
  ASSERT_EQ(rename((root_ + "/a").c_str(), (root_ + "/a.old").c_str()), 0);
  ASSERT_EQ(symlink((parent_ / "uu/x").c_str(), (root_ + "/a").c_str()), 0);
  // The two values are the access time, 5, and the modification time, 6. Applied by name they
  // would land on the sibling's file.
  ASSERT_EQ(s.Call(kFxpFsetstat, Body().U32(kId).Str(h).U32(kAttrAcModTime).U32(5).U32(6)).Code(), kFxOk);
  struct stat st {};
  ASSERT_EQ(stat((parent_ / "uu/x").c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, 6);  // outside: untouched
  ASSERT_EQ(stat((root_ + "/a.old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 6);  // the file opened
}

// The root may be named through a link of its own: what counts is where it leads.
TEST_F(SftpPlacedLinks, ARootNamedThroughALinkIsTheFolderItLeadsTo) {
  const std::string named = parent_ / "named";
  ASSERT_EQ(symlink(root_.c_str(), named.c_str()), 0);
  // This link spells its target by the root's real path, which does not begin with the name the
  // server is given. Comparing it with that name as text would wrongly refuse real/f.
  ASSERT_EQ(symlink((root_ + "/sub").c_str(), (root_ + "/real").c_str()), 0);
  RawSession s(Root(named));
  EXPECT_EQ(Call(s, kFxpStat, Path(named + "/a")).type, kFxpAttrs);
  EXPECT_EQ(Call(s, kFxpStat, Path(named + "/real/f")).type, kFxpAttrs);
  EXPECT_EQ(Call(s, kFxpStat, Path(named + "/in/f")).type, kFxpAttrs);
  ExpectRefusal(Call(s, kFxpStat, Path(named + "/sib/x")), "STAT through a link to a sibling");
  ExpectRefusal(Call(s, kFxpStat, Path(named + "/up")), "STAT of a link to ..");
}

// The counterpart to the refusals above: the same links work on a server without a root, so it is
// the confinement that stops them and not a broken link.
TEST_F(SftpPlacedLinks, AnUnconfinedServerFollowsLinksWhereverTheyLead) {
  RawSession s;
  EXPECT_EQ(Call(s, kFxpStat, Path(root_ + "/sib/x")).type, kFxpAttrs);
  const std::string h = Call(s, kFxpOpen, Body().Str(root_ + "/sibfile").U32(kOpenRead).U32(0)).Handle();
  EXPECT_EQ(s.Call(kFxpRead, Body().U32(kId).Str(h).U64(0).U32(10)).Data(), "sibling");
}

TEST(SftpConfinement, EmptyRootRefusesEveryPath) {
  TempDir dir;
  RawSession s({RootDirectory("")});
  // This root is refused even for REALPATH, which with a usable root would answer with its name.
  // Having the option at all is what confines: the last test stats such a folder without it and
  // succeeds.
  ExpectRefusal(s.Call(kFxpRealpath, Body().U32(kId).Str(".")), "REALPATH .");
  ExpectRefusal(s.Call(kFxpStat, Body().U32(kId).Str(dir.path())), "STAT");
  ExpectRefusal(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "f").U32(kOpenWrite | kOpenCreat).U32(0)), "OPEN");
  ExpectRefusal(s.Call(kFxpRename, Body().U32(kId).Str(dir / "a").Str(dir / "b")), "RENAME");
  // The refused OPEN asked to create the file, so its absence shows that nothing was executed.
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  EXPECT_EQ(s.Call(kFxpInit, Body().U32(3)).type, kFxpVersion);
}

TEST(SftpConfinement, RelativeRootIsTakenFromTheWorkingDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
  // The working directory belongs to the whole process, so it is saved here and put back for the
  // tests that follow.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    RawSession s({RootDirectory("data")});
    std::filesystem::current_path(before);  // fixed when the server was made
    // By now the working directory is the old one again, so the answer dir/data shows that the
    // relative root was not looked up afresh for this request.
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
  // The first two ".." drop b and a, and the third stays at "/", which has nothing above it.
  ExpectName(s.Call(kFxpRealpath, Body().U32(kId).Str("/a/b/../../..")), "/", "REALPATH above /");
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(dir.path())).type, kFxpAttrs);
}

}  // namespace
}  // namespace corvane::sftp
