/*
 * Cuts the pipe's packets into spans for libssh and keeps them counted until they are written. The
 * caller goes from Offer to Took, with what libssh accepted, and to Written once libssh holds
 * nothing; only Written and Drop lower the pipe's count. Offer and Took both use staged_ when it
 * is not empty, else the front packet, so they agree on the source.
 */
#include "ssh/outbound.h"

#include <algorithm>
#include <utility>

#include "base/session_budget.h"

namespace corvane::ssh {

namespace {
constexpr size_t kChunk = session_budget::kChunk;
}  // namespace

void Outbound::takeFromPipe() {
  if (pending_.empty() && pipe_.HasQueued()) pipe_.Take(pending_);
}

std::span<const uint8_t> Outbound::Offer(size_t window) {
  if (handed_ > 0) return {};  // the poll wakes once libssh has written them
  if (stagedOffset_ == staged_.size()) {
    staged_.clear();
    stagedOffset_ = 0;
    takeFromPipe();
    if (pending_.empty()) {
      std::vector<uint8_t>().swap(staged_);  // an idle channel keeps no buffer
      return {};
    }
    // For a packet of 2.5 chunks and a large enough window, the first offer is 2 chunks from the
    // packet itself; the half left over is then staged with the packets behind it.
    if (pending_.front().size() - pendingOffset_ < kChunk) stage();
  }
  // Staged bytes, or whole chunks straight from a large packet.
  std::span<const uint8_t> out = !staged_.empty()
                                     ? std::span<const uint8_t>(staged_).subspan(stagedOffset_)
                                     : std::span<const uint8_t>(pending_.front()).subspan(pendingOffset_);
  if (staged_.empty()) out = out.first(out.size() - out.size() % kChunk);
  return out.first(std::min(window, out.size()));
}

void Outbound::Took(size_t n) {
  if (!staged_.empty()) {
    stagedOffset_ += n;
  } else if ((pendingOffset_ += n) == pending_.front().size()) {
    pending_.pop_front();
    pendingOffset_ = 0;
  }
  handed_ += n;
}

void Outbound::Written() {
  if (handed_ > 0) pipe_.Sent(std::exchange(handed_, 0));
}

void Outbound::Drop() {
  size_t bytes = std::exchange(handed_, 0) + staged_.size() - stagedOffset_;
  staged_.clear();
  stagedOffset_ = 0;
  for (const auto& packet : pending_) bytes += packet.size();
  // Bytes before the offset are already in the sum or were written earlier. With 60 handed, 40
  // left staged and a 400-byte packet of which 150 are used, 60 + 40 + 400 - 150 = 350.
  bytes -= pendingOffset_;
  pending_.clear();
  pendingOffset_ = 0;
  // Called directly, since takeFromPipe relies on a hint read without the lock.
  pipe_.Take(pending_);
  for (const auto& packet : pending_) bytes += packet.size();
  pending_.clear();
  if (bytes > 0) pipe_.Sent(bytes);
}

void Outbound::stage() {
  while (staged_.size() < kChunk) {
    takeFromPipe();
    // A short chunk goes out as it is rather than wait for more packets.
    if (pending_.empty()) return;
    const auto& front = pending_.front();
    const size_t take = std::min(kChunk - staged_.size(), front.size() - pendingOffset_);
    const auto from = front.begin() + static_cast<ptrdiff_t>(pendingOffset_);
    staged_.insert(staged_.end(), from, from + static_cast<ptrdiff_t>(take));
    pendingOffset_ += take;
    if (pendingOffset_ == front.size()) {
      pending_.pop_front();
      pendingOffset_ = 0;
    }
  }
}

}  // namespace corvane::ssh
