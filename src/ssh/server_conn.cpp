#include "ssh/server_conn.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "formatter/util/escape.h"
#include "ssh/conn_impl.h"
#include "ssh/errors.h"

namespace corvane::ssh {

namespace {

constexpr int kReadsPerPump = 16;
// Failure texts kept for the handshake's error: the count is kept whole, the texts only so
// far, so that endless wrong passwords on one connection cannot grow the server's memory.
constexpr size_t kAuthErrorsKept = 5;

// libssh tells a peer's end of stream from other failures only by this text.
constexpr std::string_view kEndOfStreamText = "Socket error: disconnected";

const Error& connectionEndedError() {
  static const Error err("ssh: connection closed");
  return err;
}

}  // namespace

ServerConn::Impl::~Impl() {
  StopChannels();
  channels.clear();
  if (event != nullptr) {
    if (wakerAdded) ssh_event_remove_fd(event, waker->Fd());
    if (sessionAdded) ssh_event_remove_session(event, session);
    ssh_event_free(event);
  }
  if (session != nullptr) ssh_free(session);  // also closes the socket
}

Error ServerConn::Impl::CheckEnded() {
  if (ended) return ended;
  if ((ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) return Error();
  std::string text = ssh_get_error(session);
  ended = text == kEndOfStreamText ? EndOfStream() : SessionError("ssh: connection lost");
  return ended;
}

Error ServerConn::Impl::SessionError(std::string_view fallback) const {
  const char* text = session == nullptr ? "" : ssh_get_error(session);
  // The text may carry what the peer sent (a disconnect description, its version line).
  return Error(*text == '\0' ? std::string(fallback) : formatter::util::Escape(text));
}

ChannelState* ServerConn::Impl::FindChannel(ssh_channel channel) {
  for (auto& state : channels) {
    if (state->Handle() == channel) return state.get();
  }
  return nullptr;
}

void ServerConn::Impl::Pump() {
  takeFinished();

  // Handlers may open channels while this runs (libssh polls inside writes): go by index.
  for (size_t i = 0; i < channels.size() && !CheckEnded(); ++i) {
    ChannelState& channel = *channels[i];
    channel.Flush();
    channel.DrainHeld();
    channel.WidenWindow();
    channel.RunFinishWhenFlushed();
  }
  if (!CheckEnded()) {
    // Out of the list first: closing polls, and a handler may open a channel meanwhile.
    std::vector<std::unique_ptr<ChannelState>> done;
    for (auto it = channels.begin(); it != channels.end();) {
      if ((*it)->Done()) {
        done.push_back(std::move(*it));
        it = channels.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& channel : done) channel->Release();
  }
  // Last, as every libssh call above may have read more data for any channel.
  for (auto& channel : channels) {
    if (!CheckEnded()) channel->ResumeWhenReadable();
    channel->Publish();
  }
  // And after every libssh call of this round, any of which may have written what libssh held.
  for (auto& channel : channels) channel->ReleaseWritten();
}

int ServerConn::Impl::PollTimeout() const {
  std::optional<SendPace::Clock::time_point> first;
  for (const auto& channel : channels) {
    if (auto at = channel->PaceDeadline(); at && (!first || *at < *first)) first = at;
  }
  if (!first) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*first - SendPace::Clock::now());
  return static_cast<int>(std::max<int64_t>(wait.count(), 0));
}

void ServerConn::Impl::takeFinished() {
  for (auto& [posted, outcome] : outcomes->Take()) {
    // The channel of a task let go at the end of the connection may be gone.
    for (auto& channel : channels) {
      if (channel.get() == posted) channel->TaskEnded(std::move(outcome));
    }
  }
}

void ServerConn::Impl::StopChannels() {
  for (auto& channel : channels) channel->Abandon(connectionEndedError());
  // Tasks that ended before their thread was waited for may have left work resting.
  takeFinished();
  for (auto& channel : channels) channel->EndAbandoned(connectionEndedError());
}

void ServerConn::Impl::CountAuthFailure() { ++authFailures; }

void ServerConn::Impl::NoteAuthError(std::string text) {
  ++authErrorCount;
  if (lastAuthErrors.size() == kAuthErrorsKept) lastAuthErrors.pop_front();
  lastAuthErrors.push_back(std::move(text));
}

Error ServerConn::Impl::HandshakeError(const std::string& cause) const {
  if (lastAuthErrors.empty()) return Error(cause);
  std::string text = cause + " (failed logins:";
  if (authErrorCount > lastAuthErrors.size()) {
    text += " " + std::to_string(authErrorCount) + " in all, the last " + std::to_string(lastAuthErrors.size()) + ":";
  }
  for (const auto& err : lastAuthErrors) text += " " + err + ";";
  text.back() = ')';
  return Error(text);
}

ServerConn::ServerConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConn::~ServerConn() = default;

const Permissions& ServerConn::GetPermissions() const { return impl_->permissions; }
const std::string& ServerConn::RemoteAddr() const { return impl_->meta.remoteAddr; }

Error ServerConn::Serve(ConnHandler& handler) {
  Impl& c = *impl_;
  c.handler = &handler;
  c.Pump();
  while (!c.CheckEnded()) {
    if (c.waker->Stopped()) {
      c.ended = connectionEndedError();
      // libssh frees every channel of the session as it disconnects: ours let go of theirs first.
      c.StopChannels();
      c.channels.clear();
      ssh_disconnect(c.session);
      break;
    }
    if (ssh_event_dopoll(c.event, c.PollTimeout()) == SSH_ERROR && !c.CheckEnded()) {
      c.ended = Error("ssh: poll failed");
      break;
    }
    // libssh reads the socket 4 KiB per poll: while channel data keeps coming, take what is
    // ready already before pumping, so that a burst wakes the task once rather than per read.
    for (int i = 0; i < kReadsPerPump && c.fed && !c.CheckEnded(); ++i) {
      c.fed = false;
      if (ssh_event_dopoll(c.event, 0) != SSH_OK) break;
    }
    do {
      c.woken = false;
      c.Pump();
    } while (c.woken && !c.CheckEnded());
    c.fed = false;
  }
  c.StopChannels();
  c.handler = nullptr;
  return c.ended;
}

}  // namespace corvane::ssh
