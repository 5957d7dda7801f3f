#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include "ssh/requests.h"
#include "ssh/server_conn.h"

namespace corvane::ssh {

// libssh's message callback: channel opens and channel requests (and authentication methods
// other than password, which count as failures). Returns 0 when handled, 1 for libssh's
// default answer, a refusal.
int DispatchMessage(ServerConn::Impl& conn, ssh_message message);

// libssh's global request callback.
void DispatchGlobalRequest(ServerConn::Impl& conn, ssh_message message);

}  // namespace corvane::ssh
