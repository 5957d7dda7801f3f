// The wire codec, attributes, long names, status mapping and path cleaning, without a session.
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <tuple>

#include <gtest/gtest.h>

#include "sftp/attrs.h"
#include "sftp/path.h"
#include "sftp/protocol.h"
#include "sftp/request.h"
#include "sftp/status.h"
#include "sftp/wire.h"
#include "sftp_test_support.h"

namespace corvane::sftp {
namespace {

using testing::Body;

// Decodes a body that stays the caller's: the null second member of PacketBody means there is no
// vector the request could take over. The test of WRITE and SETSTAT below covers both forms.
Error Decode(uint8_t type, std::string_view body, Request& out) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  return DecodeRequest(type, PacketBody{bytes, nullptr}, out);
}

TEST(SftpDecode, ShortAndOverlongBodies) {
  struct Case {
    const char* what;
    uint8_t type;
    std::string body;
    bool ok;
  };
  // Bodies start after the type byte, so the first word is the request id, or the version for
  // INIT. SETSTAT passes without its values because decoding needs just the flags word and leaves
  // the values as raw bytes. A string count is checked against what is left: a count of 10
  // followed by the 3 bytes of "abc" fails.
  const Case cases[] = {
      {"OPEN with attribute values after the flags", kFxpOpen,
       std::string(Body().U32(1).Str("/a").U32(kOpenRead).U32(kAttrSize).U64(5)), true},
      {"OPEN without the flags word", kFxpOpen, std::string(Body().U32(1).Str("/a").U32(kOpenRead)), false},
      {"MKDIR with its flags word only", kFxpMkdir, std::string(Body().U32(1).Str("/d").U32(0)), true},
      {"MKDIR without flags", kFxpMkdir, std::string(Body().U32(1).Str("/d")), false},
      {"string count beyond the body", kFxpStat, std::string(Body().U32(1).U32(10).Raw("abc")), false},
      {"WRITE data shorter than its length", kFxpWrite,
       std::string(Body().U32(1).Str("1").U64(0).U32(10).Raw("short")), false},
      {"SETSTAT with fewer values than its flags announce", kFxpSetstat,
       std::string(Body().U32(1).Str("/a").U32(kAttrSize | kAttrPermissions)), true},
      {"INIT with a version only", kFxpInit, std::string(Body().U32(3)), true},
      {"INIT with a cut extension pair", kFxpInit, std::string(Body().U32(3).Str("name")), false},
      {"READ without its length", kFxpRead, std::string(Body().U32(1).Str("1").U64(0)), false},
      {"bytes after the last field are ignored", kFxpRemove, std::string(Body().U32(1).Str("/x").Raw("junk")), true},
  };
  for (const Case& c : cases) {
    // A new request for each case, so that no field decoded earlier can hide a missing one.
    Request req;
    Error err = Decode(c.type, c.body, req);
    EXPECT_EQ(err.Ok(), c.ok) << c.what << ": " << err.Message();
    if (!c.ok) {
      EXPECT_TRUE(err.Is(ErrShortPacket())) << c.what;
    }
  }
}

TEST(SftpDecode, WriteAndSetstatKeepExactlyTheirBytesWhereverTheBodyLives) {
  // The reader hands a large packet over in a buffer of its own, which the request then takes
  // over: its data must still end where the declared length says, not at the buffer's end.
  const std::string write = Body().U32(7).Str("3").U64(10).U32(4).Raw("datatrailing");
  // 0640 octal is 0x01A0, so the big-endian word ends in the bytes 01 and 0240 octal, which Data()
  // must give back without the id, path and flags before them.
  const std::string setstat = Body().U32(8).Str("/f").U32(kAttrPermissions).U32(0640);
  for (const bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned buffer" : "shared buffer");
    // The buffer is local and gone when the lambda returns, so the checks on the request also show
    // that it holds its bytes itself, whether copied or taken over.
    auto decode = [owned](uint8_t type, const std::string& body, Request& out) {
      std::vector<uint8_t> buffer(body.begin(), body.end());
      Error err = DecodeRequest(type, PacketBody{buffer, owned ? &buffer : nullptr}, out);
      buffer.assign(buffer.size(), 0xEE);  // a copied body must not depend on the buffer
      return err;
    };
    Request w;
    ASSERT_TRUE(decode(kFxpWrite, write, w).Ok());
    EXPECT_EQ(w.id, 7u);
    EXPECT_EQ(w.handle, "3");
    EXPECT_EQ(w.offset, 10u);
    // The declared length is 4 and the body goes on with "trailing", so data that ran to the end
    // of the buffer would show up here.
    EXPECT_EQ(std::string(w.Data().begin(), w.Data().end()), "data");

    Request st;
    ASSERT_TRUE(decode(kFxpSetstat, setstat, st).Ok());
    EXPECT_EQ(st.path, "/f");
    EXPECT_EQ(st.attrFlags, kAttrPermissions);
    EXPECT_EQ(std::vector<uint8_t>(st.Data().begin(), st.Data().end()), (std::vector<uint8_t>{0, 0, 01, 0240}));
  }
}

// The first string goes to path and the second to path2. This is the order OpenSSH sends, the
// reverse of the protocol draft, so swapping the two would create links the wrong way round for
// its client.
TEST(SftpDecode, SymlinkReadsTargetFirst) {
  Request link;
  ASSERT_TRUE(Decode(kFxpSymlink, Body().U32(2).Str("target").Str("linkpath"), link).Ok());
  EXPECT_EQ(link.path, "target");
  EXPECT_EQ(link.path2, "linkpath");
}

// The name at the front selects both the extension and the layout of the fields after it; requests
// of different kinds share the same members of Request, so what path2 or offset holds depends on
// the extension.
TEST(SftpDecode, ExtendedRequests) {
  Request statvfs;
  ASSERT_TRUE(Decode(kFxpExtended, Body().U32(4).Str("statvfs@openssh.com").Str("/p"), statvfs).Ok());
  EXPECT_EQ(statvfs.extension, Extension::kStatVfs);
  EXPECT_EQ(statvfs.path, "/p");

  Request rename;
  ASSERT_TRUE(Decode(kFxpExtended, Body().U32(5).Str("posix-rename@openssh.com").Str("/a").Str("/b"), rename).Ok());
  EXPECT_EQ(rename.extension, Extension::kPosixRename);
  EXPECT_EQ(rename.path2, "/b");

  Request copy;
  // The wire order is source handle, source offset, length, target handle, target offset. The five
  // values differ so that a swapped pair is noticed.
  ASSERT_TRUE(Decode(kFxpExtended, Body().U32(6).Str("copy-data").Str("1").U64(2).U64(3).Str("4").U64(5), copy).Ok());
  EXPECT_EQ(copy.extension, Extension::kCopyData);
  EXPECT_EQ(std::tuple(copy.handle, copy.offset, copy.copyLength, copy.handle2, copy.offset2),
            std::tuple(std::string("1"), 2u, 3u, std::string("4"), 5u));

  Request ids;
  // Each id list is one string packed with 32-bit ids: 8 bytes here give the uids 1 and 2, and an
  // empty string gives no gids.
  ASSERT_TRUE(
      Decode(kFxpExtended, Body().U32(7).Str("users-groups-by-id@openssh.com").Str(Body().U32(1).U32(2)).Str(""), ids)
          .Ok());
  EXPECT_EQ(ids.uids, (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(ids.gids.empty());
  EXPECT_EQ(Decode(kFxpExtended, Body().U32(7).Str("users-groups-by-id@openssh.com").Str("abc").Str(""), ids)
                .Message(),
            "packet too short");  // an id list cut inside an id

  Request tilde;
  // The user name after the tilde goes to path2 and the rest, without its leading slash, to path.
  ASSERT_TRUE(Decode(kFxpExtended, Body().U32(8).Str("expand-path@openssh.com").Str("~bob/x/y"), tilde).Ok());
  EXPECT_EQ(std::pair(tilde.path, tilde.path2), std::pair(std::string("x/y"), std::string("bob")));

  Request unknown;
  Error err = Decode(kFxpExtended, Body().U32(9).Str("space-available"), unknown);
  EXPECT_TRUE(err.Is(ErrUnknownExtendedPacket()));
  // The id must be filled in even though decoding fails, since a reply has to carry it.
  EXPECT_EQ(unknown.id, 9u);
}

// The bodies are empty, yet the error is about the type and not a short packet: the type is judged
// before any field is read. A number without a name, such as 99, is called unknown.
TEST(SftpDecode, TypesThatAreNotRequests) {
  Request req;
  EXPECT_EQ(Decode(99, "", req).Message(), "unhandled packet type: unknown");
  EXPECT_EQ(Decode(kFxpStatus, "", req).Message(), "unhandled packet type: SSH_FXP_STATUS");
  EXPECT_EQ(Decode(kFxpVersion, "", req).Message(), "unhandled packet type: SSH_FXP_VERSION");
}

TEST(SftpEncode, StatusPacketBytes) {
  Packet p = StatusPacket(0x01020304, kFxEof, "EOF");
  // The length of 20 leaves out its own 4 bytes: type 1, id 4, code 4, message 4 + 3, and 4 for
  // the count of the empty language tag.
  const std::vector<uint8_t> want = {0, 0, 0, 20, 101, 1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 3, 'E', 'O', 'F', 0, 0, 0, 0};
  EXPECT_EQ(p, want);
}

// A reply's header read back: type, id and the rest; a packet shorter than a header is none.
TEST(SftpEncode, ReplyHeaderReadBack) {
  const Packet status = StatusPacket(7, kFxNoSuchFile, "gone");
  std::optional<ReplyHeader> header = ReadReplyHeader(status);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->type, kFxpStatus);
  EXPECT_EQ(header->id, 7u);
  WireReader rest(header->rest);
  uint32_t code = 0;
  std::string message, language;
  EXPECT_TRUE(rest.U32(code) && rest.String(message) && rest.String(language));
  EXPECT_EQ(code, kFxNoSuchFile);
  EXPECT_EQ(message, "gone");
  EXPECT_TRUE(rest.Empty());
  for (size_t size : {0, 5, 8}) EXPECT_FALSE(ReadReplyHeader(std::span(status).first(size)).has_value()) << size;
  // Nine bytes are the length word, the type and the id. The length word still announces the full
  // packet here, so the header is read without comparing it with the bytes at hand.
  EXPECT_TRUE(ReadReplyHeader(std::span(status).first(9)).has_value());
}

TEST(SftpStatus, ErrorsToCodes) {
  struct Case {
    Error err;
    uint32_t code;
  };
  // EPERM and a plain ENOENT have codes of their own, but EACCES becomes the general failure. An
  // error with two paths does too, whatever its errno: ENOENT from a rename is not kFxNoSuchFile.
  const Case cases[] = {
      {Error(), kFxOk},
      {ErrEof(), kFxEof},
      {Error::FromErrno(EPERM), kFxPermissionDenied},
      {Error::FromErrno(ENOENT, "stat", "/x"), kFxNoSuchFile},
      {Error::FromErrno(EACCES, "open", "/x"), kFxFailure},
      {Error::FromErrno(EBADF), kFxFailure},
      {TwoPathError("rename", "/a", "/b", ENOENT), kFxFailure},
      {TwoPathError("symlink", "/a", "/b", EPERM), kFxFailure},
      {ErrShortPacket(), kFxFailure},
      {Error::Wrap(ErrUnknownExtendedPacket(), "x"), kFxFailure},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusCodeOf(c.err), c.code) << c.err.Message();
  EXPECT_EQ(TwoPathError("rename", "/a", "/b", ENOENT).Message(), "rename /a /b: no such file or directory");
  EXPECT_STREQ(StatusText(kFxOpUnsupported), "Operation Unsupported");
  // A code without a text of its own gets the general one.
  EXPECT_STREQ(StatusText(42), "Failure");
}

TEST(SftpAttrs, ModeBitsAndTypeWords) {
  struct Case {
    mode_t mode;
    uint32_t value;
    const char* word;
  };
  // The wire values are written out in octal, so they do not depend on the S_IF constants of the
  // platform. Setuid, setgid and sticky share the column of an execute bit: lower case when that
  // bit is set, upper case when not, so 04755 gives rws and 04644 gives rwS.
  const Case cases[] = {
      {S_IFREG | 0644, 0100644, "-rw-r--r--"},  {S_IFREG | 04755, 0104755, "-rwsr-xr-x"},
      {S_IFREG | 04644, 0104644, "-rwSr--r--"}, {S_IFREG | 02750, 0102750, "-rwxr-s---"},
      {S_IFDIR | 01777, 041777, "drwxrwxrwt"},  {S_IFDIR | 01776, 041776, "drwxrwxrwT"},
      {S_IFLNK | 0777, 0120777, "lrwxrwxrwx"},  {S_IFIFO | 0600, 010600, "prw-------"},
      {S_IFSOCK | 0755, 0140755, "srwxr-xr-x"}, {S_IFBLK | 0660, 060660, "brw-rw----"},
      {S_IFCHR | 0620, 020620, "crw--w----"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromFileMode(c.mode), c.value) << std::oct << c.mode;
    EXPECT_EQ(TypeWord(c.mode), c.word) << std::oct << c.mode;
  }
}

// Fields not set here stay zero, among them the nanoseconds of the modification time, so ages in
// these tests are whole seconds.
struct stat FileInfo(mode_t mode, nlink_t links, uid_t uid, gid_t gid, off_t size, time_t mtime) {
  struct stat st {};
  st.st_mode = mode;
  st.st_nlink = links;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_size = size;
  st.st_mtim.tv_sec = mtime;
  return st;
}

// The time is built in the local zone, so the expected columns hold in whatever zone the tests
// run. struct tm counts years from 1900 and months from 0: June 2024 is 124 and 5.
time_t LocalTime(int year, int month, int day, int hour, int minute) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // A negative value leaves it to mktime to find out whether summer time applied on that date.
  t.tm_isdst = -1;
  return mktime(&t);
}

TEST(SftpLongName, ColumnsAndYear) {
  const timespec now{LocalTime(2024, 6, 1, 12, 0), 0};
  struct stat st = FileInfo(S_IFREG | 0644, 1, 1000, 1000, 1234, LocalTime(2019, 3, 5, 10, 0));
  EXPECT_EQ(LongName(st, "a.txt", now), "-rw-r--r--    1 1000     1000         1234 Mar  5  2019 a.txt");

  // A nine-digit uid overflows its column and pushes the rest right; nothing is cut.
  struct stat wide = FileInfo(S_IFDIR | 0755, 12, 123456789, 0, 4096, LocalTime(2019, 12, 25, 0, 0));
  EXPECT_EQ(LongName(wide, "d", now), "drwxr-xr-x   12 123456789 0            4096 Dec 25  2019 d");
}

TEST(SftpLongName, HourAndMinuteForTheLastHalfYear) {
  const time_t mtime = LocalTime(2024, 1, 10, 7, 5);
  // Half of 365 days is 182.5 days, or 4380 hours. At exactly that age the time of day is still
  // shown; one second more switches to the year.
  const time_t halfYear = 4380 * 3600;
  struct stat st = FileInfo(S_IFREG | 0600, 1, 0, 0, 0, mtime);
  // The date starts at column 43: mode 10, links 4, uid, gid and size 8 each, and five blanks
  // between and after them.
  EXPECT_EQ(LongName(st, "f", timespec{mtime + halfYear, 0}).substr(43), "Jan 10 07:05 f");
  EXPECT_EQ(LongName(st, "f", timespec{mtime + halfYear + 1, 0}).substr(43), "Jan 10  2024 f");
  EXPECT_EQ(LongName(st, "f", timespec{mtime - 3600, 0}).substr(43), "Jan 10 07:05 f");  // future
}

TEST(SftpPath, CleanAbsolutePaths) {
  // A relative path is taken from the root, and ".." at the root stays there, so no input comes
  // out above "/". Just a whole ".." component steps up; "..b" is an ordinary name. Empty and "."
  // components and a trailing slash disappear.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},       {"a/b/..", "/a"},    {"../x", "/x"},         {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"}, {"/../../a", "/a"}, {"/a/..b", "/a/..b"}, {"/srv/u/x/..", "/srv/u"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanAbsPath(in), want) << in;
}

}  // namespace
}  // namespace corvane::sftp
