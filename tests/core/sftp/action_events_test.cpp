// The events made of what a session answered: the refusals by the account's rules, with the
// path of the file a refused WRITE acted on.
#include "core/sftp/action_events.h"

#include <gtest/gtest.h>

#include "sftp/access.h"
#include "sftp/quota.h"
#include "sftp/status.h"

namespace corvane::core::sftp {
namespace {

using corvane::sftp::Request;
using corvane::sftp::StatusFromError;

TEST(ActionEvents, RefusalsNameTheirPathAndAnythingElseIsNoEvent) {
  Request write;  // on a handle: its path is the one in the quota's text
  write.type = corvane::sftp::kFxpWrite;
  Request open;
  open.type = corvane::sftp::kFxpOpen;
  open.path = "/srv/a/in/x";
  const struct {
    const Request* req;
    corvane::sftp::Packet reply;
    std::optional<actions::EventKind> kind;
    std::string path;
  } cases[] = {
      {&write, StatusFromError(1, corvane::sftp::ErrQuotaExceeded("write", "/srv/a/my big: file")),
       actions::EventKind::kQuotaExceeded, "/srv/a/my big: file"},
      {&open, StatusFromError(2, corvane::sftp::ErrQuotaExceeded("open", open.path)), actions::EventKind::kQuotaExceeded,
       "/srv/a/in/x"},
      {&open, StatusFromError(3, corvane::sftp::ErrPermissionDenied()), actions::EventKind::kPermissionDenied,
       "/srv/a/in/x"},
      {&open, StatusFromError(4, Error::FromErrno(ENOENT, "open", open.path)), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::optional<actions::Event> event = RefusalEvent(*c.req, c.reply, "alice", "192.0.2.7:5000");
    ASSERT_EQ(event.has_value(), c.kind.has_value()) << c.path;
    if (!event) continue;
    EXPECT_EQ(event->kind, *c.kind) << c.path;
    EXPECT_EQ(event->path, c.path);
    EXPECT_EQ(event->account, "alice");
  }
}

}  // namespace
}  // namespace corvane::core::sftp
