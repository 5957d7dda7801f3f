/*
 * Counts the server's events and turns the counts into a snapshot for a scrape. Answered takes one
 * SFTP request with its reply, derives indices for kind, status and latency bucket, and adds to
 * the shard of the calling thread; ClosedLeftOpen corrects the handle count the same way. Read
 * sums the shards and copies the unsharded counters. The table of kinds is built once from the
 * request rows and sizes the per-kind arrays of shards and snapshots, so their indices agree. The
 * name functions turn the same indices into labels and expect them in range.
 */
#include "core/metrics/metrics.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "sftp/kinds.h"
#include "sftp/protocol.h"
#include "sftp/wire.h"

namespace corvane::core::metrics {

using corvane::sftp::Latency;
using corvane::sftp::ReplyHeader;
using corvane::sftp::RequestKind;
using corvane::sftp::WireReader;

namespace {

// Enough for the threads of a few busy sessions to rarely share one.
constexpr size_t kShards = 16;

// The kinds by label (see KindCount), and each row's kind.
struct Kinds {
  std::vector<const char*> names;
  std::vector<size_t> ofRow;  // by the row's IndexOf
};

// Built on the first call; C++ makes that initialization of a static local thread-safe, and the
// table is not changed afterwards, so it is read without a lock.
const Kinds& kinds() {
  static const Kinds kKinds = [] {
    Kinds k;
    for (const RequestKind& row : corvane::sftp::RequestKinds()) {
      // Labels are compared by content, as equal text may sit at different addresses. Rows
      // labelled a, b, a give names {a, b} and ofRow {0, 1, 0}.
      auto same = std::find_if(k.names.begin(), k.names.end(),
                               [&](const char* name) { return std::string_view(name) == row.label; });
      // Must come before the push: for a new label same is the end, so the index equals the
      // current size, which is the place push_back then fills.
      k.ofRow.push_back(static_cast<size_t>(same - k.names.begin()));
      if (same == k.names.end()) k.names.push_back(row.label);
    }
    return k;
  }();
  return kKinds;
}

// The position is the status code itself, so the order is fixed: code 3 has to find
// "permission_denied". The last entry collects the codes above 8.
constexpr const char* kStatusNames[kStatuses] = {
    "ok",     "eof", "no_such_file", "permission_denied", "failure", "bad_message", "no_connection",
    "connection_lost", "op_unsupported", "other"};

// The first number after the header of a reply of type, if it is one: a STATUS's code, the
// length of a DATA's bytes.
std::optional<uint32_t> firstNumber(const std::optional<ReplyHeader>& reply, uint8_t type) {
  uint32_t n;
  // The short circuit matters: the header is looked at only if there is one, and n is used only
  // after U32 has filled it.
  if (!reply || reply->type != type || !WireReader(reply->rest).U32(n)) return std::nullopt;
  return n;
}

// The status of a reply, as an index of kStatusNames.
size_t statusOf(const std::optional<ReplyHeader>& reply) {
  // Without a STATUS code the value falls back to 0, "ok", which also covers a reply whose header
  // could not be read. Larger codes are capped: 31 becomes min(31, 9) = 9, "other".
  return std::min<size_t>(firstNumber(reply, corvane::sftp::kFxpStatus).value_or(0), kStatuses - 1);
}

// Finds the first bound not below the latency, so a latency equal to a bound falls in that bound's
// bucket, as Prometheus's "le" wants. 3 ms gives index 5 (bound 0.005); 12 s gives 16, one past
// the last bound.
size_t bucketOf(std::chrono::nanoseconds latency) {
  const double seconds = std::chrono::duration<double>(latency).count();
  return std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) - kLatencyBounds.begin();
}

}  // namespace

// Aligned to 64 bytes so that two shards do not share a cache line of that size, which would undo
// the sharding.
struct alignas(64) Metrics::Shard {
  // On the heap because the number of kinds is known only at run time. make_unique
  // value-initializes the array, so the counts start at zero.
  std::unique_ptr<std::array<std::atomic<uint64_t>, kStatuses>[]> requests =
      std::make_unique<std::array<std::atomic<uint64_t>, kStatuses>[]>(KindCount());
  std::atomic<uint64_t> readBytes{0};
  std::atomic<uint64_t> writtenBytes{0};
  // Signed, since one shard can fall below zero when a handle counted on one thread is closed on
  // another. Only the sum over the shards means anything.
  std::atomic<int64_t> handles{0};
  std::array<std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1>, kClasses> latencyBuckets{};
  std::array<std::atomic<uint64_t>, kClasses> latencyNanos{};
};

const char* RefusalName(Refusal refusal) {
  // In the order of the enumerators, with no range check. A new Refusal needs kRefusals raised and
  // a name here, or its entry is a null pointer.
  constexpr const char* kNames[kRefusals] = {"per_host_limit", "oldest_closed", "descriptors", "proxy"};
  return kNames[static_cast<size_t>(refusal)];
}

const char* LoginMethodName(LoginMethod method) { return method == LoginMethod::kPassword ? "password" : "publickey"; }

const char* LoginResultName(LoginResult result) {
  constexpr const char* kNames[kLoginResults] = {"success", "wrong_secret", "unknown_account", "disabled",
                                                 "locked",  "error",        "expired",         "address_not_allowed"};
  return kNames[static_cast<size_t>(result)];
}

const char* ActionResultName(ActionResult result) {
  constexpr const char* kNames[kActionResults] = {"ok", "failed", "timeout"};
  return kNames[static_cast<size_t>(result)];
}

size_t KindCount() { return kinds().names.size(); }

// Returns the row's own label, not a copy; kind must be below KindCount().
const char* KindName(size_t kind) { return kinds().names[kind]; }

// Dereferences req.kind, so the request must have been matched to a row.
size_t KindOf(const corvane::sftp::Request& req) { return kinds().ofRow[corvane::sftp::IndexOf(*req.kind)]; }

const char* StatusName(size_t status) { return kStatusNames[status]; }

const char* ClassName(size_t latencyClass) {
  constexpr const char* kNames[] = {"data", "directory", "metadata"};
  // Breaks the build when the names and the classes no longer agree in number or kMetadata is no
  // longer the last class.
  static_assert(std::size(kNames) == kClasses && static_cast<size_t>(Latency::kMetadata) == kClasses - 1);
  return kNames[latencyClass];
}

Metrics::Metrics() : shards_(std::make_unique<Shard[]>(kShards)) {}
// Defined here, where Shard is complete: the header only declares it, and unique_ptr cannot delete
// an array of an incomplete type.
Metrics::~Metrics() = default;

Metrics::Shard& Metrics::mine() {
  // Threads take the shards in turn as they first count.
  static std::atomic<size_t> next{0};
  // The index belongs to the thread, not to this object, and fits any Metrics since each has
  // kShards shards. The 17th thread gets 16 % 16 = 0 and shares with the first, which is why the
  // shards still need atomics.
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[index];
}

void Metrics::Answered(const corvane::sftp::Request& req, const corvane::sftp::Packet& reply,
                       std::chrono::nanoseconds latency, bool closedHandle) {
  constexpr auto relaxed = std::memory_order_relaxed;
  Shard& shard = mine();
  const std::optional<ReplyHeader> header = corvane::sftp::ReadReplyHeader(reply);
  const size_t status = statusOf(header);
  shard.requests[KindOf(req)][status].fetch_add(1, relaxed);
  // Only these two codes are looked into for a rule's refusal. A failure with another cause lands
  // in slot 0, which Read leaves out.
  if (status == corvane::sftp::kFxPermissionDenied || status == corvane::sftp::kFxFailure) {
    refusedRequests_[static_cast<size_t>(corvane::sftp::RuleRefusalOf(reply))].fetch_add(1, relaxed);
  }
  const auto latencyClass = static_cast<size_t>(req.kind->latency);
  shard.latencyBuckets[latencyClass][bucketOf(latency)].fetch_add(1, relaxed);
  shard.latencyNanos[latencyClass].fetch_add(static_cast<uint64_t>(latency.count()), relaxed);
  // Bytes read are taken from the DATA reply, so a READ answered with a STATUS, as at the end of a
  // file, adds 0. Bytes written are known only from the request, so they count once the reply says
  // ok.
  if (req.type == corvane::sftp::kFxpRead) {
    shard.readBytes.fetch_add(firstNumber(header, corvane::sftp::kFxpData).value_or(0), relaxed);
  } else if (req.type == corvane::sftp::kFxpWrite && status == corvane::sftp::kFxOk) {
    shard.writtenBytes.fetch_add(req.payloadSize, relaxed);
  }
  // Only OPEN and OPENDIR answer with a handle.
  if (header && header->type == corvane::sftp::kFxpHandle) shard.handles.fetch_add(1, relaxed);
  if (closedHandle) shard.handles.fetch_sub(1, relaxed);
}

void Metrics::ClosedLeftOpen(size_t handles) {
  // The shard charged need not be the one that counted the opens; the sum comes out right all the
  // same.
  mine().handles.fetch_sub(static_cast<int64_t>(handles), std::memory_order_relaxed);
}

// Each counter is loaded on its own while others keep counting, so related totals may differ by
// requests in progress: a request may be included while its latency is not yet.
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
  for (size_t r = 0; r < kActionResults; ++r) s.actions[r] = actions_[r].load(relaxed);
  s.actionsDropped = actionsDropped_.load(relaxed);
  // Starts at 1 to keep the slot for kNone at 0 in the snapshot.
  for (size_t r = 1; r < corvane::sftp::kRuleRefusals; ++r) s.refusedRequests[r] = refusedRequests_[r].load(relaxed);
  for (size_t i = 0; i < kShards; ++i) {
    const Shard& shard = shards_[i];
    for (size_t k = 0; k < KindCount(); ++k) {
      for (size_t st = 0; st < kStatuses; ++st) s.requests[k][st] += shard.requests[k][st].load(relaxed);
    }
    s.readBytes += shard.readBytes.load(relaxed);
    s.writtenBytes += shard.writtenBytes.load(relaxed);
    s.handles += shard.handles.load(relaxed);
    for (size_t c = 0; c < kClasses; ++c) {
      // Runs up to and including size(), because there is one bucket more than there are bounds.
      for (size_t b = 0; b <= kLatencyBounds.size(); ++b) s.latencyBuckets[c][b] += shard.latencyBuckets[c][b].load(relaxed);
      s.latencyNanos[c] += shard.latencyNanos[c].load(relaxed);
    }
  }
  return s;
}

}  // namespace corvane::core::metrics
