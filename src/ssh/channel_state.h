#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh/channel.h"
#include "ssh/requests.h"
#include "ssh/server_conn.h"
#include "ssh/stream_pipe.h"

namespace corvane::ssh {

// One accepted channel with its libssh handle, its stream and its task. Connection thread
// only. libssh may call back into it from inside any libssh call (a write polls the session),
// so only Flush touches the outbound packets, and channels are released only by Pump.
class ChannelState final : public Channel {
 public:
  ChannelState(ServerConn::Impl& conn, ssh_channel channel, std::shared_ptr<ChannelHandler> handler);
  ~ChannelState() override;

  Error SendExitStatus(uint32_t status) override;
  Error CloseWrite() override;
  Error Close() override;
  Error Spawn(ChannelWork work) override;

  ssh_channel Handle() const { return channel_; }
  ChannelHandler& Handler() { return *handler_; }
  // Requests are refused while a task owns the channel, and after it was closed.
  bool TakesRequests() const { return !closed_ && !peerClosed_ && !task_.joinable() && !finish_; }

  // Pump steps.
  void Flush();
  void DrainHeld();
  // Wakes the task's reader for the bytes fed since the last call.
  void Publish();
  void TaskEnded(ChannelFinish finish);
  void RunFinishWhenFlushed();
  // True once nothing more happens on the channel: closed by either side, no task, nothing to
  // finish.
  bool Done() const;
  // For a Done channel: answers the peer's close if needed and hands the handle back to libssh.
  void Release();
  // The connection ended.
  void Abandon(const Error& err);

 private:
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self);
  static void onEof(ssh_session, ssh_channel, void* self);
  static void onClose(ssh_session, ssh_channel, void* self);
  void dropPending();
  Error notOpen() const;

  ServerConn::Impl& conn_;
  ssh_channel channel_;
  std::shared_ptr<ChannelHandler> handler_;
  ssh_channel_callbacks_struct callbacks_{};
  std::shared_ptr<StreamPipe> pipe_;

  std::deque<std::vector<uint8_t>> pending_;  // outbound, taken from the pipe
  size_t pendingOffset_ = 0;                  // bytes of pending_.front() already written
  size_t held_ = 0;                           // inbound bytes libssh keeps for want of room
  std::vector<uint8_t> scratch_;

  bool peerEof_ = false;
  bool endFed_ = false;
  bool peerClosed_ = false;
  bool eofSent_ = false;
  bool closed_ = false;

  std::thread task_;
  std::optional<ChannelFinish> finish_;  // set when the task ended, until it ran
};

}  // namespace corvane::ssh
