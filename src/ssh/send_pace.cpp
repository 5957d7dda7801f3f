#include "ssh/send_pace.h"

#include <algorithm>

namespace corvane::ssh {

size_t SendPace::Room(uint32_t window, Clock::time_point now, bool peerWaits) {
  if (seen_ && window > window_) {
    // It adjusted with at most this much not given back: whatever its rule, a lead of that much
    // makes it adjust again.
    adjustedWithin_ = std::min(adjustedWithin_, sent_ - taken_);
    // A client may also widen its window beyond what it took: that is no part of what it took.
    taken_ = std::min(taken_ + (window - window_), sent_);
    waitingSince_.reset();
    sample(now);
  }
  if (!seen_) spanStart_ = now;
  seen_ = true;
  window_ = window;
  widest_ = std::max(widest_, window);
  if (peerWaits) {
    waitingSince_.reset();
    return window;
  }
  const uint64_t floor = std::max(kLeast, std::min<uint64_t>(widest_ / 2, adjustedWithin_) + kSlack);
  const uint64_t lead = std::max(lead_, floor);
  const uint64_t ahead = sent_ - taken_;
  if (ahead < lead) return static_cast<size_t>(std::min<uint64_t>(window, lead - ahead));
  if (!waitingSince_) {
    waitingSince_ = now;
  } else if (now - *waitingSince_ >= kPatience) {
    lead_ = kUnpaced;
    waitingSince_.reset();
    return window;
  }
  return 0;
}

void SendPace::Wrote(size_t n, Clock::time_point now) {
  if (!firstWrite_) firstWrite_ = now;
  sent_ += n;
  window_ -= static_cast<uint32_t>(std::min<size_t>(n, window_));
}

void SendPace::Received(Clock::time_point now) {
  if (firstWrite_ && !trip_) trip_ = now - *firstWrite_;
}

std::optional<SendPace::Clock::time_point> SendPace::Deadline() const {
  if (!waitingSince_) return std::nullopt;
  return *waitingSince_ + kPatience;
}

void SendPace::sample(Clock::time_point now) {
  if (!trip_ || lead_ == kUnpaced) return;
  const Clock::duration span = now - spanStart_;
  if (span < std::max<Clock::duration>(*trip_, kShortestSpan)) return;
  const double seconds = std::chrono::duration<double>(span).count();
  fastest_ = std::max(fastest_, static_cast<double>(taken_ - spanTaken_) / seconds);
  spanStart_ = now;
  spanTaken_ = taken_;
  const double onThePath = fastest_ * std::chrono::duration<double>(*trip_).count();
  lead_ = std::max(lead_, static_cast<uint64_t>(std::min(2 * onThePath, static_cast<double>(kUnpaced - 1))));
}

}  // namespace corvane::ssh
