#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ssh/channel.h"
#include "ssh/outbound.h"
#include "ssh/requests.h"
#include "ssh/send_pace.h"
#include "ssh/server_conn.h"
#include "ssh/stream_pipe.h"

namespace corvane::ssh {

// One accepted channel with its libssh handle, its stream and its task. Connection thread
// only. libssh may call back into it from inside any libssh call (a write polls the session),
// so only Flush touches the outbound packets, and channels are released only by Pump.
//
// Its life is one phase at a time, each holding what only it needs:
//   IdlePhase       open, no task: requests are answered                --Spawn-->       ServingPhase
//   ServingPhase    a task owns the stream: requests are refused        --TaskEnded-->   FinishingPhase
//                                                  (the task rests)     --TaskEnded-->   RestingPhase
//   RestingPhase    the task waits, on no thread, for something to read --readable-->    ServingPhase
//   FinishingPhase  the task's finish waits until its bytes are out     --finish ran-->  IdlePhase
//   DonePhase       closed, no task left: Pump releases it
// A close by either side moves IdlePhase to DonePhase at once; a serving or finishing channel
// reaches DonePhase once its task and finish are through. Beside the phase, the stream's inbound
// end (peer's end of data, bytes libssh still holds) and which side closed are kept.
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
  bool TakesRequests() const { return std::holds_alternative<IdlePhase>(phase_); }

  // Pump steps.
  void Flush();
  // Counts out of the pipe the bytes given to libssh once it has written them all: any libssh
  // call may have done so (a read polls the socket too), so Pump does this last, before the poll
  // waits, lest a task wait for room that is there.
  void ReleaseWritten();
  void DrainHeld();
  // When Flush wants to run again though nothing else happened (see SendPace).
  std::optional<SendPace::Clock::time_point> PaceDeadline() const { return pace_.Deadline(); }
  // Keeps the window wide enough for an upload over a long round trip.
  void WidenWindow();
  // Wakes the task's reader for the bytes fed since the last call.
  void Publish();
  void TaskEnded(ChannelOutcome outcome);
  // Runs a resting task again once its stream has something to read: its quick part here
  // first, if it has one (see ChannelOutcome).
  void ResumeWhenReadable();
  void RunFinishWhenFlushed();
  // True once nothing more happens on the channel: closed by either side, no task, nothing to
  // finish.
  bool Done() const { return std::holds_alternative<DonePhase>(phase_); }
  // For a Done channel: answers the peer's close if needed and hands the handle back to libssh.
  void Release();
  // The connection ended: fails the stream and waits for the task's thread, for a while (a
  // thread the system holds is let go, and ends on its own later). Then, once the outcome of a
  // task that ended meanwhile is in (TaskEnded), EndAbandoned runs a resting task on the failed
  // stream, drops its finish and marks the channel done.
  void Abandon(const Error& err);
  void EndAbandoned(const Error& err);

 private:
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self);
  static void onEof(ssh_session, ssh_channel, void* self);
  static void onClose(ssh_session, ssh_channel, void* self);
  struct IdlePhase {};
  struct ServingPhase {
    std::thread task;
  };
  struct RestingPhase {
    ChannelWork resume;
    ChannelWork quick;  // when the task has a quick part
  };
  struct FinishingPhase {
    ChannelFinish finish;
  };
  struct DonePhase {};
  using Phase = std::variant<IdlePhase, ServingPhase, RestingPhase, FinishingPhase, DonePhase>;
  // Where the bytes from the peer stand: flowing, ended by the peer while libssh still holds
  // some for the reader, or ended for the reader too.
  enum class Inbound { kOpen, kEndHeld, kEnded };

  bool closed() const { return weClosed_ || peerClosed_; }
  // After a close by either side: a channel without a task is done.
  void endIfIdle();
  // Tells the reader that no more bytes come.
  void endInbound();
  Error notOpen() const;
  // Runs work on a thread of its own.
  Error startTask(std::shared_ptr<ChannelWork> work);
  // Runs the rest of a task here on the stream, which fails with err, until it is through.
  void endRestHere(ChannelWork resume, const Error& err);
  // Moves to the phase a task's run leaves: resting, serving again at once, or finishing.
  void takeOutcome(ChannelOutcome outcome);

  ServerConn::Impl& conn_;
  ssh_channel channel_;
  std::shared_ptr<ChannelHandler> handler_;
  ssh_channel_callbacks_struct callbacks_{};
  std::shared_ptr<StreamPipe> pipe_;

  Outbound outbound_{pipe_->Out()};
  SendPace pace_;
  size_t held_ = 0;   // inbound bytes libssh keeps for want of room
  size_t taken_ = 0;  // inbound bytes taken since the window was last raised
  std::vector<uint8_t> scratch_;

  Phase phase_;
  Inbound inbound_ = Inbound::kOpen;
  bool weClosed_ = false;    // our close is sent
  bool peerClosed_ = false;  // the peer's close arrived
  bool eofSent_ = false;
};

}  // namespace corvane::ssh
