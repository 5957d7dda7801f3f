#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/actions/event.h"
#include "core/actions/pool.h"
#include "core/metrics/metrics.h"
#include "sftp/server.h"
#include "sftp/transfer.h"

// The events that the SSH front end gives its actions, one function per source.
namespace corvane::core::sftp {

// A file operation that succeeded: upload and download when the handle closes ("ok"; not one
// left open when the session ended), delete (remove), rename, mkdir, rmdir. None for the
// others, and for failed or refused ones.
std::optional<actions::Event> TransferEvent(const corvane::sftp::Transfer& transfer, std::string_view account,
                                            std::string_view client);

// A request that the account's rules refused (permission_denied, quota_exceeded), with the
// request's paths and the refusal's text as the status. A request on a handle (WRITE) names its
// file in the quota refusal's text only; the path is taken from there.
std::optional<actions::Event> RefusalEvent(const corvane::sftp::Request& req, const corvane::sftp::Packet& reply,
                                           std::string_view account, std::string_view client);

// A successful login; the path is the account's root.
actions::Event LoginEvent(std::string_view account, std::string_view root, std::string_view client);

// A failed password or key attempt for the name the client gave; the status is how it failed,
// as corvane_logins_total's result label says ("wrong_secret", "locked", ...).
actions::Event LoginFailedEvent(std::string_view user, std::string_view client, metrics::LoginResult result);

// A logged-in connection's end: status "ok" when the client ended it, else why it ended.
actions::Event LogoutEvent(std::string_view account, std::string_view root, std::string_view client,
                           std::string_view status);

// What a session's answered requests are told to: the metrics, when kept, and the actions, for
// the requests the account's rules refused.
class SessionObserver final : public corvane::sftp::RequestObserver {
 public:
  SessionObserver(std::shared_ptr<metrics::Metrics> metrics, actions::Actions* actions, std::string account,
                  std::string client);
  void Answered(const corvane::sftp::Request& req, const corvane::sftp::Packet& reply,
                std::chrono::nanoseconds latency, bool closedHandle) override;
  void ClosedLeftOpen(size_t handles) override;

 private:
  const std::shared_ptr<metrics::Metrics> metrics_;
  actions::Actions* const actions_;
  const std::string account_;
  const std::string client_;
};

}  // namespace corvane::core::sftp
