#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sftp/server.h"
#include "sftp/status.h"

// The server's counters for its Prometheus endpoint. Everything is counted with relaxed
// atomics and nothing takes a lock: the requests of the SFTP sessions count into one of several
// shards chosen per thread, so that the workers of busy sessions do not keep taking one cache
// line from each other; a scrape sums the shards.
namespace corvane::core::metrics {

// Why a connection was closed before its client could log in.
enum class Refusal : uint8_t {
  kPerHost,      // too many connections from its address waiting to log in
  kOldest,       // the oldest waiting one, closed to make room for a newcomer
  kDescriptors,  // too few descriptors left
  kProxy,        // a PROXY header missing, malformed, or from an address not trusted
};
inline constexpr size_t kRefusals = 4;
const char* RefusalName(Refusal refusal);

enum class LoginMethod : uint8_t { kPassword, kPublicKey };
inline constexpr size_t kLoginMethods = 2;
const char* LoginMethodName(LoginMethod method);

enum class LoginResult : uint8_t {
  kSuccess,
  kWrongSecret,     // an account of that name exists; the password or key is not its
  kUnknownAccount,  // no account of that name (or no accounts at all)
  kDisabled,        // the account is disabled
  kLocked,          // the client's address is locked out
  kError,           // the lockout ledger could not be used
  kExpired,         // the account's "expires" day has passed
  kAddress,         // the account does not log in from the client's address ("allow_from")
};
inline constexpr size_t kLoginResults = 8;
const char* LoginResultName(LoginResult result);

// How an action's run ended (see core/actions).
enum class ActionResult : uint8_t { kOk, kFailed, kTimeout };
inline constexpr size_t kActionResults = 3;
const char* ActionResultName(ActionResult result);

// The SFTP request kinds metrics count apart: the labels of the request kinds' rows (see
// sftp/kinds.h), each once, in the order of its first row.
size_t KindCount();
const char* KindName(size_t kind);
// The kind of a decoded request.
size_t KindOf(const corvane::sftp::Request& req);

// The statuses a reply can carry: the SFTP status codes 0 to 8, and "other" for any other code.
// A reply that is not a STATUS (a handle, data, names, attributes) counts as "ok".
inline constexpr size_t kStatuses = 10;
const char* StatusName(size_t status);

// The latency classes, as the request kinds' rows give them (sftp::Latency): data,
// directory, metadata.
inline constexpr size_t kClasses = 3;
const char* ClassName(size_t latencyClass);

// Upper bounds of the latency histogram's buckets, in seconds; above the last is +Inf.
inline constexpr std::array<double, 16> kLatencyBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                          0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                          1,      2.5,     5,      10};

// The counters summed over the shards at one moment.
struct Snapshot {
  uint64_t accepted = 0;
  std::array<uint64_t, kRefusals> refused{};
  int64_t sessions = 0;
  int64_t channels = 0;
  std::array<std::array<uint64_t, kLoginResults>, kLoginMethods> logins{};
  std::vector<std::array<uint64_t, kStatuses>> requests = std::vector<std::array<uint64_t, kStatuses>>(KindCount());  // by kind
  // Requests the account's rules refused, by sftp::Refusal (the first, kNone, stays 0).
  std::array<uint64_t, corvane::sftp::kRuleRefusals> refusedRequests{};
  uint64_t readBytes = 0;
  uint64_t writtenBytes = 0;
  int64_t handles = 0;
  std::array<uint64_t, kActionResults> actions{};  // by ActionResult
  uint64_t actionsDropped = 0;
  // Per class: the count of each bucket (not cumulative), the last one above every bound.
  std::array<std::array<uint64_t, kLatencyBounds.size() + 1>, kClasses> latencyBuckets{};
  std::array<uint64_t, kClasses> latencyNanos{};
};

class Metrics final : public corvane::sftp::RequestObserver {
 public:
  // Adds one to a gauge while it lives: an open session or channel.
  class Open {
   public:
    explicit Open(std::atomic<int64_t>* gauge) : gauge_(gauge) {
      if (gauge_) gauge_->fetch_add(1, std::memory_order_relaxed);
    }
    ~Open() {
      if (gauge_) gauge_->fetch_sub(1, std::memory_order_relaxed);
    }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    std::atomic<int64_t>* gauge_;
  };

  Metrics();
  ~Metrics() override;

  void Accepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }
  void Refused(Refusal refusal) { refused_[static_cast<size_t>(refusal)].fetch_add(1, std::memory_order_relaxed); }
  void Login(LoginMethod method, LoginResult result) {
    logins_[static_cast<size_t>(method)][static_cast<size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  }
  void ActionRan(ActionResult result) {
    actions_[static_cast<size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  }
  void ActionDropped() { actionsDropped_.fetch_add(1, std::memory_order_relaxed); }
  // A logged-in connection, and a session channel.
  std::atomic<int64_t>* SessionGauge() { return &sessions_; }
  std::atomic<int64_t>* ChannelGauge() { return &channels_; }

  void Answered(const corvane::sftp::Request& req, const corvane::sftp::Packet& reply,
                std::chrono::nanoseconds latency, bool closedHandle) override;
  void ClosedLeftOpen(size_t handles) override;

  Snapshot Read() const;

 private:
  struct Shard;
  Shard& mine();

  std::atomic<uint64_t> accepted_{0};
  std::array<std::atomic<uint64_t>, kRefusals> refused_{};
  std::atomic<int64_t> sessions_{0};
  std::atomic<int64_t> channels_{0};
  std::array<std::array<std::atomic<uint64_t>, kLoginResults>, kLoginMethods> logins_{};
  std::array<std::atomic<uint64_t>, corvane::sftp::kRuleRefusals> refusedRequests_{};  // rare: not sharded
  std::array<std::atomic<uint64_t>, kActionResults> actions_{};
  std::atomic<uint64_t> actionsDropped_{0};
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace corvane::core::metrics
