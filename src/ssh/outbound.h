#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "ssh/pipe_outbound.h"

namespace corvane::ssh {

// What a channel hands libssh of the packets its task wrote, and when; it calls no libssh
// itself. libssh cuts each write at the peer's packet size, so packets written one by one would
// each end in a short SSH packet (a 32 KiB READ reply, 32,781 bytes, would go as two); written
// as one stream in chunks of up to session_budget::kChunk, replies fill whole SSH packets and
// several small replies share one. Packets shorter than a chunk are copied together into one;
// whole chunks of a larger packet are offered from the packet itself.
//
// Bytes handed to libssh stay in the pipe's count until libssh has written them all to the
// socket, and nothing more is offered while it holds any: so a client that grants a large window
// and stops reading leaves at most one chunk with libssh, and the pipe's bound holds every byte
// of the channel on its way to the socket.
class Outbound {
 public:
  explicit Outbound(PipeOutbound& pipe) : pipe_(pipe) {}

  // The bytes to hand libssh next, at most window of them; valid until the next call. Empty
  // while libssh holds bytes handed earlier, when nothing is queued, or when window is 0.
  std::span<const uint8_t> Offer(size_t window);
  // libssh took the first n bytes of the last offer.
  void Took(size_t n);
  // True while libssh holds bytes handed to it that are not yet counted as written.
  bool Holding() const { return handed_ > 0; }
  // libssh has written everything handed to it: counts those bytes out of the pipe.
  void Written();
  // Drops every byte not yet written, libssh's included, and counts them out of the pipe.
  void Drop();

 private:
  // Copies pending packets into staged_, up to one chunk.
  void stage();
  void takeFromPipe();

  PipeOutbound& pipe_;
  std::deque<std::vector<uint8_t>> pending_;  // taken from the pipe
  size_t pendingOffset_ = 0;                  // bytes of pending_.front() handed or staged
  std::vector<uint8_t> staged_;               // the next bytes to hand, copied from pending_
  size_t stagedOffset_ = 0;                   // bytes of staged_ already handed
  size_t handed_ = 0;                         // handed to libssh, not yet counted out of the pipe
};

}  // namespace corvane::ssh
