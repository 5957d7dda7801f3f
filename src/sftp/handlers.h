#pragma once

#include <optional>

#include "sftp/handles.h"
#include "sftp/request.h"
#include "sftp/resolver.h"
#include "sftp/stream.h"

namespace corvane::sftp {

// What a session's requests execute against: its handles, and the way its paths lead to files.
struct Files {
  HandleTable handles;
  const Resolver resolver;
};

// Executes an admitted request on the file system and returns its reply. Safe to call from
// several threads at once, for READ and WRITE alongside one other request.
Packet ExecuteRequest(Files& files, Request& req);

// Executes a READ when its bytes are all in the page cache, so that it cannot wait for the
// disk; returns nothing, having changed nothing, when it would.
std::optional<Packet> TryReadCached(HandleTable& handles, Request& req);

}  // namespace corvane::sftp
