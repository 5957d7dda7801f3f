// The extended requests of OpenSSH's client, with raw packets: what each does, and the root and
// link checks on every path it takes.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "sftp_test_support.h"

namespace corvane::sftp {
namespace {

using testing::Body;
using testing::RawSession;
using testing::ReadFile;
using testing::Reply;
using testing::TempDir;
using testing::WriteFile;

// Sends the extended requests, each a name followed by its own fields, to a server confined to a
// root and given an account name, then checks replies and files. Ext frames such a request, and
// Open fetches the handles that fsync, fstatvfs and copy-data work on. Plain outcomes go through
// ExpectStatus and ExpectName; replies that carry figures are taken apart with a WireReader, whose
// calls must follow the order of the fields on the wire. The fixture's root holds two links that
// lead to a sibling folder, for the checks on paths.
constexpr uint32_t kId = 21;

// The sibling uu starts with the root's own name u, so a check by bare text prefix would let it
// pass. The links sib and sibfile are placed directly on disk, since the server refuses to make
// links that lead out.
class SftpExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((parent_ / "uu").c_str(), 0755), 0);
    WriteFile(parent_ / "uu/x", "sibling");
    WriteFile(root_ + "/a", "A");
    ASSERT_EQ(symlink((parent_ / "uu").c_str(), (root_ + "/sib").c_str()), 0);
    ASSERT_EQ(symlink((parent_ / "uu/x").c_str(), (root_ + "/sibfile").c_str()), 0);
  }

  // Returns a new list on each call, so a test may add options and move the list into its session.
  // The account is the name whose home the expand-path and home-directory requests accept.
  std::vector<ServerOption> Options() { return {RootDirectory(root_), WithAccount("alice")}; }
  // The fields after the name come already encoded and are appended as they are, without a length
  // of their own.
  static Reply Ext(RawSession& s, const char* name, const std::string& rest) {
    return s.Call(kFxpExtended, Body().U32(kId).Str(name).Raw(rest));
  }
  static std::string Open(RawSession& s, const std::string& path, uint32_t pflags) {
    Reply r = s.Call(kFxpOpen, Body().U32(kId).Str(path).U32(pflags).U32(0));
    // EXPECT and not ASSERT, because gtest's fatal checks work only in functions that return void.
    // After a failure the test goes on with whatever Handle gives.
    EXPECT_EQ(r.type, kFxpHandle) << path << ": " << (r.type == kFxpStatus ? r.Message() : "");
    return r.Handle();
  }
  // The ASSERT ends only this helper, so a reply of another type is not read as a status, and the
  // test continues.
  static void ExpectStatus(const Reply& r, uint32_t code, const std::string& what) {
    ASSERT_EQ(r.type, kFxpStatus) << what;
    EXPECT_EQ(r.Code(), code) << what << ": " << r.Message();
  }
  static void ExpectName(const Reply& r, const std::string& name, const std::string& what) {
    ASSERT_EQ(r.type, kFxpName) << what << (r.type == kFxpStatus ? ": " + r.Message() : "");
    EXPECT_EQ(r.Names(), (std::vector<std::pair<std::string, std::string>>{{name, name}})) << what;
  }

  TempDir parent_;
  const std::string root_ = parent_ / "u";
};

// Every new request that takes a path is refused outside the root and through a link placed
// there that leads out (expand-path, a name like REALPATH's, gets the root instead).
TEST_F(SftpExtensions, PathsOutsideTheRootAreRefused) {
  RawSession s(Options());
  const std::string r = root_;
  const std::string outside = parent_ / "uu/x";
  // For hardlink the existing file comes first and the new name second, and each of them is tried
  // outside. In the case with "..", the text begins with the root but leads to the sibling once
  // cleaned.
  const struct {
    const char* what;
    const char* name;
    std::string rest;
  } cases[] = {
      {"hardlink from outside", kExtHardlink, Body().Str(outside).Str(r + "/x")},
      {"hardlink to outside", kExtHardlink, Body().Str(r + "/a").Str(parent_ / "uu/a")},
      {"hardlink from above by ..", kExtHardlink, Body().Str(r + "/../uu/x").Str(r + "/x")},
      {"hardlink through a link to a sibling", kExtHardlink, Body().Str(r + "/sib/x").Str(r + "/x")},
      {"hardlink made through a link to a sibling", kExtHardlink, Body().Str(r + "/a").Str(r + "/sib/a")},
      {"lsetstat outside", kExtLsetstat, Body().Str(outside).U32(kAttrPermissions).U32(0600)},
      {"lsetstat through a link", kExtLsetstat, Body().Str(r + "/sib/x").U32(kAttrPermissions).U32(0600)},
      {"lsetstat of times through a link", kExtLsetstat, Body().Str(r + "/sib/x").U32(kAttrAcModTime).U32(1).U32(1)},
  };
  for (const auto& c : cases) {
    Reply reply = Ext(s, c.name, c.rest);
    ExpectStatus(reply, kFxPermissionDenied, c.what);
    EXPECT_EQ(reply.Message(), "operation not permitted") << c.what;
  }
  ExpectName(Ext(s, kExtExpandPath, Body().Str("/etc/passwd")), root_, "expand-path outside");
  // "~" stands for the root, so the two ".." lead above it, and the answer falls back to the root.
  ExpectName(Ext(s, kExtExpandPath, Body().Str("~/../..")), root_, "expand-path above ~");

  EXPECT_EQ(ReadFile(outside), "sibling");
  struct stat st {};
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  // A second hard link would have raised the count to 2, whatever name it had been given.
  EXPECT_EQ(st.st_nlink, 1u);
  // The refused requests asked for mode 0600 and, for the times, for second 1. Finding neither
  // shows that none of them took effect.
  EXPECT_NE(st.st_mode & 0777, 0600u);
  EXPECT_NE(st.st_mtime, 1);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/x"));
  EXPECT_FALSE(std::filesystem::exists(parent_ / "uu/a"));
}

TEST_F(SftpExtensions, ARemovedRootRefusesThePathRequests) {
  RawSession s(Options());
  // The folder is moved away and not deleted, after the session was made. Its files still exist
  // under the new name, yet the requests must not reach them.
  ASSERT_EQ(rename(root_.c_str(), (parent_ / "moved").c_str()), 0);
  // The lsetstat here has no attribute to change and is refused all the same. The two requests for
  // a name have no root left to answer with.
  for (const auto& [name, rest] : std::vector<std::pair<const char*, std::string>>{
           {kExtHardlink, Body().Str(root_ + "/a").Str(root_ + "/b")},
           {kExtLsetstat, Body().Str(root_ + "/a").U32(0)},
           {kExtExpandPath, Body().Str("~")},
           {kExtHomeDirectory, Body().Str("")},
       }) {
    ExpectStatus(Ext(s, name, rest), kFxPermissionDenied, name);
  }
}

TEST_F(SftpExtensions, HomeIsTheRoot) {
  RawSession s(Options());
  ExpectName(Ext(s, kExtExpandPath, Body().Str("~")), root_, "~");
  ExpectName(Ext(s, kExtExpandPath, Body().Str("~/")), root_, "~/");
  // Works on the text alone: d does not exist, and "d/.." drops out to leave x under the root.
  ExpectName(Ext(s, kExtExpandPath, Body().Str("~/d/../x")), root_ + "/x", "~/d/../x");
  ExpectName(Ext(s, kExtExpandPath, Body().Str("~alice/x")), root_ + "/x", "~alice/x");
  ExpectName(Ext(s, kExtExpandPath, Body().Str("x/y")), root_ + "/x/y", "a relative path");
  ExpectName(Ext(s, kExtExpandPath, Body().Str(root_ + "/a")), root_ + "/a", "an absolute path");
  // Only the session's own account has a home here. Another name gets a plain failure and not a
  // refusal, even root, which the host knows.
  ExpectStatus(Ext(s, kExtExpandPath, Body().Str("~bob")), kFxFailure, "~bob");
  ExpectStatus(Ext(s, kExtExpandPath, Body().Str("~root/x")), kFxFailure, "~root/x");
  ExpectName(Ext(s, kExtHomeDirectory, Body().Str("alice")), root_, "home-directory of alice");
  ExpectName(Ext(s, kExtHomeDirectory, Body().Str("")), root_, "home-directory of the empty name");
  ExpectStatus(Ext(s, kExtHomeDirectory, Body().Str("root")), kFxFailure, "home-directory of root");
}

TEST_F(SftpExtensions, LimitsAnnounceWhatTheServerChecks) {
  // The default, a value in between and the largest length accepted.
  for (uint32_t readLength : {32768u, 65536u, 261120u}) {
    std::vector<ServerOption> options = Options();
    // The first round leaves the option out, which checks that 32768 is what a server uses
    // unasked.
    if (readLength != 32768) options.push_back(WithMaxReadLength(readLength));
    RawSession s(std::move(options));
    Reply r = Ext(s, kExtLimits, "");
    ASSERT_EQ(r.type, kFxpExtendedReply);
    WireReader reader = r.Reader();
    uint32_t id = 0;
    uint64_t packet = 0, read = 0, write = 0, handles = 0;
    ASSERT_TRUE(reader.U32(id) && reader.U64(packet) && reader.U64(read) && reader.U64(write) && reader.U64(handles));
    EXPECT_EQ(id, kId);
    // The packet bound is 257 KiB, and the announced write length of 261120 is 255 KiB, which
    // leaves 2048 bytes for the rest of a packet.
    EXPECT_EQ(packet, 263168u);
    EXPECT_EQ(read, readLength);
    EXPECT_EQ(write, 261120u);
    EXPECT_EQ(handles, 1024u);

    // A READ returns as much, and a WRITE of 256 KiB, as large as the packet bound allows, works.
    WriteFile(root_ + "/big", std::string(300000, 'b'));
    const std::string h = Open(s, root_ + "/big", kOpenRead | kOpenWrite);
    // Asks for the whole file of 300000 bytes, more than any of the three lengths, so the size of
    // the answer is set by the limit and not by the file.
    Reply data = s.Call(kFxpRead, Body().U32(kId).Str(h).U64(0).U32(300000));
    EXPECT_EQ(data.Data().size(), readLength);
    // 262144 bytes are more than the announced write length, but they leave 1024 of the 263168
    // bytes of a packet for the other fields, so the request is still taken.
    ExpectStatus(s.Call(kFxpWrite, Body().U32(kId).Str(h).U64(0).Str(std::string(262144, 'w'))), kFxOk, "WRITE");
  }
  // One below the smallest and one above the largest length allowed. NewServer must report an
  // error for them and not adjust the value.
  for (uint32_t bad : {32767u, 261121u}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    FdStream stream(fds[0], fds[0], true);
    EXPECT_FALSE(NewServer(stream, WithMaxReadLength(bad)).Ok()) << bad;
    // Closes only the far end here; the other descriptor was handed to the stream.
    close(fds[1]);
  }
}

TEST_F(SftpExtensions, FsyncAndFstatvfsTakeAHandle) {
  RawSession s(Options());
  const std::string h = Open(s, root_ + "/a", kOpenRead | kOpenWrite);
  ExpectStatus(Ext(s, kExtFsync, Body().Str(h)), kFxOk, "fsync");
  // No handle of this name was given out in the session.
  ExpectStatus(Ext(s, kExtFsync, Body().Str("99")), kFxFailure, "fsync of an unknown handle");
  Reply byHandle = Ext(s, kExtFstatVfs, Body().Str(h));
  // Both requests use the same id, so the replies can be compared byte by byte: 4 bytes of id and
  // three figures of 8 bytes each make the 28 compared below.
  Reply byPath = Ext(s, kExtStatVfs, Body().Str(root_ + "/a"));
  ASSERT_EQ(byHandle.type, kFxpExtendedReply);
  struct statfs fs {};
  ASSERT_EQ(statfs(root_.c_str(), &fs), 0);
  WireReader r = byHandle.Reader();
  uint32_t id = 0;
  uint64_t bsize = 0, frsize = 0, blocks = 0;
  ASSERT_TRUE(r.U32(id) && r.U64(bsize) && r.U64(frsize) && r.U64(blocks));
  EXPECT_EQ(blocks, fs.f_blocks);
  EXPECT_EQ(bsize, static_cast<uint64_t>(fs.f_bsize));
  // The same figures as statvfs of its path, but the free counts, which may move meanwhile.
  EXPECT_TRUE(std::equal(byHandle.body.begin(), byHandle.body.begin() + 28, byPath.body.begin()));
  ExpectStatus(Ext(s, kExtFstatVfs, Body().Str("99")), kFxFailure, "fstatvfs of an unknown handle");
}

TEST_F(SftpExtensions, HardlinkMakesASecondNameAndReplacesNothing) {
  RawSession s(Options());
  WriteFile(root_ + "/b", "B");
  ExpectStatus(Ext(s, kExtHardlink, Body().Str(root_ + "/a").Str(root_ + "/a2")), kFxOk, "hardlink");
  struct stat a {}, a2 {};
  ASSERT_EQ(stat((root_ + "/a").c_str(), &a), 0);
  ASSERT_EQ(stat((root_ + "/a2").c_str(), &a2), 0);
  // The same inode under both names, and a link count of 2, tell a hard link from a copy.
  EXPECT_EQ(a.st_ino, a2.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  // Unlike a rename that replaces its target, this must fail and leave b with its old content.
  Reply exists = Ext(s, kExtHardlink, Body().Str(root_ + "/a").Str(root_ + "/b"));
  ExpectStatus(exists, kFxFailure, "hardlink onto an existing file");
  EXPECT_EQ(exists.Message(), "link " + root_ + "/a " + root_ + "/b: file exists");
  EXPECT_EQ(ReadFile(root_ + "/b"), "B");
  // Relative paths are taken from the root, as for RENAME.
  ExpectStatus(Ext(s, kExtHardlink, Body().Str("a").Str("a3")), kFxOk, "relative hardlink");
  EXPECT_EQ(ReadFile(root_ + "/a3"), "A");
}

TEST_F(SftpExtensions, LsetstatChangesTheLinkNotItsTarget) {
  RawSession s(Options());
  ASSERT_EQ(symlink("a", (root_ + "/l").c_str()), 0);
  // The access time comes first and the modification time second, so 2000 is the value looked for
  // below.
  ExpectStatus(Ext(s, kExtLsetstat, Body().Str(root_ + "/l").U32(kAttrAcModTime).U32(1000).U32(2000)), kFxOk,
               "times of a link");
  struct stat link {}, target {};
  // lstat looks at the link itself, while the stat on the next line reads the file a.
  ASSERT_EQ(lstat((root_ + "/l").c_str(), &link), 0);
  ASSERT_EQ(stat((root_ + "/a").c_str(), &target), 0);
  EXPECT_EQ(link.st_mtime, 2000);
  EXPECT_NE(target.st_mtime, 2000);
  // Linux keeps no mode of a link, nor a size.
  Reply mode = Ext(s, kExtLsetstat, Body().Str(root_ + "/l").U32(kAttrPermissions).U32(0600));
  ExpectStatus(mode, kFxFailure, "mode of a link");
  // rfind with position 0 can match only at the start, so this tests a prefix. The reason after it
  // is the system's own text and is left open.
  EXPECT_EQ(mode.Message().rfind("chmod " + root_ + "/l: ", 0), 0u) << mode.Message();
  ExpectStatus(Ext(s, kExtLsetstat, Body().Str(root_ + "/l").U32(kAttrSize).U64(0)), kFxFailure, "size of a link");
  // Had the size request followed the link, a would now be empty.
  EXPECT_EQ(ReadFile(root_ + "/a"), "A");
  // A link placed in the root that leads out may itself be changed: nothing outside is.
  ExpectStatus(Ext(s, kExtLsetstat, Body().Str(root_ + "/sibfile").U32(kAttrAcModTime).U32(1).U32(1)), kFxOk,
               "times of a link that leads out");
  struct stat outside {};
  ASSERT_EQ(stat((parent_ / "uu/x").c_str(), &outside), 0);
  EXPECT_NE(outside.st_mtime, 1);
  // A file that is no link is changed as by SETSTAT.
  ExpectStatus(Ext(s, kExtLsetstat, Body().Str(root_ + "/a").U32(kAttrPermissions | kAttrSize).U64(0).U32(0640)),
               kFxOk, "size and mode of a file");
  // One request carried both changes. On the wire the size, 64 bits wide, comes before the mode,
  // in whatever order the flags were combined.
  ASSERT_EQ(stat((root_ + "/a").c_str(), &target), 0);
  EXPECT_EQ(target.st_size, 0);
  EXPECT_EQ(target.st_mode & 0777, 0640u);
  // A missing name inside the root is an ordinary error, with its own code, and not a refusal.
  ExpectStatus(Ext(s, kExtLsetstat, Body().Str(root_ + "/none").U32(kAttrPermissions).U32(0600)), kFxNoSuchFile,
               "a name not there");
}

TEST_F(SftpExtensions, UsersAndGroupsByIdAsTheHostKnowsThem) {
  RawSession s(Options());
  // An id that no user or group of the host is expected to have.
  const uint32_t unknown = 3999999999u;
  // Each list is a string that itself holds 32-bit ids, users first and groups second. The groups
  // are asked in the opposite order, which shows that each answer stands at the place of its id.
  Reply r = Ext(s, kExtUsersGroupsById, Body().Str(Body().U32(0).U32(unknown)).Str(Body().U32(unknown).U32(0)));
  ASSERT_EQ(r.type, kFxpExtendedReply);
  WireReader reader = r.Reader();
  uint32_t id = 0;
  std::string users, groups;
  ASSERT_TRUE(reader.U32(id) && reader.String(users) && reader.String(groups));
  // An unknown id keeps its place in the reply. Leaving it out would shift the names that follow
  // and pair them with the wrong ids.
  EXPECT_EQ(users, std::string(Body().Str("root").Str("")));
  EXPECT_EQ(groups, std::string(Body().Str("").Str("root")));
}

// copy-data: the bytes asked for, whatever the size, in slices; one handle may copy onto itself
// where the ranges do not overlap.
TEST_F(SftpExtensions, CopyDataCopiesBetweenHandles) {
  RawSession s(Options());
  std::string data(9 << 20, '\0');  // more than two slices
  // A fixed seed gives the same bytes on every run, and random bytes make a slice that is lost,
  // repeated or misplaced show up.
  std::mt19937 gen(5);
  for (char& c : data) c = static_cast<char>(gen());
  WriteFile(root_ + "/src", data);
  const std::string in = Open(s, root_ + "/src", kOpenRead);
  const std::string out = Open(s, root_ + "/dst", kOpenWrite | kOpenCreat);
  // The parameters follow the order of the fields on the wire: source handle, offset and length,
  // then target handle and offset.
  auto copy = [&](const std::string& from, uint64_t offset, uint64_t length, const std::string& to, uint64_t at) {
    return Ext(s, kExtCopyData, Body().Str(from).U64(offset).U64(length).Str(to).U64(at));
  };
  // A length of 0 means everything up to the end of the source.
  ExpectStatus(copy(in, 0, 0, out, 0), kFxOk, "the whole file");
  // Compared inside EXPECT_TRUE, so that a mismatch does not print 9 MiB of random bytes twice.
  EXPECT_TRUE(ReadFile(root_ + "/dst") == data);
  ExpectStatus(copy(in, 100, 50, out, 0), kFxOk, "a part");
  // Bytes 100 to 149 of the source replace the first 50, and the 10 after them are still the old
  // ones: copying a part does not cut the target short.
  EXPECT_TRUE(ReadFile(root_ + "/dst").substr(0, 60) == data.substr(100, 50) + data.substr(50, 10));
  // Only 10 bytes are left from this offset. Reaching the end before the 1000 asked for counts as
  // success.
  ExpectStatus(copy(in, data.size() - 10, 1000, out, 0), kFxOk, "past the end");

  const std::string both = Open(s, root_ + "/dst", kOpenRead | kOpenWrite);
  // Bytes 0 to 99 would go to 50 to 149, so 50 to 99 would be both read and written.
  ExpectStatus(copy(both, 0, 100, both, 50), kFxFailure, "overlapping ranges of one handle");
  // Length 0 runs to the end of the file, so a target at 10 lies within the source range.
  ExpectStatus(copy(both, 0, 0, both, 10), kFxFailure, "to the end, onto itself");
  // The earlier copies have changed the start of dst, so its present content, and no longer data,
  // is what the next copy has to repeat.
  const std::string before = ReadFile(root_ + "/dst");
  // The target begins right where the file ends, so the ranges only touch at most and the file
  // grows by 100 bytes.
  ExpectStatus(copy(both, 0, 100, both, data.size()), kFxOk, "apart, on one handle");
  std::string now = ReadFile(root_ + "/dst");
  ASSERT_EQ(now.size(), data.size() + 100);
  EXPECT_TRUE(now.substr(data.size()) == before.substr(0, 100));
  ExpectStatus(copy(in, 0, 100, both, 50), kFxOk, "two handles of one file");
  now = ReadFile(root_ + "/dst");
  EXPECT_TRUE(now.substr(50, 100) == data.substr(0, 100));

  // To a file opened to append, the bytes go to its end.
  WriteFile(root_ + "/log", "start");
  const std::string log = Open(s, root_ + "/log", kOpenWrite | kOpenAppend);
  ExpectStatus(copy(in, 0, 4, log, 0), kFxOk, "to an appending handle");
  EXPECT_EQ(ReadFile(root_ + "/log"), "start" + data.substr(0, 4));

  ExpectStatus(copy(in, 0, 0, "99", 0), kFxFailure, "to an unknown handle");
  // The source has to be readable: out was opened only to write, so the copy fails although the
  // target handle is fine.
  ExpectStatus(copy(out, 0, 0, both, 0), kFxFailure, "from a handle opened to write only");
}

}  // namespace
}  // namespace corvane::sftp
