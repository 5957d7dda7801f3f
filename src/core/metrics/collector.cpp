/*
 * Turns a snapshot of the server's counters into Prometheus metric families and adds the number of
 * locked addresses. Collect reads the metrics at each scrape, while the locked number comes from a
 * count that a separate thread made earlier. The scrape that finds a count due starts that thread
 * and returns the previous result without waiting for the new walk. Scrapes and the counting
 * thread share the result, its due time and the running flag under mu_; stop_ is atomic because
 * the walk reads it without that lock.
 */
#include "core/metrics/collector.h"

#include <algorithm>
#include <chrono>

#include "core/ledger/ledger.h"
#include "system/thread/thread.h"

namespace corvane::core::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(const char* name, const char* help, MetricType type) {
  return MetricFamily{name, help, type, {}};
}

// Fills the counter member only, so the sample belongs in a family of type Counter, as the
// serializer reads the member that matches the family's type. The value is a double: counts above
// 2^53 lose their last digits.
ClientMetric counter(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

ClientMetric gauge(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

MetricFamily requests(const Snapshot& s) {
  MetricFamily f = family("corvane_sftp_requests_total", "SFTP requests answered, by kind and reply status.",
                          MetricType::Counter);
  // Only the pairs that happened: most kinds never meet most statuses.
  for (size_t kind = 0; kind < KindCount(); ++kind) {
    for (size_t status = 0; status < kStatuses; ++status) {
      if (s.requests[kind][status] == 0) continue;
      f.metric.push_back(counter(static_cast<double>(s.requests[kind][status]),
                                 {{"kind", KindName(kind)}, {"status", StatusName(status)}}));
    }
  }
  return f;
}

// Histogram buckets are cumulative in Prometheus, while the snapshot counts each bucket on its
// own: counts of 3, 0 and 2 go out as 3, 3 and 5.
MetricFamily latency(const Snapshot& s) {
  MetricFamily f = family("corvane_sftp_request_duration_seconds",
                          "Time from the start of an SFTP request's execution to its reply, by class.",
                          MetricType::Histogram);
  for (size_t c = 0; c < kClasses; ++c) {
    ClientMetric m;
    m.label = {{"class", ClassName(c)}};
    uint64_t cumulative = 0;
    // Runs one step past the bounds: the extra bucket holds what exceeded the last bound and goes
    // out as +Inf.
    for (size_t b = 0; b <= kLatencyBounds.size(); ++b) {
      cumulative += s.latencyBuckets[c][b];
      double bound = b < kLatencyBounds.size() ? kLatencyBounds[b] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    // After the loop the running sum equals the +Inf bucket, as the format requires of the sample
    // count.
    m.histogram.sample_count = cumulative;
    // The metric is in seconds: 2,500,000 ns becomes 0.0025.
    m.histogram.sample_sum = static_cast<double>(s.latencyNanos[c]) / 1e9;
    f.metric.push_back(std::move(m));
  }
  return f;
}

}  // namespace

// Each family is pushed first and then filled through out.back(), so its samples must be added
// before the next push.
std::vector<MetricFamily> Families(const Snapshot& s, std::optional<size_t> locked, const std::string& version) {
  std::vector<MetricFamily> out;
  MetricFamily build = family("corvane_build_info", "The running build; the value is always 1.", MetricType::Gauge);
  build.metric.push_back(gauge(1, {{"version", version}}));
  out.push_back(std::move(build));

  out.push_back(family("corvane_connections_accepted_total", "TCP connections accepted.", MetricType::Counter));
  out.back().metric.push_back(counter(static_cast<double>(s.accepted)));

  out.push_back(family("corvane_connections_refused_total",
                       "Connections closed before their client could log in, by reason.", MetricType::Counter));
  // Reasons that never occurred are sent as 0, unlike the pairs in requests, so each series exists
  // from the first scrape.
  for (size_t r = 0; r < kRefusals; ++r) {
    out.back().metric.push_back(counter(static_cast<double>(s.refused[r]), {{"reason", RefusalName(static_cast<Refusal>(r))}}));
  }

  out.push_back(family("corvane_sessions_open", "Logged-in SSH connections open now.", MetricType::Gauge));
  out.back().metric.push_back(gauge(static_cast<double>(s.sessions)));
  out.push_back(family("corvane_channels_open", "Session channels open now.", MetricType::Gauge));
  out.back().metric.push_back(gauge(static_cast<double>(s.channels)));

  out.push_back(family("corvane_logins_total", "Login attempts decided, by method and result.", MetricType::Counter));
  for (size_t m = 0; m < kLoginMethods; ++m) {
    for (size_t r = 0; r < kLoginResults; ++r) {
      out.back().metric.push_back(counter(static_cast<double>(s.logins[m][r]),
                                          {{"method", LoginMethodName(static_cast<LoginMethod>(m))},
                                           {"result", LoginResultName(static_cast<LoginResult>(r))}}));
    }
  }

  // Tests whether there is a count, not its value: a count of 0 is still sent as 0, and the family
  // is absent only when no count is available.
  if (locked) {
    out.push_back(family("corvane_addresses_locked", "Client addresses locked out now.", MetricType::Gauge));
    out.back().metric.push_back(gauge(static_cast<double>(*locked)));
  }

  out.push_back(requests(s));
  out.push_back(family("corvane_sftp_requests_refused_total",
                       "SFTP requests the account's rules refused, by reason: a permission it lacks, a quota it "
                       "would pass.",
                       MetricType::Counter));
  // The enum value picks the counter and the text beside it is the label, so a new reason shows up
  // only once it is added to this list.
  for (auto [reason, name] : {std::pair{corvane::sftp::RuleRefusal::kPermission, "permission"},
                              std::pair{corvane::sftp::RuleRefusal::kQuota, "quota"}}) {
    out.back().metric.push_back(
        counter(static_cast<double>(s.refusedRequests[static_cast<size_t>(reason)]), {{"reason", name}}));
  }
  out.push_back(family("corvane_sftp_read_bytes_total", "File bytes read for clients (READ replies).",
                       MetricType::Counter));
  out.back().metric.push_back(counter(static_cast<double>(s.readBytes)));
  out.push_back(family("corvane_sftp_written_bytes_total", "File bytes written for clients (WRITE requests).",
                       MetricType::Counter));
  out.back().metric.push_back(counter(static_cast<double>(s.writtenBytes)));
  out.push_back(latency(s));
  out.push_back(family("corvane_sftp_handles_open", "SFTP file and directory handles open now.", MetricType::Gauge));
  out.back().metric.push_back(gauge(static_cast<double>(s.handles)));

  out.push_back(family("corvane_actions_total", "Runs of the actions called for by events, by result.",
                       MetricType::Counter));
  for (size_t r = 0; r < kActionResults; ++r) {
    out.back().metric.push_back(
        counter(static_cast<double>(s.actions[r]), {{"result", ActionResultName(static_cast<ActionResult>(r))}}));
  }
  out.push_back(family("corvane_actions_dropped_total", "Runs of actions dropped because their queue was full.",
                       MetricType::Counter));
  out.back().metric.push_back(counter(static_cast<double>(s.actionsDropped)));
  return out;
}

Collector::Collector(std::shared_ptr<const Metrics> metrics, std::string ledgerFolder)
    : metrics_(std::move(metrics)), ledgerFolder_(std::move(ledgerFolder)) {
  // Called for its side effect: nextCount_ still holds the clock's epoch, so the first count is
  // due and starts now.
  locked();
}

Collector::~Collector() {
  // Set before the join, so that CountLocked gives up at the next entry it looks at instead of
  // walking the rest of the folder.
  stop_ = true;
  std::thread counter;
  {
    // Joined without the lock, which the count takes as it ends.
    std::lock_guard lock(mu_);
    counter = std::move(counter_);
  }
  if (counter.joinable()) counter.join();
}

std::vector<MetricFamily> Collector::Collect() const { return Families(metrics_->Read(), locked(), Version()); }

std::optional<size_t> Collector::locked() const {
  std::lock_guard lock(mu_);
  if (!counting_ && std::chrono::steady_clock::now() >= nextCount_) {
    // The last count has said all it will (counting_ is false), so its thread is ending.
    if (counter_.joinable()) counter_.join();
    // The new thread may finish its walk at once, but it needs mu_ to publish, and that is held
    // here until return. So counting_ = true below cannot overwrite the false that ends the same
    // count.
    Result<std::thread> thread = system::thread::Start("lockout count", [this] { count(); });
    // Without a thread the last count stays; the next scrape tries again.
    if (thread.Ok()) {
      counter_ = std::move(thread).Value();
      counting_ = true;
    }
  }
  return locked_;
}

// Walks the folder without mu_, so scrapes go on meanwhile, and takes it only to publish.
// Durations come from the steady clock, which clock changes do not disturb; ledger times are
// compared with the system clock.
void Collector::count() const {
  const auto start = std::chrono::steady_clock::now();
  Result<size_t> locked = ledger::CountLocked(ledgerFolder_, std::chrono::system_clock::now(), &stop_);
  const auto end = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // A failed count clears the previous number rather than leaving a stale one on show.
  locked_ = locked.Ok() ? std::optional<size_t>(locked.Value()) : std::nullopt;
  // A walk of 50 ms gives a pause of 1 s, since ten times it is only 500 ms; a walk of 3 s gives
  // 30 s.
  nextCount_ = end + std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), (end - start) * 10);
  // Cleared under the same lock as the result and the due time, so locked() never sees a finished
  // count with the old due time.
  counting_ = false;
}

// The static is built once, on the first call, even with several threads calling, so the reference
// stays valid afterwards.
const std::string& Version() {
  static const std::string kVersion = CORVANE_VERSION;
  return kVersion;
}

}  // namespace corvane::core::metrics
