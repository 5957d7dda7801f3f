// What each request kind's row makes the session do around the request itself: the transfer
// log's record of it, over a real session, one request of every kind in turn.
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "sftp/kinds.h"
#include "sftp_test_support.h"

namespace corvane::sftp {
namespace {

using testing::Body;
using testing::RawSession;
using testing::TempDir;
using testing::WriteFile;

// The session's state the requests refer to: the folder and the handles opened so far.
struct Names {
  std::string dir;
  std::map<std::string, std::string> handles;
  std::string operator()(const char* name) const { return dir + "/" + name; }
};

struct Case {
  const char* row;  // the row's name
  uint8_t type;
  std::function<Body(const Names&)> body;  // after the id
  // The record the request leaves, "operation path[ -> to][ bytes]" with paths below the
  // folder; empty: none.
  const char* record = "";
  const char* keepHandle = nullptr;  // the name its reply's handle is kept under
};

Body Ext(const char* name) { return std::move(Body().Str(name)); }

const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      {"SSH_FXP_OPEN", kFxpOpen, [](const Names& n) { return Body().Str(n("f")).U32(kOpenRead | kOpenWrite).U32(0); },
       "", "file"},
      {"SSH_FXP_OPEN", kFxpOpen,
       [](const Names& n) { return Body().Str(n("new")).U32(kOpenRead | kOpenWrite | kOpenCreat).U32(0); }, "",
       "new"},
      {"SSH_FXP_WRITE", kFxpWrite, [](const Names& n) { return Body().Str(n.handles.at("file")).U64(1000).Str("0123456789"); }},
      {"SSH_FXP_READ", kFxpRead, [](const Names& n) { return Body().Str(n.handles.at("file")).U64(0).U32(600); }},
      {"SSH_FXP_LSTAT", kFxpLstat, [](const Names& n) { return Body().Str(n("f")); }},
      {"SSH_FXP_FSTAT", kFxpFstat, [](const Names& n) { return Body().Str(n.handles.at("file")); }},
      {"SSH_FXP_SETSTAT", kFxpSetstat, [](const Names& n) { return Body().Str(n("f")).U32(0); }, "setstat f"},
      // Named by its handle: the record names the handle's file.
      {"SSH_FXP_FSETSTAT", kFxpFsetstat, [](const Names& n) { return Body().Str(n.handles.at("file")).U32(0); },
       "setstat f"},
      {"SSH_FXP_OPENDIR", kFxpOpendir, [](const Names& n) { return Body().Str(n.dir); }, "", "folder"},
      {"SSH_FXP_READDIR", kFxpReaddir, [](const Names& n) { return Body().Str(n.handles.at("folder")); }},
      // A folder's CLOSE is no transfer.
      {"SSH_FXP_CLOSE", kFxpClose, [](const Names& n) { return Body().Str(n.handles.at("folder")); }},
      {"SSH_FXP_MKDIR", kFxpMkdir, [](const Names& n) { return Body().Str(n("m")).U32(0); }, "mkdir m"},
      {"SSH_FXP_RMDIR", kFxpRmdir, [](const Names& n) { return Body().Str(n("m")); }, "rmdir m"},
      {"SSH_FXP_REALPATH", kFxpRealpath, [](const Names&) { return Body().Str("."); }},
      {"SSH_FXP_STAT", kFxpStat, [](const Names& n) { return Body().Str(n("f")); }},
      {"SSH_FXP_RENAME", kFxpRename, [](const Names& n) { return Body().Str(n("f")).Str(n("g")); }, "rename f -> g"},
      {"SSH_FXP_SYMLINK", kFxpSymlink, [](const Names& n) { return Body().Str(n("g")).Str(n("l")); },
       "symlink l -> g"},
      {"SSH_FXP_READLINK", kFxpReadlink, [](const Names& n) { return Body().Str(n("l")); }},
      {kExtStatVfs, kFxpExtended, [](const Names& n) { return Ext(kExtStatVfs).Str(n.dir); }},
      {kExtPosixRename, kFxpExtended, [](const Names& n) { return Ext(kExtPosixRename).Str(n("g")).Str(n("f")); },
       "rename g -> f"},
      {kExtFstatVfs, kFxpExtended, [](const Names& n) { return Ext(kExtFstatVfs).Str(n.handles.at("file")); }},
      {kExtHardlink, kFxpExtended, [](const Names& n) { return Ext(kExtHardlink).Str(n("f")).Str(n("f2")); }},
      {kExtFsync, kFxpExtended, [](const Names& n) { return Ext(kExtFsync).Str(n.handles.at("file")); }},
      {kExtLsetstat, kFxpExtended, [](const Names& n) { return Ext(kExtLsetstat).Str(n("f")).U32(0); }},
      {kExtLimits, kFxpExtended, [](const Names&) { return Ext(kExtLimits); }},
      {kExtExpandPath, kFxpExtended, [](const Names&) { return Ext(kExtExpandPath).Str("~/f"); }},
      {kExtCopyData, kFxpExtended,
       [](const Names& n) {
         return Ext(kExtCopyData).Str(n.handles.at("file")).U64(0).U64(100).Str(n.handles.at("new")).U64(0);
       }},
      {kExtHomeDirectory, kFxpExtended, [](const Names&) { return Ext(kExtHomeDirectory).Str(""); }},
      {kExtUsersGroupsById, kFxpExtended, [](const Names&) { return Ext(kExtUsersGroupsById).Str("").Str(""); }},
      // An extension the server does not serve stays with the EXTENDED row.
      {"SSH_FXP_EXTENDED", kFxpExtended, [](const Names&) { return Ext("nothing@example.com"); }},
      {"SSH_FXP_REMOVE", kFxpRemove, [](const Names& n) { return Body().Str(n("f2")); }, "remove f2"},
      // A file's CLOSE is its upload (it was written) or download.
      {"SSH_FXP_CLOSE", kFxpClose, [](const Names& n) { return Body().Str(n.handles.at("file")); }, "upload f 10"},
  };
  return kCases;
}

TEST(SftpKinds, EachKindLeavesTheTransferRecordOfItsRow) {
  TempDir dir;
  WriteFile(dir / "f", std::string(1000, 'x'));
  Names names{dir.path(), {}};
  std::mutex mu;
  std::vector<std::string> records;
  const auto below = [&](const std::string& path) {
    return path.starts_with(names.dir + "/") ? path.substr(names.dir.size() + 1) : "outside: " + path;
  };
  RawSession s({RootDirectory(dir.path()), WithAccount("alice"), WithTransferLog([&](const Transfer& t) {
                  std::string record = std::string(t.operation) + " " + below(t.path);
                  if (!t.to.empty()) record += " -> " + below(t.to);
                  if (t.bytes > 0) record += " " + std::to_string(t.bytes);
                  if (t.result != "ok") record += " (" + t.result + ")";
                  std::lock_guard lock(mu);
                  records.push_back(record);
                })});
  s.Call(kFxpInit, Body().U32(3));
  uint32_t id = 0;
  std::set<std::string> covered = {"SSH_FXP_INIT"};
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.row);
    covered.insert(c.row);
    const testing::Reply reply = s.Call(c.type, Body().U32(++id).Raw(c.body(names)));
    ASSERT_EQ(reply.Id(), id);
    if (c.keepHandle) {
      ASSERT_EQ(reply.type, kFxpHandle);
      names.handles[c.keepHandle] = reply.Handle();
    }
    std::lock_guard lock(mu);
    // Every record is made before its request's reply goes out.
    EXPECT_EQ(records, *c.record ? std::vector<std::string>{c.record} : std::vector<std::string>{});
    records.clear();
  }
  // A new row needs its case here.
  for (const RequestKind& row : RequestKinds()) EXPECT_TRUE(covered.contains(row.name)) << row.name;
}

}  // namespace
}  // namespace corvane::sftp
