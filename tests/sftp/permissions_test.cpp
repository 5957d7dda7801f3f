// An account's permissions by folder: the rule that finds a folder's rights, and every request
// kind against every word over a real session.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sftp/permissions.h"
#include "sftp/server.h"
#include "sftp_test_support.h"

namespace corvane::sftp {
namespace {

using testing::Body;
using testing::RawSession;
using testing::Reply;
using testing::TempDir;
using testing::WriteFile;

// One id serves every request here, since each test sends a request and takes its Reply before it
// sends the next.
constexpr uint32_t kId = 7;
using Folders = std::map<std::string, std::vector<std::string>>;

// Uses EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
// returns a value. When Parse fails, the test is marked failed and goes on with a default
// Permissions, so Value() is never read from an error.
Permissions Parsed(const Folders& folders) {
  Result<Permissions> p = Permissions::Parse(folders);
  EXPECT_TRUE(p.Ok()) << p.Error().Message();
  return p.Ok() ? p.Value() : Permissions();
}

// The longest match replaces shorter ones and adds nothing from them: "/incoming/a/b" lies under
// both "/" and "/incoming/", yet gets upload alone, without the list and download of "/".
TEST(Permissions, AFolderTakesTheRightsOfTheLongestConfiguredFolderAtOrAboveIt) {
  // Between them the entries cover a trailing slash, which must still match "/incoming" itself,
  // the word "*", which stands for kAll, and an empty list, which takes away what "/" would
  // otherwise give.
  const Permissions p = Parsed({{"/", {"list", "download"}},
                                {"/incoming/", {"upload"}},
                                {"/incoming/audit", {"*"}},
                                {"/reports/2026", {}}});
  struct Case {
    const char* folder;
    Rights rights;
  } cases[] = {
      {"/", right::kList | right::kDownload},
      {"/other", right::kList | right::kDownload},
      {"/incoming", right::kUpload},
      {"/incoming/a/b", right::kUpload},
      {"/incoming/audit/x", right::kAll},
      {"/incomingx", right::kList | right::kDownload},  // a name that only begins alike
      {"/reports", right::kList | right::kDownload},
      {"/reports/2026/q1", 0},
  };
  // The folder is streamed into the message because the rows share one EXPECT, and a bare mismatch
  // of two numbers would not tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(p.In(c.folder), c.rights) << c.folder;
  // Without "/" configured, a folder outside every entry has nothing.
  EXPECT_EQ(Parsed({{"/incoming", {"upload"}}}).In("/"), 0);
}

// Errors are compared as whole strings, so a change of wording in Parse has to be made here too.
// For "/a" and "/a/" the map hands over "/a" first, being the shorter, so the second spelling is
// the one reported.
TEST(Permissions, ParseRefusesWhatCannotBeMeant) {
  struct Case {
    Folders folders;
    const char* error;
  } cases[] = {
      {{{"/", {"list", "write"}}}, "unknown permission word \"write\""},
      {{{"incoming", {"list"}}}, "folder \"incoming\" is not a path from the root"},
      {{{"", {"list"}}}, "folder \"\" is not a path from the root"},
      {{{"/a", {"list"}}, {"/a/", {"upload"}}}, "folder \"/a/\" is named twice"},
  };
  for (const Case& c : cases) {
    Result<Permissions> p = Permissions::Parse(c.folders);
    // ASSERT, because the next line reads Error(), which is only meaningful when Parse has failed.
    ASSERT_FALSE(p.Ok()) << c.error;
    EXPECT_EQ(p.Error().Message(), c.error);
  }
  // Each word must survive the trip to its right and back, so two words sharing one right, or a
  // right printed under another word, would fail here.
  for (const char* word : {"list", "download", "upload", "overwrite", "delete", "rename", "mkdir", "rmdir", "symlink",
                           "chmod"}) {
    Result<Rights> r = RightsOf(word);
    ASSERT_TRUE(r.Ok()) << word;
    EXPECT_EQ(WordOf(r.Value()), word);
  }
}

// The files every case starts from, in a fresh root.
void Furnish(const TempDir& dir) {
  // Ten known bytes, so a request that truncates or overwrites the file can be told from one that
  // left it alone.
  WriteFile(dir / "f", "0123456789");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_directory(dir / "empty");
  std::filesystem::create_symlink("f", dir / "link");
}

// Returns "" when the server answers with anything but a handle. The caller then sends that "" on
// as its handle and judges the reply to the later request. The last U32(0) is the attribute flags:
// no attributes follow.
std::string OpenHandle(RawSession& s, const std::string& path, uint32_t pflags) {
  Reply r = s.Call(kFxpOpen, Body().U32(kId).Str(path).U32(pflags).U32(0));
  return r.type == kFxpHandle ? r.Handle() : "";
}

std::string OpenDir(RawSession& s, const std::string& path) {
  Reply r = s.Call(kFxpOpendir, Body().U32(kId).Str(path));
  return r.type == kFxpHandle ? r.Handle() : "";
}

// The name goes in as a length-prefixed string, but rest is appended raw, because the caller has
// already encoded its fields with a Body of its own. Callers must not put the id in rest, as it is
// added here.
Reply Extended(RawSession& s, const std::string& name, const std::string& rest) {
  return s.Call(kFxpExtended, Body().U32(kId).Str(name).Raw(rest));
}

// The type is checked first, since only a status carries a code and a message. The exact text
// matters as well: a status with the same code but other words does not count as a refusal by
// permissions.
bool Denied(const Reply& r) {
  return r.type == kFxpStatus && r.Code() == kFxPermissionDenied && r.Message() == "permission denied";
}

// One request kind and the rights it depends on. The test builds its sessions from word and
// opened, then runs call in each against a newly furnished root.
struct KindCase {
  const char* name;
  const char* word;            // the word it needs of its own; "" for none
  std::vector<const char*> opened;  // the words its handles were opened with
  // Opens whatever handle it needs itself and returns the reply to the request under test, not the
  // reply to the open.
  std::function<Reply(RawSession&, const TempDir&)> call;
};

// To add a request kind, add a row: word is what the request itself is checked for, opened is what
// getting its handle takes. A wrong word shows up as a missing refusal in the first session or as
// a refusal in the second.
std::vector<KindCase> KindCases() {
  // The lambdas capture this by copy, because they are returned and run after this function has
  // ended.
  const uint32_t times = kAttrAcModTime;
  return {
      {"OPENDIR", "list", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpOpendir, Body().U32(kId).Str(d / "sub")); }},
      {"STAT", "list", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpStat, Body().U32(kId).Str(d / "f")); }},
      {"LSTAT", "list", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpLstat, Body().U32(kId).Str(d / "link")); }},
      {"READLINK", "list", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpReadlink, Body().U32(kId).Str(d / "link")); }},
      {"OPEN to read", "download", {},
       [](RawSession& s, const TempDir& d) { return s.Call(kFxpOpen, Body().U32(kId).Str(d / "f").U32(kOpenRead).U32(0)); }},
      {"OPEN to create", "upload", {},
       [](RawSession& s, const TempDir& d) {
         // "new" is absent from the furnished root, so this open makes a file and asks for upload.
         // The next row sends the very same flags for "f", which exists, and needs overwrite: the
         // file's presence decides, not the flags.
         return s.Call(kFxpOpen, Body().U32(kId).Str(d / "new").U32(kOpenWrite | kOpenCreat | kOpenTrunc).U32(0));
       }},
      {"OPEN to write a file that exists", "overwrite", {},
       [](RawSession& s, const TempDir& d) {
         return s.Call(kFxpOpen, Body().U32(kId).Str(d / "f").U32(kOpenWrite | kOpenCreat | kOpenTrunc).U32(0));
       }},
      {"OPEN to append", "overwrite", {},
       [](RawSession& s, const TempDir& d) {
         // Appending leaves the old bytes alone but still changes a file that exists, so it falls
         // under overwrite and not upload.
         return s.Call(kFxpOpen, Body().U32(kId).Str(d / "f").U32(kOpenWrite | kOpenAppend).U32(0));
       }},
      {"SETSTAT of a size", "overwrite", {},
       [](RawSession& s, const TempDir& d) { return s.Call(kFxpSetstat, Body().U32(kId).Str(d / "f").U32(kAttrSize).U64(3)); }},
      {"SETSTAT of a mode", "chmod", {},
       [](RawSession& s, const TempDir& d) {
         // The flags word announces which attributes follow, so only the mode is sent after it.
         // The same request with kAttrSize asks for overwrite instead.
         return s.Call(kFxpSetstat, Body().U32(kId).Str(d / "f").U32(kAttrPermissions).U32(0600));
       }},
      {"SETSTAT of times", "chmod", {},
       [times](RawSession& s, const TempDir& d) {
         // Access time comes first, then modification time; the one flag covers both.
         return s.Call(kFxpSetstat, Body().U32(kId).Str(d / "f").U32(times).U32(1000).U32(2000));
       }},
      {"FSETSTAT of times", "chmod", {"download"},
       [times](RawSession& s, const TempDir& d) {
         // The session without chmod still has download, so this open succeeds there and the
         // refusal comes from FSETSTAT itself. Times on a handle are checked for chmod, unlike a
         // size, which rests on how the handle was opened.
         const std::string h = OpenHandle(s, d / "f", kOpenRead);
         return s.Call(kFxpFsetstat, Body().U32(kId).Str(h).U32(times).U32(1000).U32(2000));
       }},
      {"lsetstat of times", "chmod", {},
       [times](RawSession& s, const TempDir& d) {
         // Names the link, not the file behind it, since lsetstat does not follow links.
         return Extended(s, "lsetstat@openssh.com", Body().Str(d / "link").U32(times).U32(1000).U32(2000));
       }},
      {"REMOVE", "delete", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpRemove, Body().U32(kId).Str(d / "f")); }},
      {"RMDIR", "rmdir", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpRmdir, Body().U32(kId).Str(d / "empty")); }},
      {"REMOVE of a folder", "rmdir", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpRemove, Body().U32(kId).Str(d / "empty")); }},
      {"MKDIR", "mkdir", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpMkdir, Body().U32(kId).Str(d / "made").U32(0)); }},
      {"RENAME", "rename", {},
       [](RawSession& s, const TempDir& d) { return s.Call(kFxpRename, Body().U32(kId).Str(d / "f").Str(d / "g")); }},
      {"posix-rename", "rename", {},
       [](RawSession& s, const TempDir& d) { return Extended(s, "posix-rename@openssh.com", Body().Str(d / "f").Str(d / "g")); }},
      {"SYMLINK", "symlink", {},
       [](RawSession& s, const TempDir& d) { return s.Call(kFxpSymlink, Body().U32(kId).Str("f").Str(d / "l2")); }},
      {"hardlink", "symlink", {},
       [](RawSession& s, const TempDir& d) { return Extended(s, "hardlink@openssh.com", Body().Str(d / "f").Str(d / "h")); }},
      // Handles are used as they were opened; the rest need no word at all.
      {"READ", "", {"download"},
       [](RawSession& s, const TempDir& d) {
         // The four bytes come back as a data packet and not as a status, which the test counts as
         // success.
         return s.Call(kFxpRead, Body().U32(kId).Str(OpenHandle(s, d / "f", kOpenRead)).U64(0).U32(4));
       }},
      {"WRITE", "", {"overwrite"},
       [](RawSession& s, const TempDir& d) {
         // Opened without kOpenCreat or kOpenTrunc: "f" is already there, so overwrite is all the
         // open asks for.
         return s.Call(kFxpWrite, Body().U32(kId).Str(OpenHandle(s, d / "f", kOpenWrite)).U64(0).Str("ab"));
       }},
      {"FSETSTAT of a size", "", {"overwrite"},
       [](RawSession& s, const TempDir& d) {
         // Cutting "f" to 3 bytes by path needs overwrite on the request; here the open for
         // writing has already settled it.
         return s.Call(kFxpFsetstat, Body().U32(kId).Str(OpenHandle(s, d / "f", kOpenWrite)).U32(kAttrSize).U64(3));
       }},
      {"FSTAT", "", {"download"},
       [](RawSession& s, const TempDir& d) { return s.Call(kFxpFstat, Body().U32(kId).Str(OpenHandle(s, d / "f", kOpenRead))); }},
      {"READDIR", "", {"list"},
       [](RawSession& s, const TempDir& d) { return s.Call(kFxpReaddir, Body().U32(kId).Str(OpenDir(s, d.path()))); }},
      {"fsync", "", {"overwrite"},
       [](RawSession& s, const TempDir& d) { return Extended(s, "fsync@openssh.com", Body().Str(OpenHandle(s, d / "f", kOpenWrite))); }},
      {"REALPATH", "", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpRealpath, Body().U32(kId).Str(d / "f")); }},
      {"STAT of the root", "", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpStat, Body().U32(kId).Str(d.path())); }},
      {"LSTAT of the root", "", {}, [](RawSession& s, const TempDir& d) { return s.Call(kFxpLstat, Body().U32(kId).Str(d.path())); }},
      {"statvfs", "", {}, [](RawSession& s, const TempDir& d) { return Extended(s, "statvfs@openssh.com", Body().Str(d / "f")); }},
  };
}

// Repeats the word list used in the Parse test. A new permission word must be added to both, or
// the sessions built here would lack it as well as the word meant to be missing.
std::vector<std::string> AllWordsBut(const std::string& missing) {
  std::vector<std::string> words;
  for (const char* w : {"list", "download", "upload", "overwrite", "delete", "rename", "mkdir", "rmdir", "symlink", "chmod"}) {
    if (w != missing) words.push_back(w);
  }
  return words;
}

// Each kind is refused exactly when its own word is missing: with every word but its own it gets
// "permission denied"; with its own word (and those its handles were opened with) alone it is
// let through; a kind with no word of its own passes with nothing more than its handles' words.
TEST(Permissions, EveryKindIsRefusedExactlyWhenItsWordIsMissing) {
  // A row with a word runs twice. "FSETSTAT of times" first gets nine words, all but chmod, and
  // must be denied; then it gets only download and chmod and must succeed.
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> only(c.opened.begin(), c.opened.end());
    if (*c.word != '\0') {
      // This session has its own root, so the second run starts from untouched files even if a
      // request that should have been refused went through.
      TempDir dir;
      Furnish(dir);
      RawSession s({RootDirectory(dir.path()), WithPermissions(Parsed({{"/", AllWordsBut(c.word)}}))});
      EXPECT_TRUE(Denied(c.call(s, dir))) << "without \"" << c.word << "\"";
      only.push_back(c.word);
    }
    TempDir dir;
    Furnish(dir);
    RawSession s({RootDirectory(dir.path()), WithPermissions(Parsed({{"/", only}}))});
    Reply r = c.call(s, dir);
    EXPECT_FALSE(Denied(r)) << "with its words alone";
    // Not being denied is not enough: a bad handle or a missing file would also pass the line
    // above. A reply must be OK if it is a status; a handle, data, attributes or names count as
    // success by their type.
    EXPECT_TRUE(r.type != kFxpStatus || r.Code() == kFxOk) << r.Message();
  }
}

TEST(Permissions, ARefusedRequestChangesNothingAndTheSessionGoesOn) {
  TempDir dir;
  Furnish(dir);
  // Neither overwrite nor download is granted, so files can be added but not replaced or read
  // back.
  RawSession s({RootDirectory(dir.path()), WithPermissions(Parsed({{"/", {"list", "upload"}}}))});
  // A drop box: the file it could not overwrite keeps its bytes, the one it uploads arrives.
  EXPECT_TRUE(Denied(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "f").U32(kOpenWrite | kOpenCreat | kOpenTrunc).U32(0))));
  // The refused open carried kOpenTrunc, so the rights have to be checked before the file is
  // opened, or "f" would now be empty.
  EXPECT_EQ(testing::ReadFile(dir / "f"), "0123456789");
  // The same flags as the refused open, on a name that does not exist yet, so upload is enough.
  const std::string h = OpenHandle(s, dir / "new", kOpenWrite | kOpenCreat | kOpenTrunc);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(s.Call(kFxpWrite, Body().U32(kId).Str(h).U64(0).Str("fresh")).Code(), kFxOk);
  EXPECT_EQ(s.Call(kFxpClose, Body().U32(kId).Str(h)).Code(), kFxOk);
  EXPECT_EQ(testing::ReadFile(dir / "new"), "fresh");
  // Having uploaded the file gives the session no claim to it: reading still takes download.
  EXPECT_TRUE(Denied(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "new").U32(kOpenRead).U32(0))));
}

// Rights follow where a path leads, not how it is written: a link or ".." from a generous folder
// into a stricter one gets the stricter one's rights, and the other way round.
TEST(Permissions, LinksAndDotDotCannotReachAMoreGenerousFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "incoming");
  std::filesystem::create_directories(dir / "private");
  WriteFile(dir / "private/secret", "s");
  // Link targets are resolved from the folder that holds the link, so "up" leads to private and
  // "top" leads to the root itself.
  std::filesystem::create_symlink("../private", dir / "incoming/up");
  std::filesystem::create_symlink("..", dir / "incoming/top");
  // Configured folders count from the session's root directory, so "/incoming" is dir/incoming.
  // private has no entry and falls back to "/", which grants list alone.
  RawSession s({RootDirectory(dir.path()),
                WithPermissions(Parsed({{"/", {"list"}}, {"/incoming", {"list", "upload", "download", "mkdir"}}}))});
  const uint32_t create = kOpenWrite | kOpenCreat | kOpenTrunc;
  // Judged by its spelling, this path lies in /incoming, which grants download. It leads to
  // private/secret, where only list holds.
  EXPECT_TRUE(Denied(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "incoming/up/secret").U32(kOpenRead).U32(0))));
  EXPECT_TRUE(Denied(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "incoming/up/x").U32(create).U32(0))));
  EXPECT_TRUE(Denied(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "incoming/top/x").U32(create).U32(0))));
  EXPECT_TRUE(Denied(s.Call(kFxpMkdir, Body().U32(kId).Str(dir / "incoming/top/d").U32(0))));
  EXPECT_TRUE(Denied(s.Call(kFxpOpen, Body().U32(kId).Str(dir / "incoming/../x").U32(create).U32(0))));
  // A refusal sent after the file had been created would still read as denied, so the disk is
  // checked too.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "private/x"));
  // The opposite direction: the path starts in the strict folder but ends in /incoming, whose
  // upload applies.
  EXPECT_FALSE(OpenHandle(s, dir / "private/../incoming/x", create).empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "incoming/x"));
}

}  // namespace
}  // namespace corvane::sftp
