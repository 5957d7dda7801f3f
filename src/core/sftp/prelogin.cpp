/*
 * Keeps track of connections that are still logging in, and refuses or stops some when there are
 * too many. Admit and AdmitBalancer append an entry to waiting_ and return a Place whose
 * destructor takes it out again; Identify recounts a balancer's entry under its client. One mutex
 * guards the lists, the counts and the burst's state, and the methods ending in Locked expect it
 * to be held. A Place refers back to its limits object, which must outlive it.
 */
#include "core/sftp/prelogin.h"

#include "formatter/util/format.h"

namespace corvane::core::sftp {

namespace {
// One line at most this often while refusals go on; it counts those since the line before.
constexpr auto kBurstLine = std::chrono::seconds(10);
}  // namespace

PreLoginLimits::Place::~Place() { limits_.release(entry_); }

std::unique_ptr<PreLoginLimits::Place> PreLoginLimits::Admit(const std::string& host,
                                                             std::shared_ptr<ssh::Waker> stop) {
  return admit(host, std::move(stop), true);
}

std::unique_ptr<PreLoginLimits::Place> PreLoginLimits::AdmitBalancer(const std::string& host,
                                                                     std::shared_ptr<ssh::Waker> stop) {
  return admit(host, std::move(stop), false);
}

std::unique_ptr<PreLoginLimits::Place> PreLoginLimits::admit(const std::string& host,
                                                             std::shared_ptr<ssh::Waker> stop, bool perHost) {
  std::lock_guard lock(mu_);
  // Checked before the total, so a newcomer refused here pushes nobody out.
  if (perHost && !roomLocked(host)) return nullptr;
  // A total of 0 sets no bound.
  if (limits_.total > 0 && waiting_.size() >= limits_.total) {
    // The oldest makes room: its handshake ends at its next wake-up and gives its place back.
    Place::Entry& oldest = waiting_.front();
    oldest.stop->Stop();
    oldest.evicted = true;
    noteLocked(oldest.host, metrics::Refusal::kOldest, "too many waiting to log in, the oldest closed");
    uncountLocked(oldest);
    // Splicing moves the node without invalidating the iterator in its Place. The entry is
    // uncounted already, so release only erases it.
    evicted_.splice(evicted_.end(), waiting_, waiting_.begin());
  }
  if (perHost) ++perHost_[host];
  waiting_.push_back(Place::Entry{host, std::move(stop), false, perHost});
  flushLocked(Clock::now());
  return std::unique_ptr<Place>(new Place(*this, std::prev(waiting_.end())));
}

bool PreLoginLimits::Identify(Place& place, const std::string& client) {
  std::lock_guard lock(mu_);
  Place::Entry& entry = *place.entry_;
  // An evicted connection is ending already.
  if (entry.evicted || !roomLocked(client)) return false;
  // Does nothing for a balancer's entry, which has no count under its host yet.
  uncountLocked(entry);
  entry.host = client;
  entry.perHost = true;
  ++perHost_[client];
  return true;
}

void PreLoginLimits::release(std::list<Place::Entry>::iterator entry) {
  std::lock_guard lock(mu_);
  if (entry->evicted) {
    evicted_.erase(entry);
    return;
  }
  uncountLocked(*entry);
  waiting_.erase(entry);
  flushLocked(Clock::now());
}

bool PreLoginLimits::roomLocked(const std::string& host) {
  auto fromHost = perHost_.find(host);
  if (fromHost == perHost_.end() || fromHost->second < limits_.perHost) return true;
  noteLocked(host, metrics::Refusal::kPerHost, "too many from one address");
  return false;
}

// Dropping a count that reaches 0 keeps the map from growing with every address ever seen.
void PreLoginLimits::uncountLocked(const Place::Entry& entry) {
  if (entry.perHost && --perHost_[entry.host] == 0) perHost_.erase(entry.host);
}

void PreLoginLimits::NoteRefused(const std::string& host, metrics::Refusal kind, std::string reason) {
  std::lock_guard lock(mu_);
  noteLocked(host, kind, std::move(reason));
}

size_t PreLoginLimits::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void PreLoginLimits::noteLocked(const std::string& host, metrics::Refusal kind, std::string reason) {
  if (metrics_) metrics_->Refused(kind);
  ++refused_;
  lastHost_ = host;
  lastReason_ = std::move(reason);
  flushLocked(Clock::now());
}

// No timer runs: after a line at 0 s, refusals up to 10 s are only counted, and the next
// admission, release or refusal from then on writes them.
void PreLoginLimits::flushLocked(Clock::time_point now) {
  if (refused_ == 0 || now - lastLine_ < kBurstLine) return;
  logger_.Warnf("连接：SFTP 拒绝未登录的连接 %d 个，原因：%s，最近一个来自：%s", refused_, lastReason_, lastHost_);
  refused_ = 0;
  lastLine_ = now;
}

}  // namespace corvane::core::sftp
