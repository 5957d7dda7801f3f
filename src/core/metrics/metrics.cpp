#include "core/metrics/metrics.h"

#include <algorithm>

#include "sftp/protocol.h"
#include "sftp/wire.h"

namespace corvane::core::metrics {

using corvane::sftp::Extension;

namespace {

// Enough for the threads of a few busy sessions to rarely share one.
constexpr size_t kShards = 16;

constexpr const char* kKindNames[kKinds] = {
    "init",     "open",    "close",  "read",     "write",  "lstat",   "fstat",    "setstat",
    "fsetstat", "opendir", "readdir", "remove",  "mkdir",  "rmdir",   "realpath", "stat",
    "rename",   "readlink", "symlink", "statvfs", "posix_rename", "extended"};
// INIT is kind 0; the request types OPEN (3) to SYMLINK (20) are kinds 1 to 18 in that order.
constexpr size_t kTypeToKind = corvane::sftp::kFxpOpen - 1;
constexpr size_t kStatVfs = 19, kPosixRename = 20, kOtherExtended = 21;

constexpr const char* kStatusNames[kStatuses] = {
    "ok",     "eof", "no_such_file", "permission_denied", "failure", "bad_message", "no_connection",
    "connection_lost", "op_unsupported", "other"};

// The status of a reply, as an index of kStatusNames.
size_t statusOf(const corvane::sftp::Packet& reply) {
  constexpr size_t kHeader = 4 + 1 + 4;  // length, type, id
  if (reply.size() < kHeader + 4 || reply[4] != corvane::sftp::kFxpStatus) return 0;
  uint32_t code = corvane::sftp::GetU32(reply.data() + kHeader);
  return std::min<size_t>(code, kStatuses - 1);
}

// The bytes of file data a READ's DATA reply carries.
uint64_t dataBytes(const corvane::sftp::Packet& reply) {
  constexpr size_t kHeader = 4 + 1 + 4;
  if (reply.size() < kHeader + 4 || reply[4] != corvane::sftp::kFxpData) return 0;
  return corvane::sftp::GetU32(reply.data() + kHeader);
}

size_t bucketOf(std::chrono::nanoseconds latency) {
  const double seconds = std::chrono::duration<double>(latency).count();
  return std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) - kLatencyBounds.begin();
}

}  // namespace

struct alignas(64) Metrics::Shard {
  std::array<std::array<std::atomic<uint64_t>, kStatuses>, kKinds> requests{};
  std::atomic<uint64_t> readBytes{0};
  std::atomic<uint64_t> writtenBytes{0};
  std::atomic<int64_t> handles{0};
  std::array<std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1>, kClasses> latencyBuckets{};
  std::array<std::atomic<uint64_t>, kClasses> latencyNanos{};
};

const char* RefusalName(Refusal refusal) {
  constexpr const char* kNames[kRefusals] = {"per_host_limit", "oldest_closed", "descriptors", "proxy"};
  return kNames[static_cast<size_t>(refusal)];
}

const char* LoginMethodName(LoginMethod method) { return method == LoginMethod::kPassword ? "password" : "publickey"; }

const char* LoginResultName(LoginResult result) {
  constexpr const char* kNames[kLoginResults] = {"success", "wrong_secret", "unknown_account",
                                                 "disabled", "locked", "error"};
  return kNames[static_cast<size_t>(result)];
}

const char* KindName(size_t kind) { return kKindNames[kind]; }

size_t KindOf(const corvane::sftp::Request& req) {
  if (req.type == corvane::sftp::kFxpInit) return 0;
  if (req.type >= corvane::sftp::kFxpOpen && req.type <= corvane::sftp::kFxpSymlink) return req.type - kTypeToKind;
  if (req.extension == Extension::kStatVfs) return kStatVfs;
  if (req.extension == Extension::kPosixRename) return kPosixRename;
  return kOtherExtended;
}

const char* StatusName(size_t status) { return kStatusNames[status]; }

const char* ClassName(size_t latencyClass) {
  constexpr const char* kNames[kClasses] = {"data", "directory", "metadata"};
  return kNames[latencyClass];
}

size_t ClassOf(size_t kind) {
  switch (kind + kTypeToKind) {
    case corvane::sftp::kFxpRead:
    case corvane::sftp::kFxpWrite:
      return 0;
    case corvane::sftp::kFxpOpendir:
    case corvane::sftp::kFxpReaddir:
    case corvane::sftp::kFxpMkdir:
    case corvane::sftp::kFxpRmdir:
      return 1;
    default:
      return 2;
  }
}

Metrics::Metrics() : shards_(std::make_unique<Shard[]>(kShards)) {}
Metrics::~Metrics() = default;

Metrics::Shard& Metrics::mine() {
  // Threads take the shards in turn as they first count.
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[index];
}

void Metrics::Answered(const corvane::sftp::Request& req, const corvane::sftp::Packet& reply,
                       std::chrono::nanoseconds latency, bool closedHandle) {
  constexpr auto relaxed = std::memory_order_relaxed;
  Shard& shard = mine();
  const size_t kind = KindOf(req);
  const size_t status = statusOf(reply);
  shard.requests[kind][status].fetch_add(1, relaxed);
  const size_t latencyClass = ClassOf(kind);
  shard.latencyBuckets[latencyClass][bucketOf(latency)].fetch_add(1, relaxed);
  shard.latencyNanos[latencyClass].fetch_add(static_cast<uint64_t>(latency.count()), relaxed);
  switch (req.type) {
    case corvane::sftp::kFxpRead:
      shard.readBytes.fetch_add(dataBytes(reply), relaxed);
      break;
    case corvane::sftp::kFxpWrite:
      if (status == corvane::sftp::kFxOk) shard.writtenBytes.fetch_add(req.payloadSize, relaxed);
      break;
    case corvane::sftp::kFxpOpen:
    case corvane::sftp::kFxpOpendir:
      if (reply.size() > 4 && reply[4] == corvane::sftp::kFxpHandle) shard.handles.fetch_add(1, relaxed);
      break;
    case corvane::sftp::kFxpClose:
      if (closedHandle) shard.handles.fetch_sub(1, relaxed);
      break;
    default:
      break;
  }
}

void Metrics::ClosedLeftOpen(size_t handles) {
  mine().handles.fetch_sub(static_cast<int64_t>(handles), std::memory_order_relaxed);
}

Snapshot Metrics::Read() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  Snapshot s;
  s.accepted = accepted_.load(relaxed);
  for (size_t i = 0; i < kRefusals; ++i) s.refused[i] = refused_[i].load(relaxed);
  s.sessions = sessions_.load(relaxed);
  s.channels = channels_.load(relaxed);
  for (size_t m = 0; m < kLoginMethods; ++m) {
    for (size_t r = 0; r < kLoginResults; ++r) s.logins[m][r] = logins_[m][r].load(relaxed);
  }
  for (size_t i = 0; i < kShards; ++i) {
    const Shard& shard = shards_[i];
    for (size_t k = 0; k < kKinds; ++k) {
      for (size_t st = 0; st < kStatuses; ++st) s.requests[k][st] += shard.requests[k][st].load(relaxed);
    }
    s.readBytes += shard.readBytes.load(relaxed);
    s.writtenBytes += shard.writtenBytes.load(relaxed);
    s.handles += shard.handles.load(relaxed);
    for (size_t c = 0; c < kClasses; ++c) {
      for (size_t b = 0; b <= kLatencyBounds.size(); ++b) s.latencyBuckets[c][b] += shard.latencyBuckets[c][b].load(relaxed);
      s.latencyNanos[c] += shard.latencyNanos[c].load(relaxed);
    }
  }
  return s;
}

}  // namespace corvane::core::metrics
