#pragma once

#include <cstddef>

// What one SFTP session holds for a client that asks for replies and stops reading them,
// whatever window it grants: the bound of each stage a reply passes on its way to the socket.
// The sftp module (the first two) and the ssh module (the last two) take their bounds from here,
// so that the per-session figure follows from the code that enforces it.
namespace corvane::session_budget {

// Replies of cached READs held back by the request loop, to go out together.
inline constexpr size_t kCork = 256 * 1024;
// Replies handed in and not yet written to the channel: the request loop reads no further
// request while these (the held-back ones included) reach it.
inline constexpr size_t kReplies = 1 << 20;
// Bytes written to the channel and not yet taken by the socket: writers wait at this bound.
inline constexpr size_t kPipeOutbound = 4 << 20;
// The most handed to libssh in one write; its encrypted copy stays with libssh until the socket
// took it all, and no more is handed meanwhile.
inline constexpr size_t kChunk = 256 * 1024;

// The stages together. The held-back replies count toward kReplies too, so this overstates
// them a little; it is a bound, not an estimate.
inline constexpr size_t kStages = kCork + kReplies + kPipeOutbound + kChunk;
// The most a stalled session holds: the stages, and within the rest the replies of the requests
// in progress (which the request queues bound) and the session's own buffers.
inline constexpr size_t kStalledSession = 8 << 20;
static_assert(kStages <= kStalledSession, "a stalled session's stages exceed its stated bound");

}  // namespace corvane::session_budget
