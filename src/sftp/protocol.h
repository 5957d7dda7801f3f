#pragma once

#include <cstdint>

// Numbers of SFTP version 3 (draft-ietf-secsh-filexfer-02) that the server uses.
namespace corvane::sftp {

enum PacketType : uint8_t {
  kFxpInit = 1,
  kFxpVersion = 2,
  kFxpOpen = 3,
  kFxpClose = 4,
  kFxpRead = 5,
  kFxpWrite = 6,
  kFxpLstat = 7,
  kFxpFstat = 8,
  kFxpSetstat = 9,
  kFxpFsetstat = 10,
  kFxpOpendir = 11,
  kFxpReaddir = 12,
  kFxpRemove = 13,
  kFxpMkdir = 14,
  kFxpRmdir = 15,
  kFxpRealpath = 16,
  kFxpStat = 17,
  kFxpRename = 18,
  kFxpReadlink = 19,
  kFxpSymlink = 20,
  kFxpStatus = 101,
  kFxpHandle = 102,
  kFxpData = 103,
  kFxpName = 104,
  kFxpAttrs = 105,
  kFxpExtended = 200,
  kFxpExtendedReply = 201,
};

enum StatusCode : uint32_t {
  kFxOk = 0,
  kFxEof = 1,
  kFxNoSuchFile = 2,
  kFxPermissionDenied = 3,
  kFxFailure = 4,
  kFxBadMessage = 5,
  kFxNoConnection = 6,
  kFxConnectionLost = 7,
  kFxOpUnsupported = 8,
};

// Attribute flags.
constexpr uint32_t kAttrSize = 0x1;
constexpr uint32_t kAttrUidGid = 0x2;
constexpr uint32_t kAttrPermissions = 0x4;
constexpr uint32_t kAttrAcModTime = 0x8;

// OPEN flags.
constexpr uint32_t kOpenRead = 0x1;
constexpr uint32_t kOpenWrite = 0x2;
constexpr uint32_t kOpenAppend = 0x4;
constexpr uint32_t kOpenCreat = 0x8;
constexpr uint32_t kOpenTrunc = 0x10;
constexpr uint32_t kOpenExcl = 0x20;

// Extended requests, by the names OpenSSH gives them.
constexpr char kExtStatVfs[] = "statvfs@openssh.com";
constexpr char kExtPosixRename[] = "posix-rename@openssh.com";  // served, never announced
constexpr char kExtFstatVfs[] = "fstatvfs@openssh.com";
constexpr char kExtHardlink[] = "hardlink@openssh.com";
constexpr char kExtFsync[] = "fsync@openssh.com";
constexpr char kExtLsetstat[] = "lsetstat@openssh.com";
constexpr char kExtLimits[] = "limits@openssh.com";
constexpr char kExtExpandPath[] = "expand-path@openssh.com";
constexpr char kExtCopyData[] = "copy-data";
constexpr char kExtHomeDirectory[] = "home-directory";
constexpr char kExtUsersGroupsById[] = "users-groups-by-id@openssh.com";

// Largest number of data bytes in one DATA reply, unless the server is given another.
constexpr uint32_t kMaxReadLength = 32768;
// The most the server may be given instead: the WRITE size OpenSSH itself accepts.
constexpr uint32_t kMaxReadLengthCeiling = 261120;
// Largest WRITE data announced to clients (limits@openssh.com), as OpenSSH announces; WRITEs up
// to the packet bound are served all the same.
constexpr uint32_t kMaxWriteLength = 261120;
// Largest packet accepted (length field value): a WRITE of 256 KiB with room for its header.
constexpr uint32_t kMaxPacketLength = 262144 + 1024;

}  // namespace corvane::sftp
