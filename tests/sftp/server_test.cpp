// The server driven over a socketpair with raw packets: one table of cases per request kind.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "sftp/request.h"
#include "sftp_test_support.h"
#include "system/thread/thread.h"

namespace corvane::sftp {
namespace {

using testing::Body;
using testing::RawSession;
using testing::ReadFile;
using testing::Reply;
using testing::TempDir;
using testing::WriteFile;

// Request id of the one-at-a-time calls. ExpectStatus demands it back, so a reply to a request
// sent with another id has to be checked by hand, as the bursts with running ids do.
constexpr uint32_t kId = 7;

// Checks the whole status reply, message text included, so a test that uses it pins the exact
// wording. The type comes first and is fatal because code and message only mean something in a
// STATUS body. The ASSERT leaves this helper, not the calling test, which goes on to its next
// step; what then tells which step failed.
void ExpectStatus(const Reply& r, uint32_t code, const std::string& message, const char* what = "") {
  ASSERT_EQ(r.type, kFxpStatus) << what;
  EXPECT_EQ(r.Id(), kId) << what;
  EXPECT_EQ(r.Code(), code) << what << ": " << r.Message();
  EXPECT_EQ(r.Message(), message) << what;
}

// Success carries an empty message, so a reply with code OK but some text fails here too.
void ExpectOk(const Reply& r, const char* what = "") { ExpectStatus(r, kFxOk, "", what); }

// Uses lstat, so for a symbolic link it describes the link and not its target. If the path is
// missing the test is marked failed and the caller gets a zeroed struct, so the checks after it
// still run.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Version 3 and the extensions OpenSSH's client uses, with the versions OpenSSH announces;
// posix-rename is served but not announced, so that the client's rename keeps refusing to
// replace an existing file.
TEST(SftpSession, VersionReplyIsFixed) {
  // The expected body is the version number followed by name and version pairs. It is compared
  // byte for byte below, so adding, dropping or reordering an announced extension in the server
  // needs the same change here.
  RawSession s;
  const std::string want = Body()
                               .U32(3)
                               .Str("statvfs@openssh.com").Str("2")
                               .Str("fstatvfs@openssh.com").Str("2")
                               .Str("hardlink@openssh.com").Str("1")
                               .Str("fsync@openssh.com").Str("1")
                               .Str("lsetstat@openssh.com").Str("1")
                               .Str("limits@openssh.com").Str("1")
                               .Str("expand-path@openssh.com").Str("1")
                               .Str("copy-data").Str("1")
                               .Str("home-directory").Str("1")
                               .Str("users-groups-by-id@openssh.com").Str("1");
  for (int i = 0; i < 2; ++i) {  // every INIT gets one, whatever it carries
    // INIT has no request id: the 6 is the client's version, and the reply still says 3. The
    // second round shows that an INIT in a session already under way gets the same answer.
    Reply r = s.Call(kFxpInit, Body().U32(6).Str("limits@openssh.com").Str("1"));
    EXPECT_EQ(r.type, kFxpVersion);
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), want);
  }
}

// Files and directories draw their numbers from one counter: the file gets 1, the directory 2, and
// after 1 is closed the next open gets 3. A client that still holds a closed handle therefore
// cannot reach a file opened later.
TEST(SftpSession, HandlesAreNumberedAndNeverReused) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  RawSession s;
  EXPECT_EQ(s.Open(dir / "f", kOpenRead), "1");
  Reply d = s.Call(kFxpOpendir, Body().U32(kId).Str(dir.path()));
  EXPECT_EQ(d.Handle(), "2");
  ExpectOk(s.Call(kFxpClose, Body().U32(kId).Str("1")));
  EXPECT_EQ(s.Open(dir / "f", kOpenRead), "3");
}

// Raises the soft limit on descriptors for the life of the object, so that the server's own
// cap, not the process's limit, is what a test meets.
class DescriptorRoom {
 public:
  // A process may raise its soft limit only up to the hard one, hence the min. With want 4096 and
  // a hard limit of 1024 the soft limit becomes 1024 and ok_ is false, which lets the test skip
  // instead of failing for a reason that isn't the server's.
  explicit DescriptorRoom(rlim_t want) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = std::min(want, saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &raised);
    ok_ = raised.rlim_cur >= want;
  }
  // The limit belongs to the whole process, so it has to be put back for the tests that run
  // afterwards. The object is declared before the session and so is destroyed after it.
  ~DescriptorRoom() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(SftpSession, OpenHandlesAreCappedAt1024) {
  // Well above the cap of 1024, because the test process, the session's own sockets and the 1024
  // handles all draw on the same limit.
  DescriptorRoom room(4096);
  if (!room.Ok()) GTEST_SKIP() << "the process may not have 4096 descriptors";
  TempDir dir;
  WriteFile(dir / "f", "x");
  RawSession s;
  // Files and directories count alike.
  std::string burst;
  // Odd ids open the file and even ids the directory, 512 of each, so the cap is met only if both
  // kinds are counted together.
  for (uint32_t i = 0; i < 1024; ++i) {
    burst += i % 2 ? RawSession::Frame(kFxpOpen, Body().U32(i).Str(dir / "f").U32(kOpenRead).U32(0))
                   : RawSession::Frame(kFxpOpendir, Body().U32(i).Str(dir.path()));
  }
  s.SendRaw(burst);
  // All 1024 replies have to be taken here; one left unread would be mistaken for the answer to
  // the next Call.
  for (uint32_t i = 0; i < 1024; ++i) {
    std::optional<Reply> r = s.Receive();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->type, kFxpHandle) << i << ": " << r->Message();
  }

  const std::string created = dir / "created";
  ExpectStatus(s.Call(kFxpOpen, Body().U32(kId).Str(created).U32(kOpenWrite | kOpenCreat).U32(0)), kFxFailure,
               "open " + created + ": too many open files", "OPEN");
  // The request carried the create flag, so a server that opened first and counted afterwards
  // would leave an empty file behind. The refusal has to come before the file system is changed.
  EXPECT_FALSE(std::filesystem::exists(created));
  ExpectStatus(s.Call(kFxpOpendir, Body().U32(kId).Str(dir.path())), kFxFailure,
               "open " + dir.path() + ": too many open files", "OPENDIR");

  // One close makes room for exactly one open. The new handle is 1025: the burst used 1 to 1024,
  // and the two refused requests took no number.
  ExpectOk(s.Call(kFxpClose, Body().U32(kId).Str("1")));
  EXPECT_EQ(s.Open(created, kOpenWrite | kOpenCreat), "1025");
  EXPECT_TRUE(std::filesystem::exists(created));
}

TEST(SftpSession, UnknownAndClosedHandles) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  RawSession s;
  const std::string closed = s.Open(dir / "f", kOpenRead);
  ExpectOk(s.Call(kFxpClose, Body().U32(kId).Str(closed)));
  // Three ways for a handle to be unknown: a number not given out yet, an empty string, and one
  // that was valid until its CLOSE. The server must answer them alike.
  for (const std::string& handle : {std::string("9"), std::string(""), closed}) {
    // Each body is complete for its type, so that decoding succeeds and the handle lookup is what
    // fails. A body cut short would end the session instead of getting a status.
    const std::pair<uint8_t, std::string> requests[] = {
        {kFxpClose, Body().U32(kId).Str(handle)},
        {kFxpRead, Body().U32(kId).Str(handle).U64(0).U32(10)},
        {kFxpWrite, Body().U32(kId).Str(handle).U64(0).Str("data")},
        {kFxpFstat, Body().U32(kId).Str(handle)},
        {kFxpFsetstat, Body().U32(kId).Str(handle).U32(kAttrPermissions).U32(0600)},
        {kFxpReaddir, Body().U32(kId).Str(handle)},
    };
    for (const auto& [type, body] : requests) {
      ExpectStatus(s.Call(type, body), kFxFailure, "bad file descriptor", PacketTypeName(type));
    }
  }
}

TEST(SftpSession, ReadIsClampedAndEndsWithEof) {
  TempDir dir;
  std::string content(100000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFile(dir / "big", content);
  RawSession s;
  const std::string h = s.Open(dir / "big", kOpenRead);

  struct Case {
    uint64_t offset;
    uint32_t length;
    size_t want;  // bytes in the DATA reply
  };
  // In order: a request for more than 32768 bytes is cut to 32768; a full block is served from an
  // unaligned offset; 100 bytes asked 10 before the end give those 10; and a length of 0 gives an
  // empty DATA reply, not EOF.
  const Case cases[] = {{0, 100000, 32768}, {1000, 32768, 32768}, {99990, 100, 10}, {5, 0, 0}};
  for (const Case& c : cases) {
    Reply r = s.Call(kFxpRead, Body().U32(kId).Str(h).U64(c.offset).U32(c.length));
    ASSERT_EQ(r.type, kFxpData) << c.offset;
    EXPECT_EQ(r.Data(), content.substr(c.offset, c.want)) << c.offset;
  }
  // An offset equal to the file size is already EOF, as is one far past it. Only a read that finds
  // at least one byte, or that asks for none, is answered with DATA.
  ExpectStatus(s.Call(kFxpRead, Body().U32(kId).Str(h).U64(100000).U32(10)), kFxEof, "EOF");
  ExpectStatus(s.Call(kFxpRead, Body().U32(kId).Str(h).U64(200000).U32(10)), kFxEof, "EOF");

  // A directory handle is known to the server, so this failure names the operation and the path,
  // unlike the bare text for an unknown handle.
  const std::string d = s.Call(kFxpOpendir, Body().U32(kId).Str(dir.path())).Handle();
  ExpectStatus(s.Call(kFxpRead, Body().U32(kId).Str(d).U64(0).U32(10)), kFxFailure,
               "read " + dir.path() + ": is a directory");
}

// File offsets are signed: one of 2^63 or more names no place in a file. At 2^64 - 1 the
// system would read from the descriptor's own position instead.
TEST(SftpSession, OffsetsFrom2To63Fail) {
  TempDir dir;
  WriteFile(dir / "f", "content");
  RawSession s;
  // Opened for both reading and writing, so that the offset is the only reason for a READ or WRITE
  // to fail.
  const std::string h = s.Open(dir / "f", kOpenRead | kOpenWrite);
  // Taken as signed 64-bit numbers these are the lowest value, -2 and -1, so the range is tested
  // at both ends and next to the special -1.
  for (const uint64_t offset : {uint64_t{1} << 63, ~uint64_t{0} - 1, ~uint64_t{0}}) {
    ExpectStatus(s.Call(kFxpRead, Body().U32(kId).Str(h).U64(offset).U32(10)), kFxFailure,
                 "read " + (dir / "f") + ": invalid argument", "READ");
    ExpectStatus(s.Call(kFxpWrite, Body().U32(kId).Str(h).U64(offset).Str("x")), kFxFailure,
                 "write " + (dir / "f") + ": invalid argument", "WRITE");
  }
  // None of the three WRITEs may have landed anywhere, neither at the start nor at the
  // descriptor's own position.
  EXPECT_EQ(ReadFile(dir / "f"), "content");
  // 2^62 is still a valid signed offset, merely past the end, so it gets EOF. This keeps the range
  // check from refusing too much.
  ExpectStatus(s.Call(kFxpRead, Body().U32(kId).Str(h).U64(uint64_t{1} << 62).U32(10)), kFxEof, "EOF");
}

TEST(SftpSession, ReaddirBatchesOf128) {
  TempDir dir;
  std::set<std::string> made;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "file" + std::to_string(i);
    WriteFile(dir / name, "");
    made.insert(name);
  }
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
  made.insert("empty");
  RawSession s;
  const std::string h = s.Call(kFxpOpendir, Body().U32(kId).Str(dir.path())).Handle();
  std::vector<size_t> batches;
  std::set<std::string> listed;
  // A STATUS reply of any kind ends the loop, and ExpectStatus then insists that it was EOF, so an
  // error in the middle of the listing is not taken for its end.
  for (;;) {
    Reply r = s.Call(kFxpReaddir, Body().U32(kId).Str(h));
    if (r.type == kFxpStatus) {
      ExpectStatus(r, kFxEof, "EOF");
      break;
    }
    ASSERT_EQ(r.type, kFxpName);
    batches.push_back(r.Names().size());
    for (auto& [name, longName] : r.Names()) listed.insert(name);
  }
  // 300 files and one directory make 301 entries: 128 + 128 + 45. Entries for "." and ".." would
  // show up here as a last batch of 47.
  EXPECT_EQ(batches, (std::vector<size_t>{128, 128, 45}));
  EXPECT_EQ(listed, made);  // "." and ".." are never listed

  // With nothing to list, the first READDIR is answered EOF, not with a NAME reply of zero
  // entries.
  const std::string e = s.Call(kFxpOpendir, Body().U32(kId).Str(dir / "empty")).Handle();
  ExpectStatus(s.Call(kFxpReaddir, Body().U32(kId).Str(e)), kFxEof, "EOF");
}

TEST(SftpSession, ReaddirLongNamesDescribeLinksAsLinks) {
  TempDir dir;
  WriteFile(dir / "data", "12345");
  // The set-user-ID bit together with the owner's execute bit is what makes the long name show rws
  // instead of rwx.
  ASSERT_EQ(chmod((dir / "data").c_str(), 04750), 0);
  ASSERT_EQ(symlink("data", (dir / "link").c_str()), 0);
  RawSession s;
  const std::string h = s.Call(kFxpOpendir, Body().U32(kId).Str(dir.path())).Handle();
  // One READDIR is enough, as two entries fit in a batch of 128.
  Reply r = s.Call(kFxpReaddir, Body().U32(kId).Str(h));
  std::map<std::string, std::string> longNames;
  for (auto& [name, longName] : r.Names()) longNames[name] = longName;
  ASSERT_EQ(longNames.size(), 2u);

  const struct stat st = Stat(dir / "data");
  const std::string uid = std::to_string(st.st_uid), gid = std::to_string(st.st_gid);
  // Owner and group are padded on the right to eight characters: 1000 is followed by four spaces
  // and then the separator. Taking the larger of 8 and the length keeps the subtraction from
  // wrapping below zero for longer ids. The expected text stops after the size; what follows it is
  // not compared, except for the name at the end.
  const std::string want = "-rwsr-x---    1 " + uid + std::string(std::max<size_t>(8, uid.size()) - uid.size(), ' ') +
                           " " + gid + std::string(std::max<size_t>(8, gid.size()) - gid.size(), ' ') + "        5 ";
  EXPECT_EQ(longNames["data"].substr(0, want.size()), want);
  EXPECT_TRUE(longNames["data"].ends_with(" data")) << longNames["data"];
  EXPECT_EQ(longNames["link"].substr(0, 10), "lrwxrwxrwx");
  EXPECT_TRUE(longNames["link"].ends_with(" link"));

  // LSTAT describes the link itself and STAT the file it leads to. Both replies carry the file
  // type bits above the permissions, 0120000 for a link and 0100000 for a regular file, and the
  // set-user-ID bit is passed on too.
  EXPECT_EQ(s.Call(kFxpLstat, Body().U32(kId).Str(dir / "link")).Permissions(), 0120777u);
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(dir / "link")).Permissions(), 0104750u);
}

TEST(SftpSession, OpenFlags) {
  TempDir dir;
  WriteFile(dir / "exists", "old content");
  RawSession s;
  // Without a read or write flag the request is refused even though the file exists.
  ExpectStatus(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "exists").U32(0).U32(0)), kFxFailure, "invalid argument");
  ExpectStatus(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "exists").U32(kOpenWrite | kOpenCreat | kOpenExcl).U32(0)),
               kFxFailure, "open " + (dir / "exists") + ": file exists");
  ExpectStatus(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "missing").U32(kOpenRead).U32(0)), kFxNoSuchFile,
               "open " + (dir / "missing") + ": no such file or directory");

  // Created files get 0644 less the umask, whatever attributes come with the request.
  s.Open(dir / "new", kOpenWrite | kOpenCreat);
  // The umask can be read only by setting it, so it is set to 0 and put back at once. It is shared
  // by the whole process, the server's threads included, so this must not happen while a request
  // that creates something is in progress; here the OPEN has already been answered. With a umask
  // of 077 the expected mode is 0600.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(Stat(dir / "new").st_mode & 07777, 0644 & ~mask);

  // No WRITE follows: the OPEN alone has to empty the file.
  s.Open(dir / "exists", kOpenWrite | kOpenTrunc);
  EXPECT_EQ(Stat(dir / "exists").st_size, 0);

  WriteFile(dir / "log", "first;");
  // On a handle opened for appending the offset in the WRITE is ignored: 0 is sent, yet the data
  // lands behind "first;".
  const std::string a = s.Open(dir / "log", kOpenWrite | kOpenAppend);
  ExpectOk(s.Call(kFxpWrite, Body().U32(kId).Str(a).U64(0).Str("second")));
  EXPECT_EQ(ReadFile(dir / "log"), "first;second");

  // The handle is valid but was opened only for reading, so the system's own error comes back with
  // operation and path in front of it.
  const std::string r = s.Open(dir / "log", kOpenRead);
  ExpectStatus(s.Call(kFxpWrite, Body().U32(kId).Str(r).U64(0).Str("x")), kFxFailure,
               "write " + (dir / "log") + ": bad file descriptor");

  // Writing at offset 3 of an empty file leaves a gap that reads as zeros, so a READ of 10 bytes
  // returns six. The expected string needs its explicit length because the literal starts with NUL
  // bytes.
  const std::string rw = s.Open(dir / "rw", kOpenRead | kOpenWrite | kOpenCreat);
  ExpectOk(s.Call(kFxpWrite, Body().U32(kId).Str(rw).U64(3).Str("abc")));
  EXPECT_EQ(s.Call(kFxpRead, Body().U32(kId).Str(rw).U64(0).U32(10)).Data(), std::string("\0\0\0abc", 6));
}

TEST(SftpSession, PathRequestsAndTheirMessages) {
  TempDir dir;
  WriteFile(dir / "file", "content");
  ASSERT_EQ(mkdir((dir / "emptydir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "full").c_str(), 0755), 0);
  WriteFile(dir / "full/x", "");
  ASSERT_EQ(symlink("file", (dir / "ln").c_str()), 0);
  RawSession s;
  const std::string missing = dir / "missing";
  struct Case {
    const char* what;
    uint8_t type;
    std::string body;
    uint32_t code;
    std::string message;
  };
  // The cases run in this order on one tree and build on each other: "made" has to be created
  // before the mkdir that finds it there, and OPENDIR of "file" has to come before the RMDIR that
  // deletes it. A missing path gets its own status code, and the other errors here share the
  // general failure code.
  const Case cases[] = {
      {"stat of a missing path", kFxpStat, std::string(Body().U32(kId).Str(missing)), kFxNoSuchFile,
       "stat " + missing + ": no such file or directory"},
      {"lstat of a missing path", kFxpLstat, std::string(Body().U32(kId).Str(missing)), kFxNoSuchFile,
       "lstat " + missing + ": no such file or directory"},
      {"opendir of a file", kFxpOpendir, std::string(Body().U32(kId).Str(dir / "file")), kFxFailure,
       " " + (dir / "file") + ": not a directory"},
      {"opendir of a missing path", kFxpOpendir, std::string(Body().U32(kId).Str(missing)), kFxNoSuchFile,
       "stat " + missing + ": no such file or directory"},
      {"mkdir with permissions 0700", kFxpMkdir,
       std::string(Body().U32(kId).Str(dir / "made").U32(kAttrPermissions).U32(0700)), kFxOk, ""},
      {"mkdir of an existing path", kFxpMkdir, std::string(Body().U32(kId).Str(dir / "made").U32(0)), kFxFailure,
       "mkdir " + (dir / "made") + ": file exists"},
      {"rmdir of a regular file", kFxpRmdir, std::string(Body().U32(kId).Str(dir / "file")), kFxOk, ""},
      {"remove of an empty directory", kFxpRemove, std::string(Body().U32(kId).Str(dir / "emptydir")), kFxOk, ""},
      {"remove of a full directory", kFxpRemove, std::string(Body().U32(kId).Str(dir / "full")), kFxFailure,
       "remove " + (dir / "full") + ": directory not empty"},
      {"remove of a missing path", kFxpRemove, std::string(Body().U32(kId).Str(missing)), kFxNoSuchFile,
       "remove " + missing + ": no such file or directory"},
      {"readlink of a file", kFxpReadlink, std::string(Body().U32(kId).Str(dir / "full/x")), kFxFailure,
       "readlink " + (dir / "full/x") + ": invalid argument"},
      {"statvfs of a missing path", kFxpExtended,
       std::string(Body().U32(kId).Str("statvfs@openssh.com").Str(missing)), kFxNoSuchFile,
       "no such file or directory"},
  };
  for (const Case& c : cases) ExpectStatus(s.Call(c.type, c.body), c.code, c.message, c.what);
  // The NUL is appended as a one-character string, since a literal would end at it. If the server
  // cut the path there it would look up "emptydir", which the table has already removed, and
  // answer "no such file" instead.
  ExpectStatus(s.Call(kFxpStat, Body().U32(kId).Str(std::string(dir / "emptydir") + std::string(1, '\0') + "x")),
               kFxFailure, "invalid argument", "a path with a NUL byte");
  const mode_t mask = umask(0);
  umask(mask);
  // The 0700 sent with MKDIR is not used: a new directory gets 0755 less the umask, just as new
  // files get 0644 less the umask.
  EXPECT_EQ(Stat(dir / "made").st_mode & 07777, 0755 & ~mask);
  EXPECT_FALSE(std::filesystem::exists(dir / "file"));
  EXPECT_FALSE(std::filesystem::exists(dir / "emptydir"));

  // The link's target was deleted by the table above, so this also shows that READLINK returns the
  // stored text without looking at the target. The text stands in both fields of the single name.
  Reply link = s.Call(kFxpReadlink, Body().U32(kId).Str(dir / "ln"));
  ASSERT_EQ(link.type, kFxpName);
  EXPECT_EQ(link.Names(), (std::vector<std::pair<std::string, std::string>>{{"file", "file"}}));

  Reply vfs = s.Call(kFxpExtended, Body().U32(kId).Str("statvfs@openssh.com").Str(dir.path()));
  ASSERT_EQ(vfs.type, kFxpExtendedReply);
  // The request id takes 4 bytes and is followed by eleven 64-bit numbers, 92 bytes in all.
  EXPECT_EQ(vfs.body.size(), 4u + 11 * 8);
}

TEST(SftpSession, RenameRules) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  RawSession s;
  // A plain RENAME replaces an existing file. The content check that follows shows that b now
  // holds what was in a.
  ExpectOk(s.Call(kFxpRename, Body().U32(kId).Str(dir / "a").Str(dir / "b")), "onto a file");
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  // A directory as the destination is refused even when it is empty, and the source stays where it
  // was; the posix-rename below relies on that.
  ExpectStatus(s.Call(kFxpRename, Body().U32(kId).Str(dir / "b").Str(dir / "d")), kFxFailure,
               "rename " + (dir / "b") + " " + (dir / "d") + ": file exists", "onto an empty directory");
  // A missing source gives the general failure code here, not the "no such file" code that other
  // path requests give.
  ExpectStatus(s.Call(kFxpRename, Body().U32(kId).Str(dir / "gone").Str(dir / "c")), kFxFailure,
               "rename " + (dir / "gone") + " " + (dir / "c") + ": no such file or directory", "missing source");
  ExpectOk(s.Call(kFxpExtended, Body().U32(kId).Str("posix-rename@openssh.com").Str(dir / "b").Str(dir / "c")),
           "posix-rename");
  EXPECT_EQ(ReadFile(dir / "c"), "A");
  // The target text comes first and the link's own path second. The target is stored as sent, so
  // "c" stays relative and is not resolved against the root or the working directory.
  ExpectOk(s.Call(kFxpSymlink, Body().U32(kId).Str("c").Str(dir / "sym")), "symlink");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "sym"), "c");
  ExpectStatus(s.Call(kFxpSymlink, Body().U32(kId).Str("c").Str(dir / "sym")), kFxFailure,
               "symlink c " + (dir / "sym") + ": file exists");
}

TEST(SftpSession, SetstatGroupsInDraftOrderAndLastGroupWins) {
  TempDir dir;
  WriteFile(dir / "f", "0123456789");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  // The file's present owner and group are sent back unchanged, so that the change of ownership
  // succeeds without privileges.
  const struct stat st = Stat(dir / "f");
  RawSession s;

  // uid and gid come before the permissions.
  ExpectOk(s.Call(kFxpSetstat, Body().U32(kId).Str(dir / "f").U32(kAttrUidGid | kAttrPermissions)
                                   .U32(st.st_uid).U32(st.st_gid).U32(0100600)));
  // Had the server read the groups in another order, it would have taken the uid for the mode and
  // the file would not end up with 0600.
  EXPECT_EQ(Stat(dir / "f").st_mode & 07777, 0600u);

  // Only the nine permission bits are applied.
  ExpectOk(s.Call(kFxpSetstat, Body().U32(kId).Str(dir / "f").U32(kAttrPermissions).U32(04751)));
  // 04751 was sent: the set-user-ID bit is dropped and 0751 remains.
  EXPECT_EQ(Stat(dir / "f").st_mode & 07777, 0751u);

  // A failing truncate is hidden by the chmod after it.
  ExpectOk(s.Call(kFxpSetstat, Body().U32(kId).Str(dir / "d").U32(kAttrSize | kAttrPermissions).U64(0).U32(0700)));
  EXPECT_EQ(Stat(dir / "d").st_mode & 07777, 0700u);

  // The size is applied; the cut-off permissions are missing and their outcome is the reply.
  ExpectStatus(s.Call(kFxpSetstat, Body().U32(kId).Str(dir / "f").U32(kAttrSize | kAttrPermissions).U64(4)),
               kFxFailure, "packet too short");
  // Groups are applied one by one as they are decoded, and nothing is rolled back: the file is
  // already cut to 4 bytes when the missing permissions are noticed. Unlike a body too short for
  // its request type, this is answered with a status and the session goes on.
  EXPECT_EQ(ReadFile(dir / "f"), "0123");

  // Access time first, then modification time, both in whole seconds. The two values differ so
  // that a swap would show.
  ExpectOk(s.Call(kFxpSetstat, Body().U32(kId).Str(dir / "f").U32(kAttrAcModTime).U32(1000000).U32(1500000000)));
  EXPECT_EQ(Stat(dir / "f").st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(Stat(dir / "f").st_atim.tv_sec, 1000000);

  ExpectStatus(s.Call(kFxpSetstat, Body().U32(kId).Str(dir / "gone").U32(kAttrPermissions).U32(0600)),
               kFxNoSuchFile, "chmod " + (dir / "gone") + ": no such file or directory");
  // With no flags set there is nothing to do, and the path isn't even looked up: a missing one
  // gets OK.
  ExpectOk(s.Call(kFxpSetstat, Body().U32(kId).Str(dir / "gone").U32(0)), "no flags");

  const std::string h = s.Open(dir / "f", kOpenWrite);
  // Both groups are applied through the handle, the size before the times. Truncating sets the
  // modification time to now, so in the other order the 6 would be lost.
  ExpectOk(s.Call(kFxpFsetstat, Body().U32(kId).Str(h).U32(kAttrSize | kAttrAcModTime).U64(2).U32(5).U32(6)));
  EXPECT_EQ(ReadFile(dir / "f"), "01");
  EXPECT_EQ(Stat(dir / "f").st_mtim.tv_sec, 6);
  Reply attrs = s.Call(kFxpFstat, Body().U32(kId).Str(h));
  // Still the 0751 set by path further up, now with the regular file type in front. Neither the
  // failed request nor the truncation changed it.
  EXPECT_EQ(attrs.Permissions(), 0100751u);
}

TEST(SftpSession, UnknownExtendedRequestIsAnsweredAndTheSessionGoesOn) {
  TempDir dir;
  RawSession s;
  // The server doesn't know how this body is laid out, but the id and the extension name come
  // first, which is enough to answer it. The STAT that follows shows that the rest of the packet
  // was skipped properly.
  ExpectStatus(s.Call(kFxpExtended, Body().U32(kId).Str("space-available").Str("/a").Str("/b")),
               kFxOpUnsupported, "Operation Unsupported");
  EXPECT_EQ(s.Call(kFxpStat, Body().U32(kId).Str(dir.path())).type, kFxpAttrs);
}

TEST(SftpSession, UndecodablePacketsEndTheSession) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // An empty error means only that some error is expected. The OPEN body lacks its attribute
  // flags. The announced length 0x00040401 is 263169, one more than 262144 + 1024. The literals
  // with NUL bytes need their explicit length.
  const Case cases[] = {
      {"undefined type", RawSession::Frame(99, Body().U32(kId)), "unhandled packet type: unknown"},
      {"a reply type", RawSession::Frame(kFxpStatus, Body().U32(kId)), "unhandled packet type: SSH_FXP_STATUS"},
      {"a body too short", RawSession::Frame(kFxpOpen, Body().U32(kId).Str("/a").U32(1)), "packet too short"},
      {"length 0", std::string(4, '\0'), ""},
      {"an announced length over the bound", std::string("\x00\x04\x04\x01", 4), "packet too long"},
  };
  for (const Case& c : cases) {
    // Each case ends its session, so each needs a fresh one.
    RawSession s;
    s.SendRaw(c.bytes);
    EXPECT_FALSE(s.Receive().has_value()) << c.what;  // the server ended the stream
    Error err = s.Finish();
    EXPECT_TRUE(err) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error) << c.what;
    }
  }
}

TEST(SftpSession, WritesUpToTheBoundAreServed) {
  TempDir dir;
  RawSession s;
  // The handle is needed before the data is sized, because its length counts towards the packet.
  const std::string h = s.Open(dir / "f", kOpenWrite | kOpenCreat);
  // The largest packet accepted: length field 262144 + 1024.
  const std::string data(262144 + 1024 - (1 + 4 + 4 + h.size() + 8 + 4), 'w');
  // With handle "1" the fields around the data take 1 + 4 + 4 + 1 + 8 + 4 = 22 bytes, so 263146
  // bytes of data bring the length field to exactly 263168. One more would be the length that the
  // previous test sees refused.
  ExpectOk(s.Call(kFxpWrite, Body().U32(kId).Str(h).U64(0).Str(data)));
  EXPECT_EQ(ReadFile(dir / "f"), data);
}

// rclone's concurrent uploads send each WRITE with its whole 32 KiB buffer behind the declared
// data. Past the first packet of a burst, the reader gives each large packet a buffer of its
// own; only the declared bytes may reach the file, whichever way the packet came.
TEST(SftpSession, WritesTakeExactlyTheirDeclaredLength) {
  TempDir dir;
  RawSession s;
  const std::string h = s.Open(dir / "f", kOpenWrite | kOpenCreat);
  const uint32_t lengths[] = {4096, 8192, 16384, 32768, 1000, 12, 32768, 23360};
  std::string burst, want;
  for (const uint32_t length : lengths) {
    // The bytes past the declared length keep this filler, so the file grows too long or gets
    // wrong content if they are written.
    std::string buffer(32768, 'x');
    // The pattern is shifted by the position in the file, so data written at the wrong place
    // usually differs from what is expected there.
    for (uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<char>('a' + (i * 7 + want.size()) % 26);
    // The declared length and the bytes really sent are set apart on purpose: U32 writes the
    // first, Raw appends the whole buffer without a length of its own.
    burst += RawSession::Frame(kFxpWrite, Body().U32(kId).Str(h).U64(want.size()).U32(length).Raw(buffer));
    want += buffer.substr(0, length);
  }
  s.SendRaw(burst);
  for ([[maybe_unused]] uint32_t length : lengths) ExpectOk(s.Receive().value(), "pipelined WRITE");

  // One more, split across reads so that most of it is read straight into its own buffer.
  std::string tail(20000, 'T');
  const std::string packet =
      RawSession::Frame(kFxpWrite, Body().U32(kId).Str(h).U64(want.size()).U32(300).Raw(tail));
  want += tail.substr(0, 300);
  // With a one-digit handle the fields before the data take 26 bytes, so this first piece holds 38
  // bytes of data and the server already knows the packet's full size.
  s.SendRaw(packet.substr(0, 64));
  // Gives the server time to read the first piece by itself. Should it be slower, the packet
  // arrives whole and the result has to be the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.SendRaw(packet.substr(64));
  ExpectOk(s.Receive().value(), "split WRITE");
  ExpectOk(s.Call(kFxpClose, Body().U32(kId).Str(h)));
  // Compared with == so that a failure prints the two sizes and not over 100 KB of text. The sizes
  // add up to 118580 for the burst and 300 for the split WRITE.
  EXPECT_TRUE(ReadFile(dir / "f") == want) << "size " << ReadFile(dir / "f").size() << ", want " << want.size();
}

// Drops the file's pages from the page cache; false if the file system keeps them anyway.
bool EvictFromPageCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Pages not yet written to disk cannot be dropped, hence the fdatasync before the advice. Offset
  // 0 and length 0 stand for the whole file.
  bool evicted = fstat(fd, &st) == 0 && fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  if (evicted) {
    // The advice may be ignored without an error, so the result is checked: mapping the file does
    // not load it, and mincore then reports for each page, in the lowest bit, whether it is in
    // memory. For an empty file the mapping fails and the function returns false.
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    const size_t pages = (static_cast<size_t>(st.st_size) + 4095) / 4096;
    std::vector<unsigned char> resident(pages);
    evicted = map != MAP_FAILED && mincore(map, static_cast<size_t>(st.st_size), resident.data()) == 0 &&
              std::none_of(resident.begin(), resident.end(), [](unsigned char page) { return page & 1; });
    if (map != MAP_FAILED) munmap(map, static_cast<size_t>(st.st_size));
  }
  close(fd);
  return evicted;
}

TEST(SftpSession, ReadsThatWaitForTheDiskReturnTheSameBytes) {
  TempDir dir;
  std::string content(1 << 20, '\0');
  // Every 4096 bytes the pattern moves on by one, so each of the file's 256 pages differs from the
  // others and a page delivered in the wrong place is noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 4096);
  WriteFile(dir / "cold", content);
  if (!EvictFromPageCache(dir / "cold")) GTEST_SKIP() << "this file system keeps the file in the page cache";
  RawSession s;
  const std::string h = s.Open(dir / "cold", kOpenRead);
  // Every READ sent at once, out of file order, the last one past the end.
  std::string burst;
  // 7 and 33 have no common factor, so ids 0 to 32 visit each of the blocks 0 to 32 once. The file
  // has 32 blocks, so block 32 starts exactly at its end; it is asked for by id 14, in the middle
  // of the burst, and its EOF must not overtake or hold up the reads around it.
  for (uint32_t id = 0; id <= 32; ++id) {
    burst += RawSession::Frame(kFxpRead, Body().U32(id).Str(h).U64(((id * 7) % 33) * 32768ull).U32(32768));
  }
  s.SendRaw(burst);
  for (uint32_t id = 0; id <= 32; ++id) {
    std::optional<Reply> r = s.Receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Id(), id);
    const size_t offset = ((id * 7) % 33) * 32768ull;
    if (offset >= content.size()) {
      EXPECT_EQ(r->type, kFxpStatus) << id;
      EXPECT_EQ(r->Code(), kFxEof) << id;
    } else {
      ASSERT_EQ(r->type, kFxpData) << id;
      EXPECT_TRUE(r->Data() == content.substr(offset, 32768)) << "READ at " << offset;
    }
  }
}

TEST(SftpSession, RepliesKeepRequestOrderAndTheirBytes) {
  TempDir dir;
  std::string content(1 << 20, '\0');
  // Adds the number of the 32 KiB block to each byte, so the 32 blocks all differ and a reply with
  // another READ's data is caught.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i / 32768 + i * 3);
  WriteFile(dir / "big", content);
  RawSession s;
  const std::string h = s.Open(dir / "big", kOpenRead);
  // Reads and stats (the command worker), all sent before any reply is read: many replies go
  // out in batches, which the socket takes in parts.
  std::string burst;
  // Ids divisible by three are STATs and the others READs: 66 and 134, the latter asking for about
  // 4 MiB of replies. Every READ is for a full block inside the file.
  for (uint32_t id = 100; id < 300; ++id) {
    burst += id % 3 == 0 ? RawSession::Frame(kFxpStat, Body().U32(id).Str(dir.path()))
                         : RawSession::Frame(kFxpRead, Body().U32(id).Str(h).U64((id % 32) * 32768).U32(32768));
  }
  s.SendRaw(burst);
  // The expected type and offset are worked out again from the id, which only fits if replies come
  // in the order of the requests, whichever thread served them.
  for (uint32_t id = 100; id < 300; ++id) {
    std::optional<Reply> r = s.Receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Id(), id);
    ASSERT_EQ(r->type, id % 3 == 0 ? kFxpAttrs : kFxpData);
    if (r->type == kFxpData) {
      EXPECT_TRUE(r->Data() == content.substr((id % 32) * 32768, 32768)) << id;
    }
  }
}

TEST(SftpSession, CloseAfterWritesSeesAllOfThem) {
  TempDir dir;
  RawSession s;
  const std::string h = s.Open(dir / "f", kOpenWrite | kOpenCreat);
  std::string burst, want;
  for (uint32_t i = 0; i < 40; ++i) {
    const std::string chunk(32768, static_cast<char>('a' + i % 26));
    burst += RawSession::Frame(kFxpWrite, Body().U32(i).Str(h).U64(uint64_t{i} * 32768).Str(chunk));
    want += chunk;
  }
  // Sent right behind the 40 WRITEs without waiting for their replies. If the close overtook one
  // of them, that WRITE would find its handle gone and fail.
  burst += RawSession::Frame(kFxpClose, Body().U32(1000).Str(h));
  s.SendRaw(burst);
  for (uint32_t i = 0; i < 40; ++i) {
    std::optional<Reply> r = s.Receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Id(), i);
    EXPECT_EQ(r->Code(), kFxOk);
  }
  std::optional<Reply> close = s.Receive();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->Id(), 1000u);
  EXPECT_EQ(close->Code(), kFxOk);
  // 40 blocks of 32768 bytes, 1310720 in all, each with a letter different from its neighbours, so
  // a lost or swapped block shows.
  EXPECT_EQ(ReadFile(dir / "f"), want);
}

// The descriptor of this process that is open on path.
int DescriptorOf(const std::string& path) {
  // The server runs in this same process, so its descriptors are listed here. A link that cannot
  // be read, such as one for a descriptor closed meanwhile, yields an empty path and is passed
  // over. The path must be spelled as the kernel reports it, absolute and with links resolved.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename());
  }
  return -1;
}

// Eight WRITEs to one block, a READ of it and a change of the file's time, all sent before any
// reply is read, for 200 files: every file ends with the last block written, every READ sees it,
// and every time set stays, as if each request had run alone in the order sent.
TEST(SftpSession, PipelinedRequestsOnOneFileTakeEffectInTheOrderSent) {
  TempDir dir;
  RawSession s;
  constexpr uint32_t kFiles = 200, kVersions = 8, kBlock = 32768, kTime = 1000000000;
  // The letter tells the version and the first eight characters the file: file 5, version 7 begins
  // "10000005HHH". Eight characters replace eight, so the block keeps its size.
  auto block = [](uint32_t file, uint32_t version) {
    std::string b(kBlock, static_cast<char>('A' + version));
    b.replace(0, 8, std::to_string(10000000 + file));
    return b;
  };
  std::vector<std::string> handles;
  for (uint32_t f = 0; f < kFiles; ++f) {
    handles.push_back(s.Open(dir / std::to_string(f), kOpenRead | kOpenWrite | kOpenCreat | kOpenTrunc));
  }
  std::string burst;
  uint32_t id = 0;
  for (uint32_t f = 0; f < kFiles; ++f) {
    // All versions go to offset 0, so they overwrite each other, and only the order in which they
    // are carried out decides which one remains.
    for (uint32_t v = 0; v < kVersions; ++v) {
      burst += RawSession::Frame(kFxpWrite, Body().U32(id++).Str(handles[f]).U64(0).Str(block(f, v)));
    }
    burst += RawSession::Frame(kFxpRead, Body().U32(id++).Str(handles[f]).U64(0).U32(kBlock));
    // By handle for half the files, by path for the others.
    Body times;
    // The order has to hold for both ways of naming a file: a SETSTAT by path must wait for WRITEs
    // that were sent by handle. A WRITE carried out after it would set the modification time back
    // to now.
    if (f % 2) {
      times.U32(id++).Str(handles[f]).U32(kAttrAcModTime).U32(kTime).U32(kTime + f);
    } else {
      times.U32(id++).Str(dir / std::to_string(f)).U32(kAttrAcModTime).U32(kTime).U32(kTime + f);
    }
    burst += RawSession::Frame(f % 2 ? kFxpFsetstat : kFxpSetstat, times);
  }
  // The burst is over 50 MiB, more than the socket takes at once, and the server may stop reading
  // while its replies pile up. Sending therefore runs beside the receiving loop; doing one after
  // the other on a single thread could block both sides for good.
  std::thread sender([&] { s.SendRaw(burst); });
  // Ten replies per file, in the order sent: eight statuses, the DATA and the status of the time
  // change.
  for (uint32_t f = 0; f < kFiles; ++f) {
    for (uint32_t v = 0; v < kVersions; ++v) {
      std::optional<Reply> r = s.Receive();
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->Code(), kFxOk);
    }
    std::optional<Reply> read = s.Receive();
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->type, kFxpData);
    EXPECT_TRUE(read->Data() == block(f, kVersions - 1)) << "file " << f << ": the READ saw an older block";
    std::optional<Reply> set = s.Receive();
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->Code(), kFxOk);
  }
  // The thread uses s and burst by reference, so it has to end before either is used for something
  // else or destroyed.
  sender.join();
  for (const std::string& h : handles) ExpectOk(s.Call(kFxpClose, Body().U32(kId).Str(h)));
  for (uint32_t f = 0; f < kFiles; ++f) {
    const std::string path = dir / std::to_string(f);
    EXPECT_TRUE(ReadFile(path) == block(f, kVersions - 1)) << "file " << f << " kept an older block";
    // Checked after the handles are closed, so neither a late WRITE nor the CLOSE may have touched
    // the time. Each file has a time of its own, so a change applied to the wrong file shows.
    EXPECT_EQ(Stat(path).st_mtime, time_t{kTime + f}) << "file " << f << " lost its time";
  }
}

// A FIFO, a socket or a device inside the root is refused at OPEN, at once, whether or not
// anything is at its other end: nothing waits on it, and the session goes on.
TEST(SftpSession, OnlyRegularFilesAndFoldersOpen) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  RawSession s;
  // An ordinary open of a FIFO for reading or for writing alone waits until the other end is
  // opened, and nobody opens it here. The kinds of access are tried one by one because they wait
  // differently.
  for (uint32_t pflags : {kOpenRead, kOpenWrite, kOpenRead | kOpenWrite, kOpenWrite | kOpenTrunc}) {
    SCOPED_TRACE(pflags);
    const auto started = std::chrono::steady_clock::now();
    Reply r = s.Call(kFxpOpen, Body().U32(kId).Str(dir / "fifo").U32(pflags).U32(0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_EQ(r.type, kFxpStatus);
    EXPECT_EQ(r.Code(), kFxFailure);
  }
  ExpectStatus(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "fifo").U32(kOpenRead).U32(0)), kFxFailure,
               "open " + (dir / "fifo") + ": not a regular file");
  // A device that would open at once and accept writes is refused too, so the rule goes by file
  // type and not by whether the open would wait.
  ExpectStatus(s.Call(kFxpOpen, Body().U32(kId).Str("/dev/null").U32(kOpenWrite).U32(0)), kFxFailure,
               "open /dev/null: not a regular file");
  // No descriptor of the FIFO stays open.
  EXPECT_EQ(DescriptorOf(dir / "fifo"), -1);
  // A file and a folder still open; the session goes on.
  WriteFile(dir / "f", "x");
  const std::string h = s.Open(dir / "f", kOpenRead);
  EXPECT_EQ(s.Call(kFxpRead, Body().U32(kId).Str(h).U64(0).U32(10)).Data(), "x");
  // A directory may be opened with OPEN as well as with OPENDIR.
  s.Open(dir.path(), kOpenRead);
}

TEST(SftpSession, CloseAnswersWithTheResultOfTheClose) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  RawSession s;
  const std::string h = s.Open(dir / "f", kOpenRead);
  // Closed behind the server's back, the descriptor makes the server's own close fail.
  int fd = DescriptorOf(dir / "f");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
  ExpectStatus(s.Call(kFxpClose, Body().U32(kId).Str(h)), kFxFailure, "close " + (dir / "f") + ": bad file descriptor");
  // The handle is gone even though its close failed: the second CLOSE gets the bare text for an
  // unknown handle, without a path.
  ExpectStatus(s.Call(kFxpClose, Body().U32(kId).Str(h)), kFxFailure, "bad file descriptor");
}

// A small file system that the test mounts in a mount namespace of its own and fills: a WRITE
// then fails with the system's text, and nothing is answered OK for bytes that did not land.
TEST(SftpSession, WritesOnAFullDiskFail) {
  TempDir dir;
  const std::string disk = dir / "disk";
  std::filesystem::create_directories(disk);
  // The order matters: first a mount namespace of its own, then all mounts in it made private so
  // that the new one does not spread to the rest of the system, and only then the mount. The
  // namespace applies to this thread and to threads it starts later, so the session must be
  // created after this point. Without the privilege for it the test is skipped.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k") != 0) {
    GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
  }
  {
    int filler = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    // Writes until the system refuses. errno is checked right after the loop, before another call
    // can change it, to make sure the disk was full and nothing else went wrong.
    while (write(filler, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(filler);
    RawSession s;
    // Creating the file still works on the full disk, as an empty file needs no data block. The
    // session lives in this inner scope so that it is gone before the unmount.
    const std::string h = s.Open(disk + "/f", kOpenWrite | kOpenCreat);
    for (uint64_t offset : {0, 32768}) {
      ExpectStatus(s.Call(kFxpWrite, Body().U32(kId).Str(h).U64(offset).Str(std::string(32768, 'x'))), kFxFailure,
                   "write " + disk + "/f: no space left on device");
    }
    // The failed WRITEs have already been reported; CLOSE answers only for the close itself.
    ExpectOk(s.Call(kFxpClose, Body().U32(kId).Str(h)));
  }
  EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0);
}

// For /proc/self/fd the count includes the descriptor the listing itself uses. That is so each
// time, so two counts can be compared although neither is exact.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(SftpSession, EndClosesLeftOpenFilesAndStopsEveryThread) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  // A first session lets the runtime start the helper threads it keeps for good (the thread
  // sanitizer starts one at the first thread created), so the counts below are the session's.
  RawSession().Finish();
  const size_t fds = CountEntries("/proc/self/fd"), threads = CountEntries("/proc/self/task");
  {
    RawSession s;
    s.Open(dir / "f", kOpenRead);
    s.Call(kFxpOpendir, Body().U32(kId).Str(dir.path()));
    // Handles 1 and 2 are left open on purpose. The client ending between two packets is the
    // normal end of a session, reported as EndOfStream, and leftover handles do not turn it into a
    // failure.
    Error err = s.Finish();
    EXPECT_TRUE(err.Is(EndOfStream())) << err.Message();
    EXPECT_EQ(err.Message(), "EOF");
    const std::string& debug = s.DebugText();
    EXPECT_NE(debug.find("sftp server file with handle \"1\" left open: " + (dir / "f") + "\n"), std::string::npos)
        << debug;
    EXPECT_NE(debug.find("sftp server file with handle \"2\" left open: " + dir.path() + "\n"), std::string::npos)
        << debug;
  }
  // Counted after the session object is gone as well, so that its own sockets and threads are not
  // in the count.
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

// Clears the thread start fault when the test leaves, however it leaves.
struct ThreadStartFault {
  // pick is asked with the purpose of a thread about to start, and true makes that start fail. The
  // hook is shared by the whole process, so the object is declared before the session and outlives
  // it.
  explicit ThreadStartFault(std::function<bool(std::string_view)> pick) {
    system::thread::SetStartFault(std::move(pick));
  }
  ~ThreadStartFault() { system::thread::SetStartFault(nullptr); }
};

TEST(SftpSession, WorkersThatCannotStartLeaveTheirRequestsToTheServingThread) {
  TempDir dir;
  RawSession().Finish();  // the runtime's own helper threads, as above
  // Counts worker starts in the second case only. The purpose is tested first, so other threads
  // don't advance the count, and exactly the second worker fails.
  int starts = 0;
  const std::pair<const char*, std::function<bool(std::string_view)>> cases[] = {
      {"no worker starts", [](std::string_view purpose) { return purpose == "sftp worker"; }},
      {"the second worker does not start",
       [&starts](std::string_view purpose) { return purpose == "sftp worker" && ++starts == 2; }},
  };
  for (const auto& [what, pick] : cases) {
    const size_t fds = CountEntries("/proc/self/fd"), threads = CountEntries("/proc/self/task");
    {
      ThreadStartFault fault(pick);
      RawSession s;
      const std::string file = s.Open(dir / "f", kOpenWrite | kOpenCreat);
      // Sent in one piece, so that each request finds the next one waiting and is handed to a
      // worker, where one can be started.
      std::string burst;
      // Every third request is a STAT and the rest are WRITEs to neighbouring places, so both
      // kinds of work are on hand when a worker fails to start.
      for (uint32_t id = 1; id <= 12; ++id) {
        burst += id % 3 == 0 ? RawSession::Frame(kFxpStat, Body().U32(id).Str(dir.path()))
                             : RawSession::Frame(kFxpWrite, Body().U32(id).Str(file).U64(id * 4).Str("abcd"));
      }
      s.SendRaw(burst);
      // A request whose worker didn't start must still be answered, and in its turn: twelve
      // replies in order, without a gap.
      for (uint32_t id = 1; id <= 12; ++id) {
        std::optional<Reply> reply = s.Receive();
        ASSERT_TRUE(reply) << what;
        EXPECT_EQ(reply->Id(), id) << what;
        EXPECT_EQ(reply->type, id % 3 == 0 ? kFxpAttrs : kFxpStatus) << what;
      }
      EXPECT_TRUE(s.Finish().Is(EndOfStream())) << what;
    }
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds) << what;
    EXPECT_EQ(CountEntries("/proc/self/task"), threads) << what;
  }
  // Proves that the second case tested something: had the server asked for fewer than two workers,
  // no start would have failed.
  EXPECT_GE(starts, 2);
}

TEST(SftpSession, StreamEndingInsideAPacket) {
  RawSession s;
  // The length field announces 16 bytes but only the type byte follows. The explicit length of 5
  // is needed because the literal starts with NUL bytes.
  s.SendRaw(std::string("\x00\x00\x00\x10\x11", 5));
  Error err = s.Finish();
  EXPECT_TRUE(err);
  // An end in the middle of a packet must be told apart from the clean end between packets, which
  // Finish reports as EndOfStream.
  EXPECT_FALSE(err.Is(EndOfStream()));
}

}  // namespace
}  // namespace corvane::sftp
