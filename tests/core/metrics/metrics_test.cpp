// The counters as an SFTP session feeds them, and the text a scrape makes of them.
#include "core/metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <prometheus/text_serializer.h>

#include "core/metrics/collector.h"
#include "sftp/kinds.h"
#include "sftp_test_support.h"

namespace corvane::core::metrics {
namespace {

using namespace corvane::sftp;
using corvane::sftp::testing::Body;
using corvane::sftp::testing::RawSession;
using corvane::sftp::testing::TempDir;
using corvane::sftp::testing::WriteFile;

// Searches the labels in index order, so a test can name a kind instead of its number. An unknown
// label is recorded with ADD_FAILURE, which does not stop the test, and index 0 is returned so
// that the caller still has a usable index; the counts that follow are then those of the first
// kind.
size_t Kind(const char* name) {
  for (size_t k = 0; k < KindCount(); ++k) {
    // Wrapping the label in std::string compares the characters; == on two const char* would
    // compare addresses.
    if (std::string(KindName(k)) == name) return k;
  }
  ADD_FAILURE() << "no kind " << name;
  return 0;
}

// The status code is itself the second index, so the caller passes the kFx constant that the reply
// carried.
uint64_t Requests(const Snapshot& s, const char* kind, uint32_t status) { return s.requests[Kind(kind)][status]; }

// Sums over all kinds and statuses. Compared with the number of requests sent, it reveals one
// counted twice or under a pair that the single checks do not look at.
uint64_t Total(const Snapshot& s) {
  uint64_t n = 0;
  for (const auto& kind : s.requests) {
    for (uint64_t count : kind) n += count;
  }
  return n;
}

// Every way a request is answered counts once, by kind and status: executed by a worker, read
// at once from the page cache, refused for its path, or refused as an unknown extension; bytes
// count as they are read and written, and handles while they are open.
TEST(MetricsTest, SessionRequestsCountedByKindStatusAndBytes) {
  TempDir dir;
  WriteFile(dir / "f", std::string(1000, 'x'));
  // Shared with the session's observer option, so the counters can still be read after the
  // session's scope has ended.
  auto metrics = std::make_shared<Metrics>();
  {
    // The inner scope destroys the session before the final snapshot is taken.
    RawSession s({RootDirectory(dir.path()), WithRequestObserver(metrics)});
    s.Call(kFxpInit, Body().U32(3));
    // Opened for both reading and writing, because the one handle serves the write and the two
    // reads below.
    std::string file = s.Call(kFxpOpen, Body().U32(1).Str(dir / "f").U32(kOpenRead | kOpenWrite).U32(0)).Handle();
    // Offset 1000 is the end of the 1000-byte file, so these ten bytes extend it to 1010.
    EXPECT_EQ(s.Call(kFxpWrite, Body().U32(2).Str(file).U64(1000).Str("0123456789")).Code(), kFxOk);
    // Bytes 0 to 599 lie inside the file, so the read is answered in full and adds 600 to the
    // bytes read.
    EXPECT_EQ(s.Call(kFxpRead, Body().U32(3).Str(file).U64(0).U32(600)).Data().size(), 600u);
    // Offset 2000 is past the end at 1010. The request counts as a read with the EOF status but
    // adds nothing to the bytes read.
    EXPECT_EQ(s.Call(kFxpRead, Body().U32(4).Str(file).U64(2000).U32(600)).Code(), kFxEof);
    EXPECT_EQ(s.Call(kFxpStat, Body().U32(5).Str(dir / "absent")).Code(), kFxNoSuchFile);
    EXPECT_EQ(s.Call(kFxpStat, Body().U32(6).Str("/etc/passwd")).Code(), kFxPermissionDenied);  // outside the root
    EXPECT_EQ(s.Call(kFxpExtended, Body().U32(7).Str("nothing@example.com")).Code(), kFxOpUnsupported);
    // A second handle beside the file's; closing it on the next line must bring the open count
    // back to one.
    std::string listing = s.Call(kFxpOpendir, Body().U32(8).Str(dir.path())).Handle();
    EXPECT_EQ(s.Call(kFxpClose, Body().U32(9).Str(listing)).Code(), kFxOk);
    // A failed close must leave the gauge alone. If it were lowered here too, the check on the
    // next line would see 0 instead of 1.
    EXPECT_EQ(s.Call(kFxpClose, Body().U32(10).Str(listing)).Code(), kFxFailure);  // closed already
    EXPECT_EQ(metrics->Read().handles, 1);
    // The client sends no close for the file, so it is the end of the session that must give its
    // handle back; the final snapshot expects 0 handles.
    s.Finish();  // with the file still open
  }
  Snapshot s = metrics->Read();
  EXPECT_EQ(Requests(s, "init", kFxOk), 1u);
  EXPECT_EQ(Requests(s, "open", kFxOk), 1u);
  EXPECT_EQ(Requests(s, "write", kFxOk), 1u);
  EXPECT_EQ(Requests(s, "read", kFxOk), 1u);
  EXPECT_EQ(Requests(s, "read", kFxEof), 1u);
  EXPECT_EQ(Requests(s, "stat", kFxNoSuchFile), 1u);
  EXPECT_EQ(Requests(s, "stat", kFxPermissionDenied), 1u);
  EXPECT_EQ(Requests(s, "extended", kFxOpUnsupported), 1u);
  EXPECT_EQ(Requests(s, "opendir", kFxOk), 1u);
  EXPECT_EQ(Requests(s, "close", kFxOk), 1u);
  EXPECT_EQ(Requests(s, "close", kFxFailure), 1u);
  // One init, one open, one write, two reads, two stats, one extended, one opendir and two closes
  // make 11.
  EXPECT_EQ(Total(s), 11u);
  EXPECT_EQ(s.readBytes, 600u);
  EXPECT_EQ(s.writtenBytes, 10u);
  EXPECT_EQ(s.handles, 0);
  // Adds up the latency buckets of all classes. The sum equals the request count only if refused
  // and failed requests are timed as well, and each in a single bucket.
  uint64_t timed = 0;
  for (const auto& buckets : s.latencyBuckets) {
    for (uint64_t n : buckets) timed += n;
  }
  EXPECT_EQ(timed, 11u);
  // Index 0 is the class labelled "data"; the scrape text test below fills the same index and
  // looks for that label.
  const size_t data = 0;
  uint64_t dataTimed = 0;
  for (uint64_t n : s.latencyBuckets[data]) dataTimed += n;
  EXPECT_EQ(dataTimed, 3u);  // the write and the two reads
}

// Each row of the request kinds counts under its label and is timed in its class; the labels
// are listed in the order the scrape's series have always had.
TEST(MetricsTest, EachRequestKindCountsUnderItsLabelAndClass) {
  // What the metrics must give for one request kind: the label from KindName and the class from
  // ClassName.
  struct Row {
    const char* label;
    const char* latencyClass;
  };
  // Keyed by the request's name. The 20 packet types each have their own label, while of the 11
  // named extensions only statvfs and posix_rename do; the other nine share "extended" with
  // unknown ones. That makes 31 rows but 22 labels.
  const std::map<std::string, Row> expected = {
      {"SSH_FXP_INIT", {"init", "metadata"}},         {"SSH_FXP_OPEN", {"open", "metadata"}},
      {"SSH_FXP_CLOSE", {"close", "metadata"}},       {"SSH_FXP_READ", {"read", "data"}},
      {"SSH_FXP_WRITE", {"write", "data"}},           {"SSH_FXP_LSTAT", {"lstat", "metadata"}},
      {"SSH_FXP_FSTAT", {"fstat", "metadata"}},       {"SSH_FXP_SETSTAT", {"setstat", "metadata"}},
      {"SSH_FXP_FSETSTAT", {"fsetstat", "metadata"}}, {"SSH_FXP_OPENDIR", {"opendir", "directory"}},
      {"SSH_FXP_READDIR", {"readdir", "directory"}},  {"SSH_FXP_REMOVE", {"remove", "metadata"}},
      {"SSH_FXP_MKDIR", {"mkdir", "directory"}},      {"SSH_FXP_RMDIR", {"rmdir", "directory"}},
      {"SSH_FXP_REALPATH", {"realpath", "metadata"}}, {"SSH_FXP_STAT", {"stat", "metadata"}},
      {"SSH_FXP_RENAME", {"rename", "metadata"}},     {"SSH_FXP_READLINK", {"readlink", "metadata"}},
      {"SSH_FXP_SYMLINK", {"symlink", "metadata"}},   {"SSH_FXP_EXTENDED", {"extended", "metadata"}},
      {kExtStatVfs, {"statvfs", "metadata"}},         {kExtPosixRename, {"posix_rename", "metadata"}},
      {kExtFstatVfs, {"extended", "metadata"}},       {kExtHardlink, {"extended", "metadata"}},
      {kExtFsync, {"extended", "metadata"}},          {kExtLsetstat, {"extended", "metadata"}},
      {kExtLimits, {"extended", "metadata"}},         {kExtExpandPath, {"extended", "metadata"}},
      {kExtCopyData, {"extended", "metadata"}},       {kExtHomeDirectory, {"extended", "metadata"}},
      {kExtUsersGroupsById, {"extended", "metadata"}},
  };
  // Together with the lookup in the loop, equal sizes make the check work both ways: a kind added
  // to the program fails here until it has a row, and so does a row whose kind is gone.
  ASSERT_EQ(RequestKinds().size(), expected.size());
  for (const RequestKind& row : RequestKinds()) {
    SCOPED_TRACE(row.name);
    // Stops the test before at(), which would throw for a name that is not in the map.
    ASSERT_TRUE(expected.contains(row.name));
    Request req;
    // The kind is the only member set, so the label has to follow from it alone.
    req.kind = &row;
    EXPECT_STREQ(KindName(KindOf(req)), expected.at(row.name).label);
    EXPECT_STREQ(ClassName(static_cast<size_t>(row.latency)), expected.at(row.name).latencyClass);
  }
  // Collected by index, so the comparison below pins the order and the number of labels, not just
  // their presence. Inserting a label in the middle fails it; "extended" stays last, after the two
  // extensions with labels of their own.
  std::vector<std::string> kinds;
  for (size_t k = 0; k < KindCount(); ++k) kinds.push_back(KindName(k));
  EXPECT_EQ(kinds, (std::vector<std::string>{"init",     "open",     "close",    "read",    "write",   "lstat",
                                             "fstat",    "setstat",  "fsetstat", "opendir", "readdir", "remove",
                                             "mkdir",    "rmdir",    "realpath", "stat",    "rename",  "readlink",
                                             "symlink",  "statvfs",  "posix_rename", "extended"}));
}

// Runs a snapshot through Families and the Prometheus text serializer, so the tests check what a
// scraper would read. The version is fixed to give the build info line a known value, and an empty
// locked stands for a count that could not be had.
std::string Text(const Snapshot& s, std::optional<size_t> locked) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Families(s, locked, "9.8.7"));
  return out.str();
}

// The scrape's text for given counts: one series per label set that can happen, request series
// only for what happened, histogram buckets cumulative up to +Inf with the sum in seconds.
TEST(MetricsTest, FamiliesText) {
  Snapshot s;
  s.accepted = 3;
  // The arrays are indexed by enum value, and a scoped enum needs the cast to become an index.
  s.refused[static_cast<size_t>(Refusal::kProxy)] = 2;
  s.logins[static_cast<size_t>(LoginMethod::kPublicKey)][static_cast<size_t>(LoginResult::kLocked)] = 4;
  s.logins[static_cast<size_t>(LoginMethod::kPassword)][static_cast<size_t>(LoginResult::kExpired)] = 2;
  s.logins[static_cast<size_t>(LoginMethod::kPassword)][static_cast<size_t>(LoginResult::kAddress)] = 3;
  s.requests[Kind("write")][kFxOk] = 5;
  // The snapshot's buckets hold separate counts, which the text must add up: 1 in the first and 2
  // in the fourth give 1 at 0.0001, still 1 at 0.00025, and 3 from 0.001 to 10.
  s.latencyBuckets[0][0] = 1;
  s.latencyBuckets[0][3] = 2;
  // The index one past the last bound is for requests slower than all bounds. This one shows only
  // in +Inf and in the count, which rise from 3 to 4.
  s.latencyBuckets[0][kLatencyBounds.size()] = 1;
  // Kept in nanoseconds; divided by 1,000,000,000 it must appear as 12.5 seconds.
  s.latencyNanos[0] = 12'500'000'000;
  s.sessions = 1;
  s.actions[static_cast<size_t>(ActionResult::kTimeout)] = 6;
  s.actionsDropped = 8;
  const std::string text = Text(s, 7);
  // The closing newline is part of each text, so a value of 2 cannot match 20. Lines with 0 show
  // that these series are present before anything has happened, and a TYPE line joined to its
  // sample pins that the two are adjacent.
  for (const char* line : {
           "corvane_build_info{version=\"9.8.7\"} 1\n",
           "# TYPE corvane_connections_accepted_total counter\ncorvane_connections_accepted_total 3\n",
           "corvane_connections_refused_total{reason=\"proxy\"} 2\n",
           "corvane_connections_refused_total{reason=\"per_host_limit\"} 0\n",
           "corvane_sessions_open 1\n",
           "corvane_logins_total{method=\"publickey\",result=\"locked\"} 4\n",
           "corvane_logins_total{method=\"password\",result=\"success\"} 0\n",
           "corvane_logins_total{method=\"password\",result=\"expired\"} 2\n",
           "corvane_logins_total{method=\"password\",result=\"address_not_allowed\"} 3\n",
           "corvane_logins_total{method=\"publickey\",result=\"address_not_allowed\"} 0\n",
           "corvane_addresses_locked 7\n",
           "corvane_sftp_requests_total{kind=\"write\",status=\"ok\"} 5\n",
           "corvane_sftp_request_duration_seconds_bucket{class=\"data\",le=\"0.0001\"} 1\n",
           "corvane_sftp_request_duration_seconds_bucket{class=\"data\",le=\"0.00025\"} 1\n",
           "corvane_sftp_request_duration_seconds_bucket{class=\"data\",le=\"0.001\"} 3\n",
           "corvane_sftp_request_duration_seconds_bucket{class=\"data\",le=\"10\"} 3\n",
           "corvane_sftp_request_duration_seconds_bucket{class=\"data\",le=\"+Inf\"} 4\n",
           "corvane_sftp_request_duration_seconds_sum{class=\"data\"} 12.5\n",
           "corvane_sftp_request_duration_seconds_count{class=\"data\"} 4\n",
           "corvane_sftp_request_duration_seconds_count{class=\"metadata\"} 0\n",
           "# TYPE corvane_actions_total counter\ncorvane_actions_total{result=\"ok\"} 0\n",
           "corvane_actions_total{result=\"timeout\"} 6\n",
           "corvane_actions_total{result=\"failed\"} 0\n",
           "# TYPE corvane_actions_dropped_total counter\ncorvane_actions_dropped_total 8\n",
       }) {
    // A search for the substring leaves the order of the families free, and a failure prints the
    // whole text.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // Only a write with status ok was counted, so a series with another status would mean that zero
  // request counts are written out.
  EXPECT_EQ(text.find("status=\"eof\""), std::string::npos) << text;
  // A lockout folder that cannot be read leaves the gauge out rather than report none.
  EXPECT_EQ(Text(s, std::nullopt).find("corvane_addresses_locked"), std::string::npos);
}

// A request the account's permissions refuse counts as refused for its reason; a path outside the
// root (code 3 too) and an ordinary failure (code 4) do not.
TEST(MetricsTest, RefusalsByTheAccountsRulesCountByReason) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  auto metrics = std::make_shared<Metrics>();
  // Only listing is granted, from the root down, so opening for reading and removing are both
  // refused by the rules.
  Result<Permissions> permissions = Permissions::Parse({{"/", {"list"}}});
  ASSERT_TRUE(permissions.Ok());
  {
    RawSession s({RootDirectory(dir.path()), WithPermissions(permissions.Value()), WithRequestObserver(metrics)});
    EXPECT_EQ(s.Call(kFxpOpen, Body().U32(1).Str(dir / "f").U32(kOpenRead).U32(0)).Code(), kFxPermissionDenied);
    EXPECT_EQ(s.Call(kFxpRemove, Body().U32(2).Str(dir / "f")).Code(), kFxPermissionDenied);
    // Answered with the same code as the two before it. The counter therefore cannot go by the
    // status; it needs the reason for the refusal.
    EXPECT_EQ(s.Call(kFxpStat, Body().U32(3).Str("/etc/passwd")).Code(), kFxPermissionDenied);
    // No handle "9" was given out in this session, so this is a plain failure.
    EXPECT_EQ(s.Call(kFxpClose, Body().U32(4).Str("9")).Code(), kFxFailure);
    s.Finish();
  }
  Snapshot s = metrics->Read();
  // Three requests were answered with permission denied, but only the open and the remove were
  // refused by a rule.
  EXPECT_EQ(s.refusedRequests[static_cast<size_t>(corvane::sftp::RuleRefusal::kPermission)], 2u);
  EXPECT_EQ(s.refusedRequests[static_cast<size_t>(corvane::sftp::RuleRefusal::kQuota)], 0u);
  const std::string text = Text(s, 0);
  EXPECT_NE(text.find("corvane_sftp_requests_refused_total{reason=\"permission\"} 2\n"), std::string::npos) << text;
  // A reason that has not occurred is still listed, with 0.
  EXPECT_NE(text.find("corvane_sftp_requests_refused_total{reason=\"quota\"} 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::core::metrics
