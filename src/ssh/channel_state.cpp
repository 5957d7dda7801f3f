#include "ssh/channel_state.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "ssh/conn_impl.h"
#include "system/thread/thread.h"

namespace corvane::ssh {

namespace {
constexpr size_t kScratchSize = 64 * 1024;

// What a client may send ahead of what the channel's reader took. By itself libssh grants an
// accepted channel 1.28 MB and tops it up only once less than half is left, which caps an
// upload at about 0.6 to 1.28 MB per round trip (6 MB/s at 100 ms); OpenSSH's server grants
// 2 MiB. This is also the most libssh holds for a reader that stopped taking bytes.
constexpr uint32_t kWindow = 4 << 20;
// The window is raised again once the reader took this much, so that it stays near kWindow
// with one adjustment per this many bytes.
constexpr size_t kWindowStep = 512 * 1024;

// How long the end of a connection waits for a channel's task to end, before letting it go.
constexpr std::chrono::seconds kTaskEndWait{2};

const Error& peerClosedError() {
  static const Error err("ssh: channel closed by the peer");
  return err;
}
const Error& closedError() {
  static const Error err("ssh: channel closed");
  return err;
}
}  // namespace

ChannelState::ChannelState(ServerConn::Impl& conn, ssh_channel channel, std::shared_ptr<ChannelHandler> handler)
    : conn_(conn),
      channel_(channel),
      handler_(std::move(handler)),
      pipe_(std::make_shared<StreamPipe>(conn.waker)) {
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = &ChannelState::onData;
  callbacks_.channel_eof_function = &ChannelState::onEof;
  callbacks_.channel_close_function = &ChannelState::onClose;
  ssh_set_channel_callbacks(channel_, &callbacks_);
}

ChannelState::~ChannelState() {
  // Release or Abandon ran first, so the thread is joined or let go; after Release libssh owns
  // the handle.
  if (channel_ != nullptr) ssh_remove_channel_callbacks(channel_, &callbacks_);
}

Error ChannelState::notOpen() const { return peerClosed_ ? peerClosedError() : closedError(); }

void ChannelState::endIfIdle() {
  if (std::holds_alternative<IdlePhase>(phase_)) phase_ = DonePhase{};
}

void ChannelState::endInbound() {
  if (inbound_ == Inbound::kEnded) return;
  inbound_ = Inbound::kEnded;
  pipe_->In().End();
}

Error ChannelState::SendExitStatus(uint32_t status) {
  if (closed()) return notOpen();
  if (ssh_channel_request_send_exit_status(channel_, static_cast<int>(status)) != SSH_OK) {
    return conn_.SessionError("ssh: channel request failed");
  }
  return Error();
}

Error ChannelState::CloseWrite() {
  if (closed()) return notOpen();
  if (eofSent_) return Error();
  eofSent_ = true;
  if (ssh_channel_send_eof(channel_) != SSH_OK) return conn_.SessionError("ssh: channel request failed");
  return Error();
}

Error ChannelState::Close() {
  if (weClosed_) return Error();
  weClosed_ = true;
  endIfIdle();
  pipe_->Out().Fail(closedError());
  if (ssh_channel_close(channel_) != SSH_OK) return conn_.SessionError("ssh: channel request failed");
  return Error();
}

Error ChannelState::Spawn(ChannelWork work) {
  if (closed()) return notOpen();
  if (!std::holds_alternative<IdlePhase>(phase_)) return Error("ssh: the channel already runs a task");
  return startTask(std::make_shared<ChannelWork>(std::move(work)));
}

Error ChannelState::startTask(std::shared_ptr<ChannelWork> work) {
  // The thread keeps what it uses alive itself: it may outlive the connection (see Abandon).
  Result<std::thread> started =
      system::thread::Start("ssh channel", [self = static_cast<const ChannelState*>(this), outcomes = conn_.outcomes,
                                            work, pipe = pipe_] { outcomes->Post(self, (*work)(pipe)); });
  if (!started.Ok()) return started.Error();
  phase_ = ServingPhase{std::move(started.Value())};
  return Error();
}

int ChannelState::onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self) {
  auto& st = *static_cast<ChannelState*>(self);
  // Extended data from a client has no reader; after our close nothing is read either.
  if (isStderr != 0 || st.weClosed_) return static_cast<int>(len);
  st.conn_.fed = true;
  if (st.pace_.AwaitsAnswer()) st.pace_.Received(SendPace::Clock::now());
  size_t taken = st.pipe_->In().Feed(std::span(static_cast<const uint8_t*>(data), len));
  // What is not taken stays in libssh's buffer and is offered again with the next data;
  // DrainHeld fetches it when the reader made room and no more data comes.
  st.held_ = len - taken;
  st.taken_ += taken;
  return static_cast<int>(taken);
}

void ChannelState::onEof(ssh_session, ssh_channel, void* self) {
  auto& st = *static_cast<ChannelState*>(self);
  if (st.held_ > 0) {
    if (st.inbound_ == Inbound::kOpen) st.inbound_ = Inbound::kEndHeld;  // DrainHeld ends it
  } else {
    st.endInbound();
  }
}

void ChannelState::onClose(ssh_session, ssh_channel, void* self) {
  auto& st = *static_cast<ChannelState*>(self);
  st.peerClosed_ = true;
  st.endIfIdle();
  st.held_ = 0;
  st.endInbound();
  st.pipe_->Out().Fail(peerClosedError());
}

// What the pipe holds goes to libssh as Outbound offers it.
void ChannelState::Flush() {
  while (true) {
    if (closed() || conn_.ended) {
      outbound_.Drop();
      pace_.Idle();
      return;
    }
    ReleaseWritten();
    const uint32_t window = ssh_channel_window_size(channel_);
    std::span<const uint8_t> out = outbound_.Offer(window);
    // Nothing to hand now: libssh's write, a window adjustment or the task wakes the poll.
    if (out.empty()) {
      pace_.Idle();
      return;
    }
    const size_t room = pace_.Room(window, SendPace::Clock::now(), held_ > 0);
    if (room == 0) return;  // an adjustment, or the pace's deadline, wakes the poll
    out = out.first(std::min(out.size(), room));
    // The write encrypts straight from these bytes; it cuts them to the peer's packet size.
    int written = ssh_channel_write(channel_, out.data(), static_cast<uint32_t>(out.size()));
    if (written == SSH_ERROR) {
      pipe_->Out().Fail(conn_.SessionError("ssh: channel write failed"));
      outbound_.Drop();
      return;
    }
    outbound_.Took(static_cast<size_t>(written));
    pace_.Wrote(static_cast<size_t>(written), SendPace::Clock::now());
    if (static_cast<size_t>(written) < out.size()) return;  // e.g. a key re-exchange in progress
    if (conn_.CheckEnded()) return;
  }
}

void ChannelState::ReleaseWritten() {
  if (outbound_.Holding() && !conn_.OutputPending()) outbound_.Written();
}

void ChannelState::Publish() { pipe_->In().Publish(); }

void ChannelState::DrainHeld() {
  while (held_ > 0 && !closed()) {
    size_t room = std::min(pipe_->In().Space(), held_);
    if (room == 0) return;
    if (scratch_.empty()) scratch_.resize(kScratchSize);
    room = std::min(room, scratch_.size());
    // libssh still holds these bytes, so this read does not poll.
    int n = ssh_channel_read_nonblocking(channel_, scratch_.data(), static_cast<uint32_t>(room), 0);
    if (n <= 0) {
      held_ = 0;
      break;
    }
    pipe_->In().Feed(std::span(scratch_.data(), static_cast<size_t>(n)));
    held_ -= std::min(held_, static_cast<size_t>(n));
    taken_ += static_cast<size_t>(n);
  }
  if (held_ == 0 && !scratch_.empty()) std::vector<uint8_t>().swap(scratch_);
  if (held_ == 0 && inbound_ == Inbound::kEndHeld) endInbound();
}

void ChannelState::WidenWindow() {
  // Only while the reader keeps up and nothing waits to go back to the client, as in an upload.
  // Bytes libssh holds for want of room are what a wider window would add to; and where replies
  // back up (a download, a client that writes without reading) libssh's own window keeps what a
  // client sends ahead within what the channel takes in while the client reads nothing.
  if (taken_ < kWindowStep || held_ > 0 || inbound_ != Inbound::kOpen || closed() || !pipe_->Out().AllSent()) {
    return;
  }
  taken_ = 0;
  // libssh has no setting for the window; a read of N bytes raises it to N. Reading the
  // extended-data stream, which onData always takes whole, the call reads nothing: it only
  // raises the window (and polls once without waiting, as any libssh call may).
  uint8_t none;
  ssh_channel_read_timeout(channel_, &none, kWindow, 1, 0);
}

void ChannelState::TaskEnded(ChannelOutcome outcome) {
  if (auto* serving = std::get_if<ServingPhase>(&phase_); serving != nullptr && serving->task.joinable()) {
    serving->task.join();
  }
  takeOutcome(std::move(outcome));
}

void ChannelState::takeOutcome(ChannelOutcome outcome) {
  if (!outcome.resume) {
    phase_ = FinishingPhase{std::move(outcome.finish)};
    return;
  }
  if (!outcome.now) {
    phase_ = RestingPhase{std::move(outcome.resume), std::move(outcome.quick)};
    pipe_->In().Shrink();
    return;
  }
  auto work = std::make_shared<ChannelWork>(std::move(outcome.resume));
  if (Error err = startTask(work)) {
    endRestHere(std::move(*work), Error("ssh: cannot resume the channel's task: " + err.Message()));
  }
}

void ChannelState::ResumeWhenReadable() {
  auto* resting = std::get_if<RestingPhase>(&phase_);
  if (resting == nullptr || !pipe_->In().Readable()) return;
  if (resting->quick && !closed() && pipe_->Out().HasRoom()) {
    ChannelWork quick = std::move(resting->quick);
    pipe_->Out().ServeHere(true);
    ChannelOutcome outcome = quick(pipe_);
    pipe_->Out().ServeHere(false);
    // The quick part's outcome takes the place of the rest it left.
    takeOutcome(std::move(outcome));
    // What the quick part wrote goes out now, as nothing was woken for it; and the connection
    // looks again at its channels, as the writes may have read more for them.
    Flush();
    conn_.woken = true;
    return;
  }
  takeOutcome(ChannelOutcome::Rest(std::move(resting->resume), nullptr, true));
}

void ChannelState::endRestHere(ChannelWork resume, const Error& err) {
  pipe_->Fail(err);
  // On a failed stream the task reads and writes nothing, so it does not wait for this thread.
  ChannelOutcome outcome = resume(pipe_);
  phase_ = FinishingPhase{outcome.resume ? ChannelFinish() : std::move(outcome.finish)};
}

void ChannelState::RunFinishWhenFlushed() {
  auto* finishing = std::get_if<FinishingPhase>(&phase_);
  if (finishing == nullptr) return;
  if (!closed() && !pipe_->Out().AllSent()) return;
  ChannelFinish finish = std::move(finishing->finish);
  phase_ = IdlePhase{};
  if (finish) finish(*this);
  if (closed()) endIfIdle();
}

void ChannelState::Release() {
  // libssh calls nothing of ours after this.
  ssh_remove_channel_callbacks(channel_, &callbacks_);
  // A close from the peer is answered with ours; libssh frees the channel once both are done.
  if (!weClosed_) {
    weClosed_ = true;
    ssh_channel_close(channel_);
  }
  ssh_channel_free(channel_);
  channel_ = nullptr;
}

void ChannelState::Abandon(const Error& err) {
  pipe_->Fail(err);
  auto* serving = std::get_if<ServingPhase>(&phase_);
  if (serving == nullptr || !serving->task.joinable()) return;
  // On a failed stream a task ends at once, unless the system holds it (a file on a network file
  // system that stopped answering): then it is let go, so that the connection can end and close
  // its socket, and it ends on its own once the system lets it.
  if (conn_.outcomes->WaitFor(this, kTaskEndWait)) {
    serving->task.join();
  } else {
    serving->task.detach();
  }
}

void ChannelState::EndAbandoned(const Error& err) {
  if (auto* resting = std::get_if<RestingPhase>(&phase_)) endRestHere(std::move(resting->resume), err);
  phase_ = DonePhase{};
}

}  // namespace corvane::ssh
