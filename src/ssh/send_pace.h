#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane::ssh {

// How far a channel's data may run ahead of the peer's window adjustments. A client's window
// can be far larger than the path to it needs; what goes beyond that only piles up in the
// client, and OpenSSH's client grows its channel buffer by copying it into new memory, a cost
// that grows with the square of the pile: on loopback, a download spent more of the client's
// time there than on decrypting. So the lead follows the path: twice the fastest rate the peer
// took data at (over spans of a round trip, at least kShortestSpan), times the round trip.
// Over a long round trip that grows to the whole window; on loopback it stays under a megabyte.
//
// The round trip is the time from the channel's first write to the next bytes from the peer: a
// client waits for the first answer (an SFTP client for the version) before it goes on, and
// nothing queues in front of it yet. Later trips include the client's own queue.
//
// The floor starts at half the largest window seen and a little more, since many clients adjust
// only once half their window is used. Once a client has adjusted with less than that not given
// back, its floor is that much and a little more, but at least kLeast: OpenSSH's client adjusts
// after 96 KiB. One that waits longer than it did is not stalled: if data has waited on the lead
// alone for kPatience without an adjustment, the channel goes unpaced.
class SendPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPatience = std::chrono::milliseconds(200);

  // Bytes that may be written now, given the peer's remaining window (not 0), when data is
  // ready to go. peerWaits: bytes from the peer wait for the reader here, which may itself wait
  // to write; holding ours back could then leave both sides waiting on each other, so all the
  // window allows may go.
  size_t Room(uint32_t window, Clock::time_point now, bool peerWaits);
  // n bytes were written.
  void Wrote(size_t n, Clock::time_point now);
  // True until the round trip is known: only then does Received need the time.
  bool AwaitsAnswer() const { return !trip_; }
  // Bytes from the peer arrived.
  void Received(Clock::time_point now);
  // Nothing is ready to go, or only the window holds it back: no deadline.
  void Idle() { waitingSince_.reset(); }
  // While data waits on the lead alone: when to look again, should no adjustment come first.
  std::optional<Clock::time_point> Deadline() const;

 private:
  // The peer's adjustments have now given back taken_ bytes.
  void sample(Clock::time_point now);

  bool seen_ = false;             // a window has been looked at
  uint32_t window_ = 0;           // the window after the last look and write
  uint32_t widest_ = 0;           // the largest window seen
  uint64_t sent_ = 0;             // bytes written
  uint64_t taken_ = 0;            // bytes the peer gave back by adjusting its window
  uint64_t spanTaken_ = 0;        // taken_ when the current span of the rate began
  Clock::time_point spanStart_{};
  double fastest_ = 0;            // bytes per second, the best of a span
  std::optional<Clock::time_point> firstWrite_;
  std::optional<Clock::duration> trip_;
  uint64_t adjustedWithin_ = UINT64_MAX;  // the least not given back when the peer adjusted
  uint64_t lead_ = 0;             // above the floor when the path needs it; kUnpaced once patience ran out
  std::optional<Clock::time_point> waitingSince_;  // data has waited on the lead alone since

  static constexpr uint64_t kSlack = 64 * 1024;
  static constexpr uint64_t kLeast = 256 * 1024;
  // The shortest span a rate is taken over: adjustments come in bursts, and over less a client
  // would seem to take data at many times its pace.
  static constexpr Clock::duration kShortestSpan = std::chrono::milliseconds(10);
  static constexpr uint64_t kUnpaced = uint64_t{1} << 32;  // beyond any window
};

}  // namespace corvane::ssh
