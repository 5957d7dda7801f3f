#pragma once

#include <optional>

#include "sftp/access.h"
#include "sftp/handles.h"
#include "sftp/quota.h"
#include "sftp/protocol.h"
#include "sftp/request.h"
#include "sftp/resolver.h"
#include "sftp/stream.h"

namespace corvane::sftp {

// What a session's requests execute against: its handles, and the way its paths lead to files.
struct Files {
  HandleTable handles;
  const Resolver resolver;
  const std::string account;  // the account's user name: its "~name" is its root
  const uint32_t maxReadLength = kMaxReadLength;  // the most one READ returns
  const Access access;  // what the account's permissions allow where a request acts
  const std::shared_ptr<Quota> quota;  // the account's, shared by its sessions; null for none
  const bool atomicUploads = false;  // a file made or truncated is written as a StagedUpload
};

// Executes an admitted request on the file system and returns its reply (its kind's handler,
// below). Safe to call from several threads at once, for READ and WRITE alongside one other
// request. An empty reply means the request has only done a part of its work (a copy-data
// does a bounded slice at a time): execute it again to go on.
Packet ExecuteRequest(Files& files, Request& req);

// The handler of each kind of request (see RequestKind): executes an admitted request of that
// kind and returns its reply.
namespace handlers {
Packet Init(Files& f, Request& req);
Packet Open(Files& f, Request& req);
Packet Close(Files& f, Request& req);
Packet Read(Files& f, Request& req);
Packet Write(Files& f, Request& req);
Packet Lstat(Files& f, Request& req);
Packet Fstat(Files& f, Request& req);
Packet Setstat(Files& f, Request& req);
Packet Fsetstat(Files& f, Request& req);
Packet Opendir(Files& f, Request& req);
Packet Readdir(Files& f, Request& req);
Packet Remove(Files& f, Request& req);  // REMOVE and RMDIR alike
Packet Mkdir(Files& f, Request& req);
Packet Realpath(Files& f, Request& req);
Packet Stat(Files& f, Request& req);
Packet Rename(Files& f, Request& req);
Packet Readlink(Files& f, Request& req);
Packet Symlink(Files& f, Request& req);
Packet StatVfs(Files& f, Request& req);
Packet PosixRename(Files& f, Request& req);
Packet FstatVfs(Files& f, Request& req);
Packet Hardlink(Files& f, Request& req);
Packet Fsync(Files& f, Request& req);
Packet Lsetstat(Files& f, Request& req);
Packet Limits(Files& f, Request& req);
Packet ExpandPath(Files& f, Request& req);  // expand-path and home-directory alike
Packet CopyData(Files& f, Request& req);
Packet UsersGroupsById(Files& f, Request& req);
}  // namespace handlers

// Executes a READ when its bytes are all in the page cache, so that it cannot wait for the
// disk; returns nothing, having changed nothing, when it would.
std::optional<Packet> TryReadCached(Files& files, Request& req);

}  // namespace corvane::sftp
