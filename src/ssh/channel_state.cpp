#include "ssh/channel_state.h"

#include <algorithm>

#include "ssh/conn_impl.h"
#include "system/thread/thread.h"

namespace corvane::ssh {

namespace {
constexpr size_t kScratchSize = 64 * 1024;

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
  // Release or Abandon ran first, so the thread is joined; after Release libssh owns the handle.
  if (channel_ != nullptr) ssh_remove_channel_callbacks(channel_, &callbacks_);
}

Error ChannelState::notOpen() const { return peerClosed_ ? peerClosedError() : closedError(); }

Error ChannelState::SendExitStatus(uint32_t status) {
  if (closed_ || peerClosed_) return notOpen();
  if (ssh_channel_request_send_exit_status(channel_, static_cast<int>(status)) != SSH_OK) {
    return conn_.SessionError("ssh: channel request failed");
  }
  return Error();
}

Error ChannelState::CloseWrite() {
  if (closed_ || peerClosed_) return notOpen();
  if (eofSent_) return Error();
  eofSent_ = true;
  if (ssh_channel_send_eof(channel_) != SSH_OK) return conn_.SessionError("ssh: channel request failed");
  return Error();
}

Error ChannelState::Close() {
  if (closed_) return Error();
  closed_ = true;
  pipe_->StopWrites(closedError());
  if (ssh_channel_close(channel_) != SSH_OK) return conn_.SessionError("ssh: channel request failed");
  return Error();
}

Error ChannelState::Spawn(ChannelWork work) {
  if (task_.joinable() || finish_) return Error("ssh: the channel already runs a task");
  if (closed_ || peerClosed_) return notOpen();
  Result<std::thread> started = system::thread::Start("ssh channel", [this, work = std::move(work), pipe = pipe_] {
    ChannelFinish finish = work(pipe);
    conn_.TaskFinished(this, std::move(finish));
  });
  if (!started.ok()) return started.error();
  task_ = std::move(started.value());
  return Error();
}

int ChannelState::onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self) {
  auto& st = *static_cast<ChannelState*>(self);
  // Extended data from a client has no reader; after our close nothing is read either.
  if (isStderr != 0 || st.closed_) return static_cast<int>(len);
  st.conn_.fed = true;
  size_t taken = st.pipe_->Feed(std::span(static_cast<const uint8_t*>(data), len));
  // What is not taken stays in libssh's buffer and is offered again with the next data;
  // DrainHeld fetches it when the reader made room and no more data comes.
  st.held_ = len - taken;
  return static_cast<int>(taken);
}

void ChannelState::onEof(ssh_session, ssh_channel, void* self) {
  auto& st = *static_cast<ChannelState*>(self);
  st.peerEof_ = true;
  if (st.held_ == 0 && !st.endFed_) {
    st.endFed_ = true;
    st.pipe_->FeedEnd();
  }
}

void ChannelState::onClose(ssh_session, ssh_channel, void* self) {
  auto& st = *static_cast<ChannelState*>(self);
  st.peerClosed_ = true;
  st.held_ = 0;
  if (!st.endFed_) {
    st.endFed_ = true;
    st.pipe_->FeedEnd();
  }
  st.pipe_->StopWrites(peerClosedError());
}

void ChannelState::dropPending() {
  size_t bytes = 0;
  for (const auto& packet : pending_) bytes += packet.size();
  bytes -= pendingOffset_;
  pending_.clear();
  pendingOffset_ = 0;
  pipe_->TakeOutbound(pending_);
  for (const auto& packet : pending_) bytes += packet.size();
  pending_.clear();
  if (bytes > 0) pipe_->Sent(bytes);
}

void ChannelState::Flush() {
  while (true) {
    if (closed_ || peerClosed_ || conn_.ended) {
      dropPending();
      return;
    }
    if (pending_.empty()) {
      if (!pipe_->HasOutbound()) return;
      pipe_->TakeOutbound(pending_);
      if (pending_.empty()) return;
    }
    uint32_t window = ssh_channel_window_size(channel_);
    if (window == 0) return;  // a window adjustment wakes the poll
    const auto& front = pending_.front();
    size_t n = std::min<size_t>(window, front.size() - pendingOffset_);
    // The write encrypts straight from the packet; it splits it to the peer's packet size.
    int written = ssh_channel_write(channel_, front.data() + pendingOffset_, static_cast<uint32_t>(n));
    if (written == SSH_ERROR) {
      pipe_->StopWrites(conn_.SessionError("ssh: channel write failed"));
      dropPending();
      return;
    }
    pendingOffset_ += static_cast<size_t>(written);
    pipe_->Sent(static_cast<size_t>(written));
    if (pendingOffset_ == front.size()) {
      pending_.pop_front();
      pendingOffset_ = 0;
    }
    if (static_cast<size_t>(written) < n) return;  // e.g. a key re-exchange in progress
    if (conn_.CheckEnded()) return;
  }
}

void ChannelState::Publish() { pipe_->Publish(); }

void ChannelState::DrainHeld() {
  while (held_ > 0 && !closed_ && !peerClosed_) {
    size_t room = std::min(pipe_->InboundSpace(), held_);
    if (room == 0) return;
    if (scratch_.empty()) scratch_.resize(kScratchSize);
    room = std::min(room, scratch_.size());
    // libssh still holds these bytes, so this read does not poll.
    int n = ssh_channel_read_nonblocking(channel_, scratch_.data(), static_cast<uint32_t>(room), 0);
    if (n <= 0) {
      held_ = 0;
      break;
    }
    pipe_->Feed(std::span(scratch_.data(), static_cast<size_t>(n)));
    held_ -= std::min(held_, static_cast<size_t>(n));
  }
  if (held_ == 0 && !scratch_.empty()) std::vector<uint8_t>().swap(scratch_);
  if (held_ == 0 && peerEof_ && !endFed_) {
    endFed_ = true;
    pipe_->FeedEnd();
  }
}

void ChannelState::TaskEnded(ChannelFinish finish) {
  task_.join();
  finish_ = std::move(finish);
}

void ChannelState::RunFinishWhenFlushed() {
  if (!finish_) return;
  if (!closed_ && !peerClosed_ && !pipe_->OutboundDone()) return;
  ChannelFinish finish = std::move(*finish_);
  finish_.reset();
  if (finish) finish(*this);
}

bool ChannelState::Done() const { return (closed_ || peerClosed_) && !task_.joinable() && !finish_; }

void ChannelState::Release() {
  // libssh calls nothing of ours after this.
  ssh_remove_channel_callbacks(channel_, &callbacks_);
  // A close from the peer is answered with ours; libssh frees the channel once both are done.
  if (!closed_) {
    closed_ = true;
    ssh_channel_close(channel_);
  }
  ssh_channel_free(channel_);
  channel_ = nullptr;
}

void ChannelState::Abandon(const Error& err) {
  pipe_->Fail(err);
  if (task_.joinable()) task_.join();
  finish_.reset();
}

}  // namespace corvane::ssh
