#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "sftp/wire.h"

namespace corvane::sftp {

// The permissions value of a mode: the type bits, set-user-ID, set-group-ID, sticky and the nine
// permission bits; no type bits for a type that has none in the protocol.
uint32_t FromFileMode(mode_t mode);

// Appends the attribute block of a file: size, uid/gid, permissions, and the modification time
// in both time fields (the access time is not reported).
void AppendAttrs(PacketBuilder& out, const struct stat& st);
// The ATTRS reply to request id, with the attribute block of a file.
Packet AttrsPacket(uint32_t id, const struct stat& st);
// Appends the empty attribute block (flags 0).
void AppendEmptyAttrs(PacketBuilder& out);

// The ten-character type and permission word of ls, e.g. "drwxrwxrwt", "-rwsr-xr-x".
std::string TypeWord(mode_t mode);

// The ls -l style line of a directory entry. Owner and group are numbers; the last column shows
// the year for files modified more than 4380 hours before now, otherwise hour and minute, in
// the process's local time zone.
std::string LongName(const struct stat& st, std::string_view name, const timespec& now);

}  // namespace corvane::sftp
