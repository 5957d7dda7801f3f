/*
 * Builds the events that the actions receive about logins, file operations and refused requests.
 * The builders share Make for the common fields and add paths or byte counts where they have them;
 * TransferEvent and RefusalEvent return nothing when there is no event to report. SessionObserver
 * passes each answered request to the metrics, when there are any, and then to the actions if
 * RefusalEvent finds a refusal in the reply.
 */
#include "core/sftp/action_events.h"

#include <cstring>

#include "sftp/protocol.h"
#include "sftp/status.h"
#include "sftp/wire.h"

namespace corvane::core::sftp {

namespace {

using actions::Event;
using actions::EventKind;

// The time is taken here, so an event is to be built when the thing it tells of happens.
Event Make(EventKind kind, std::string_view account, std::string_view client, std::string_view status) {
  Event event;
  event.kind = kind;
  event.account = account;
  event.client = client;
  event.status = status;
  event.time = std::chrono::system_clock::now();
  return event;
}

// The message of a STATUS reply.
std::string MessageOf(const corvane::sftp::Packet& reply) {
  std::optional<corvane::sftp::ReplyHeader> header = corvane::sftp::ReadReplyHeader(reply);
  uint32_t code = 0;
  std::string message;
  if (header) {
    corvane::sftp::WireReader r(header->rest);
    // The code comes before the message on the wire, so it is read only to get past it. A reply
    // that cannot be read gives an empty message.
    if (!r.U32(code) || !r.String(message)) message.clear();
  }
  return message;
}

// The path of a quota refusal's text, "OP PATH: disk quota exceeded".
std::string QuotaPathOf(const std::string& message) {
  const std::string suffix = ": " + Error::FromErrno(EDQUOT).Message();
  const size_t space = message.find(' ');
  // With no space before the suffix, the first one found lies inside it; the last test refuses
  // that, as the length computed below would wrap around.
  if (space == std::string::npos || !message.ends_with(suffix) || space + suffix.size() > message.size()) return "";
  // For "write /a.txt: disk quota exceeded" the space is at 5 and the suffix has 21 of 33
  // characters, so 6 are taken from position 6: "/a.txt". Spaces within the path are kept.
  return message.substr(space + 1, message.size() - suffix.size() - space - 1);
}

}  // namespace

std::optional<Event> TransferEvent(const corvane::sftp::Transfer& transfer, std::string_view account,
                                   std::string_view client) {
  static constexpr struct {
    const char* operation;
    EventKind kind;
  } kKinds[] = {{"upload", EventKind::kUpload}, {"download", EventKind::kDownload}, {"remove", EventKind::kDelete},
                {"rename", EventKind::kRename}, {"mkdir", EventKind::kMkdir},       {"rmdir", EventKind::kRmdir}};
  // Operations outside the table give no event either, even when they succeed.
  if (transfer.result != "ok") return std::nullopt;
  for (const auto& k : kKinds) {
    if (std::strcmp(transfer.operation, k.operation) != 0) continue;
    Event event = Make(k.kind, account, client, transfer.result);
    event.path = transfer.path;
    event.targetPath = transfer.to;
    event.bytes = transfer.bytes;
    return event;
  }
  return std::nullopt;
}

std::optional<Event> RefusalEvent(const corvane::sftp::Request& req, const corvane::sftp::Packet& reply,
                                  std::string_view account, std::string_view client) {
  const corvane::sftp::RuleRefusal refusal = corvane::sftp::RuleRefusalOf(reply);
  if (refusal == corvane::sftp::RuleRefusal::kNone) return std::nullopt;
  const bool quota = refusal == corvane::sftp::RuleRefusal::kQuota;
  Event event = Make(quota ? EventKind::kQuotaExceeded : EventKind::kPermissionDenied, account, client, MessageOf(reply));
  // Make must have run before this, since the fallback path is cut out of event.status. A
  // permission refusal without a path keeps it empty.
  event.path = req.path.empty() && quota ? QuotaPathOf(event.status) : req.path;
  event.targetPath = req.path2;
  return event;
}

Event LoginEvent(std::string_view account, std::string_view root, std::string_view client) {
  Event event = Make(EventKind::kLogin, account, client, "ok");
  event.path = root;
  return event;
}

Event LoginFailedEvent(std::string_view user, std::string_view client, metrics::LoginResult result) {
  return Make(EventKind::kLoginFailed, user, client, metrics::LoginResultName(result));
}

Event LogoutEvent(std::string_view account, std::string_view root, std::string_view client, std::string_view status) {
  Event event = Make(EventKind::kLogout, account, client, status);
  event.path = root;
  return event;
}

SessionObserver::SessionObserver(std::shared_ptr<metrics::Metrics> metrics, actions::Actions* actions,
                                 std::string account, std::string client)
    : metrics_(std::move(metrics)), actions_(actions), account_(std::move(account)), client_(std::move(client)) {}

void SessionObserver::Answered(const corvane::sftp::Request& req, const corvane::sftp::Packet& reply,
                               std::chrono::nanoseconds latency, bool closedHandle) {
  if (metrics_) metrics_->Answered(req, reply, latency, closedHandle);
  // Unlike metrics_, actions_ is not tested for null: it must be set and must outlive the
  // observer.
  if (std::optional<Event> event = RefusalEvent(req, reply, account_, client_)) actions_->Fire(*event);
}

void SessionObserver::ClosedLeftOpen(size_t handles) {
  if (metrics_) metrics_->ClosedLeftOpen(handles);
}

}  // namespace corvane::core::sftp
